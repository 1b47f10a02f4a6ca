// The chat scenarios: fan-out in one room stepped up in rate, one member that stops reading, many small
// rooms, and a storm of simultaneous handshakes; one measured step of fixed-rate sending and its figures.
#include "bench/load/chat_scenarios.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace bench {
namespace {

struct Tally {
    uint64_t expected = 0;
    uint64_t received = 0;
    uint64_t lost = 0;
    uint64_t duplicate = 0;
    uint64_t unsent = 0;  // scheduled but never written: the server held the senders back
    uint64_t window_deliveries = 0;
    double offered_dps = 0;
    bool sending = false;
    int64_t max_lag_ns = 0;
    size_t closed = 0;  // active clients whose connection has ended
};

// Every active member of a room should receive every message that an active member of the same room sent,
// its own included.
Tally Score(const ClientList& clients, const std::vector<bool>& active, const std::vector<StepCounts>& counts,
            double rate) {
    Tally tally;
    std::map<std::string, std::vector<size_t>> rooms;
    for (size_t i = 0; i < clients.size(); ++i) {
        if (!active[i]) continue;
        rooms[clients[i]->setup().room].push_back(i);
        tally.window_deliveries += counts[i].window_deliveries;
        tally.sending = tally.sending || counts[i].sending;
        tally.max_lag_ns = std::max(tally.max_lag_ns, counts[i].max_lag_ns);
        tally.unsent += counts[i].planned - std::min(counts[i].planned, counts[i].sent);
        auto phase = clients[i]->phase();
        if (phase == ChatClient::Phase::Closed || phase == ChatClient::Phase::Failed) ++tally.closed;
    }
    for (const auto& [room, members] : rooms) {
        double size = static_cast<double>(members.size());
        tally.offered_dps += size * size * rate;
        for (size_t r : members) {
            const auto& received = counts[r].received_from;
            for (size_t s : members) {
                uint64_t sent = counts[s].sent;
                uint32_t slot = clients[s]->setup().slot;
                uint64_t got = slot < received.size() ? received[slot] : 0;
                tally.expected += sent;
                tally.received += std::min(got, sent);
                tally.lost += sent - std::min(got, sent);
                if (got > sent) tally.duplicate += got - sent;
            }
        }
    }
    return tally;
}

void PrintStepHeader(const char* label) {
    std::printf("  %-13s %10s %11s %8s %8s %9s %8s %7s %8s %9s %9s %8s %7s %7s\n", label, "offered/s",
                "delivered/s", "p50 ms", "p99 ms", "p99.9 ms", "max ms", "lost", "unsent", "srv CPU s",
                "CPU s/M", "HWM MiB", "gen CPU", "lag ms");
}

void PrintStepRow(const RunContext& ctx, const std::string& label, const StepResult& r) {
    std::printf("  %-13s %10.0f %11.0f %8.2f %8.2f %9.2f %8.2f %7llu %8llu %9s %9s %8s %7.2f %7.1f%s\n",
                label.c_str(), r.offered_dps, r.delivered_dps, r.latency.p50, r.latency.p99, r.latency.p999,
                r.latency.max, static_cast<unsigned long long>(r.lost),
                static_cast<unsigned long long>(r.unsent), IfObserved(ctx, Fixed(r.server_cpu_s, 2)).c_str(),
                IfObserved(ctx, Fixed(r.cpu_per_million, 2)).c_str(),
                r.hwm_kib > 0 ? Mib(r.hwm_kib).c_str() : "n/a", r.generator_cpu_s, r.max_lag_ms,
                r.passed ? "" : "  <- limit passed");
    if (r.closed > 0 || r.duplicate > 0 || r.samples_dropped > 0) {
        std::printf("  %-13s connections ended %zu, duplicates %llu, latency samples not kept %llu\n", "",
                    r.closed, static_cast<unsigned long long>(r.duplicate),
                    static_cast<unsigned long long>(r.samples_dropped));
    }
    std::fflush(stdout);
}

std::string RateText(double rate) { return Fixed(rate, rate == std::floor(rate) ? 0 : 1); }

std::string Why(const RunContext& ctx, const StepResult& r) {
    if (r.latency.count == 0) return "nothing arrived";
    std::string why;
    if (r.latency.p99 > ctx.options.p99_limit_ms) why = "p99 " + Fixed(r.latency.p99, 1) + " ms";
    if (r.lost > 0) why += std::string(why.empty() ? "" : ", ") + std::to_string(r.lost) + " lost";
    if (r.closed > 0) why += ", " + std::to_string(r.closed) + " connections ended";
    return why;
}

double PercentileOf(std::vector<int64_t>& values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    auto index = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
    return static_cast<double>(values[std::clamp<size_t>(index, 1, values.size()) - 1]) / 1e6;
}

}  // namespace

StepResult RunStep(RunContext& ctx, const ClientList& clients, const std::vector<bool>& active, double rate,
                   double measure_s) {
    const Options& o = ctx.options;
    StepResult result;
    result.rate = rate;
    StepPlan base;
    base.id = ctx.next_step++;
    base.period_ns = std::llround(1e9 / rate);
    const int64_t start = NowNs() + 200'000'000;
    base.window_start_ns = start + static_cast<int64_t>(o.warmup_s * 1e9);
    base.window_end_ns = base.window_start_ns + static_cast<int64_t>(measure_s * 1e9);
    base.send_end_ns = base.window_end_ns;

    // Senders spread evenly over one period, so the offered load is smooth rather than a burst per period.
    size_t senders = static_cast<size_t>(std::count(active.begin(), active.end(), true));
    std::vector<int64_t> first(clients.size(), start);
    for (size_t i = 0, k = 0; i < clients.size(); ++i) {
        if (active[i])
            first[i] = start + base.period_ns * static_cast<int64_t>(k++) / static_cast<int64_t>(senders);
    }
    SampleSinks::TakeAll();
    ForEachOnStrand(clients, [&](ChatClient& client, size_t i) {
        StepPlan plan = base;
        plan.send = active[i];
        plan.first_send_ns = first[i];
        client.BeginStep(plan);
    });

    SleepUntilNs(base.window_start_ns);
    ProcSample before = ctx.Probe();
    double generator_before = SelfCpuSeconds();
    SleepUntilNs(base.window_end_ns);
    ProcSample after = ctx.Probe();
    result.generator_cpu_s = SelfCpuSeconds() - generator_before;
    // An in-process reference server's thread is not the generator's work.
    if (ctx.reference != nullptr) result.generator_cpu_s -= after.cpu_s - before.cpu_s;

    std::vector<StepCounts> counts(clients.size());
    const int64_t drain_end = base.window_end_ns + static_cast<int64_t>(o.drain_s * 1e9);
    Tally tally;
    for (;;) {
        ForEachOnStrand(clients, [&](ChatClient& client, size_t i) { counts[i] = client.Counts(); });
        tally = Score(clients, active, counts, rate);
        if ((!tally.sending && tally.received == tally.expected) || NowNs() >= drain_end) break;
        SleepForSeconds(0.05);
    }
    ForEachOnStrand(clients, [&](ChatClient& client, size_t i) {
        counts[i] = client.Counts();
        client.EndStep();
    });
    tally = Score(clients, active, counts, rate);

    std::vector<int64_t> samples = SampleSinks::TakeAll(&result.samples_dropped);
    result.latency = Summarize(samples);
    result.offered_dps = tally.offered_dps;
    result.delivered_dps = static_cast<double>(tally.window_deliveries) / measure_s;
    result.expected = tally.expected;
    result.received = tally.received;
    result.lost = tally.lost;
    result.duplicate = tally.duplicate;
    result.unsent = tally.unsent;
    result.closed = tally.closed;
    result.max_lag_ms = static_cast<double>(tally.max_lag_ns) / 1e6;
    result.server_cpu_s = after.cpu_s - before.cpu_s;
    if (tally.window_deliveries > 0) {
        result.cpu_per_million = result.server_cpu_s / static_cast<double>(tally.window_deliveries) * 1e6;
    }
    result.hwm_kib = ctx.Probe().hwm_kib;
    result.passed = result.latency.count > 0 && result.lost == 0 && result.closed == 0 &&
                    result.latency.p99 <= o.p99_limit_ms;
    return result;
}

std::vector<StepResult> RunFanout(RunContext& ctx) {
    const Options& o = ctx.options;
    const int n = o.fanout_clients;
    std::printf(
        "\n== (1) fan-out: %d clients in room %s, each sending at a fixed rate, stepped up until p99 > %s ms "
        "or a message is lost\n",
        n, o.fanout_room.c_str(), Fixed(o.p99_limit_ms, 0).c_str());
    auto clients = MakeClients(ctx, "f", n, [&](ClientSetup& setup, int i) {
        setup.room = o.fanout_room;
        setup.slot = static_cast<uint32_t>(i);
        setup.room_members = static_cast<uint32_t>(n);
    });
    std::vector<StepResult> results;
    if (!JoinAll(ctx, clients)) {
        ctx.summary.push_back("(1) fan-out: clients could not join");
        Settle(ctx, clients);
        return results;
    }
    std::vector<bool> active(clients.size(), true);
    PrintStepHeader("msg/s/client");
    for (double rate : o.fanout_rates) {
        StepResult r = RunStep(ctx, clients, active, rate, o.step_s);
        PrintStepRow(ctx, RateText(rate), r);
        results.push_back(r);
        if (!r.passed) break;
    }
    const StepResult* best = nullptr;
    for (const auto& r : results) {
        if (r.passed) best = &r;
    }
    std::string line = "(1) fan-out, " + std::to_string(n) + " clients: ";
    if (best != nullptr) {
        line += "highest passing rate " + RateText(best->rate) +
                " msg/s per client = " + Fixed(best->delivered_dps, 0) + " deliveries/s, p50/p99/p99.9 " +
                Fixed(best->latency.p50, 2) + "/" + Fixed(best->latency.p99, 2) + "/" +
                Fixed(best->latency.p999, 2) + " ms, " + IfObserved(ctx, Fixed(best->cpu_per_million, 2)) +
                " CPU s per million deliveries";
    } else {
        line += "no rate passed";
    }
    if (!results.empty() && !results.back().passed) {
        line += "; failed at " + RateText(results.back().rate) + " msg/s (" + Why(ctx, results.back()) + ")";
    } else {
        line += "; every rate passed";
    }
    ctx.summary.push_back(line);
    Settle(ctx, clients);
    return results;
}

void RunStall(RunContext& ctx, const std::vector<StepResult>& fanout) {
    const Options& o = ctx.options;
    const int n = o.fanout_clients;
    double rate = o.stall_rate;
    if (rate <= 0) {
        rate = o.fanout_rates.front();
        for (const auto& r : fanout) {
            if (r.passed) rate = r.rate;
        }
    }
    std::printf(
        "\n== (4) one member of the fan-out room stops reading: %d clients at %s msg/s each, member 0 "
        "reads nothing (SO_RCVBUF %d) and sends nothing\n",
        n, RateText(rate).c_str(), o.stall_rcvbuf);
    auto clients = MakeClients(ctx, "s", n, [&](ClientSetup& setup, int i) {
        setup.room = o.fanout_room;
        setup.slot = static_cast<uint32_t>(i);
        setup.room_members = static_cast<uint32_t>(n);
        if (i == 0) setup.rcvbuf = o.stall_rcvbuf;
    });
    if (!JoinAll(ctx, clients)) {
        ctx.summary.push_back("(4) stalled reader: clients could not join");
        Settle(ctx, clients);
        return;
    }
    PrintStepHeader("msg/s/client");
    std::vector<bool> active(clients.size(), true);
    StepResult reference;
    std::string reference_from = "scenario (1)";
    auto same_rate =
        std::find_if(fanout.begin(), fanout.end(), [&](const StepResult& r) { return r.rate == rate; });
    if (same_rate != fanout.end()) {
        reference = *same_rate;
        PrintStepRow(ctx, RateText(rate) + " (1)", reference);
    } else {
        reference_from = "a step without the stall";
        reference = RunStep(ctx, clients, active, rate, o.step_s);
        PrintStepRow(ctx, RateText(rate) + " base", reference);
    }

    clients[0]->Stall();
    active[0] = false;
    StepResult stalled = RunStep(ctx, clients, active, rate, o.stall_s);
    stalled.passed = stalled.latency.count > 0 && stalled.lost == 0 && stalled.closed == 0 &&
                     stalled.latency.p99 <= 2 * std::max(reference.latency.p99, 0.001);
    PrintStepRow(ctx, RateText(rate) + " stall", stalled);

    // Reading again shows whether the server gave up on the member: its bytes end in a closed connection.
    auto& member = *clients[0];
    member.Resume();
    uint64_t last = member.bytes_read();
    int64_t deadline = NowNs() + 5'000'000'000;
    while (NowNs() < deadline && !member.peer_closed()) {
        SleepForSeconds(0.5);
        if (member.bytes_read() == last) break;
        last = member.bytes_read();
    }
    double ratio = reference.latency.p99 > 0 ? stalled.latency.p99 / reference.latency.p99 : 0;
    std::printf(
        "  the others' p99 %.2f ms against %.2f ms without the stall (%s): %.2fx, %s 2x; lost among them "
        "%llu\n",
        stalled.latency.p99, reference.latency.p99, reference_from.c_str(), ratio,
        stalled.passed ? "within" : "NOT within", static_cast<unsigned long long>(stalled.lost));
    std::printf("  the stalled member: %.1f KiB read after resuming, connection closed by the server: %s%s\n",
                static_cast<double>(member.bytes_read()) / 1024.0, member.peer_closed() ? "yes" : "no",
                member.got_disconnect() ? " (after \"Disconnect\")" : "");
    std::fflush(stdout);
    ctx.summary.push_back(
        "(4) stalled reader at " + RateText(rate) + " msg/s: others' p99 " + Fixed(stalled.latency.p99, 2) +
        " ms vs " + Fixed(reference.latency.p99, 2) + " ms (" + reference_from + ") = " + Fixed(ratio, 2) +
        "x (" + (stalled.passed ? "within" : "NOT within") + " 2x), lost " + std::to_string(stalled.lost) +
        "; stalled member closed by server: " + (member.peer_closed() ? "yes" : "no"));
    Settle(ctx, clients);
}

std::optional<StepResult> RunRooms(RunContext& ctx) {
    const Options& o = ctx.options;
    const int n = o.rooms_clients;
    const int rooms = (n + o.room_size - 1) / o.room_size;
    std::printf("\n== (2) many rooms: %d clients in %d rooms of %d, %s msg/s each\n", n, rooms, o.room_size,
                RateText(o.rooms_rate).c_str());
    auto clients = MakeClients(ctx, "r", n, [&](ClientSetup& setup, int i) {
        setup.room = SmallRoomName(o, i / o.room_size);
        setup.slot = static_cast<uint32_t>(i % o.room_size);
        setup.room_members = static_cast<uint32_t>(o.room_size);
    });
    if (!JoinAll(ctx, clients)) {
        ctx.summary.push_back("(2) many rooms: clients could not join");
        Settle(ctx, clients);
        return std::nullopt;
    }
    PrintStepHeader("msg/s/client");
    std::vector<bool> active(clients.size(), true);
    StepResult r = RunStep(ctx, clients, active, o.rooms_rate, o.rooms_s);
    PrintStepRow(ctx, RateText(o.rooms_rate), r);
    ctx.summary.push_back(
        "(2) many rooms, " + std::to_string(n) + " clients in " + std::to_string(rooms) + " rooms at " +
        RateText(o.rooms_rate) + " msg/s: " + Fixed(r.delivered_dps, 0) + " deliveries/s of " +
        Fixed(r.offered_dps, 0) + " offered, p50/p99/p99.9 " + Fixed(r.latency.p50, 2) + "/" +
        Fixed(r.latency.p99, 2) + "/" + Fixed(r.latency.p999, 2) + " ms, lost " + std::to_string(r.lost) +
        ", " + IfObserved(ctx, Fixed(r.cpu_per_million, 2)) + " CPU s per million deliveries, peak RSS " +
        (r.hwm_kib > 0 ? Mib(r.hwm_kib) + " MiB" : "n/a"));
    Settle(ctx, clients);
    return r;
}

void RunStorm(RunContext& ctx) {
    const Options& o = ctx.options;
    const int n = o.storm_clients;
    std::printf("\n== (3) connect storm: %d handshakes started at once\n", n);
    // Each client gets a small room to move to afterwards: leaving the default room would send every
    // leave notice to every remaining member.
    auto clients = MakeClients(ctx, "c", n, [&](ClientSetup& setup, int i) {
        setup.room = SmallRoomName(o, i / o.room_size);
        setup.slot = static_cast<uint32_t>(i % o.room_size);
        setup.room_members = static_cast<uint32_t>(o.room_size);
    });
    ProcSample before = ctx.Probe();
    const int64_t start = NowNs();
    Progress progress = ConnectAll(clients, n, o.storm_timeout_s);
    ProcSample after = ctx.Probe();
    const std::string per_handshake_ms =
        IfObserved(ctx, Fixed((after.cpu_s - before.cpu_s) * 1000 / std::max<double>(1, n), 3));
    std::vector<int64_t> greeted, connected;
    int64_t last = 0;
    for (const auto& client : clients) {
        if (client->greeted_ns() > 0) {
            greeted.push_back(client->greeted_ns() - start);
            last = std::max(last, client->greeted_ns() - start);
        }
        if (client->connected_ns() > 0) connected.push_back(client->connected_ns() - start);
    }
    double all_s = static_cast<double>(last) / 1e9;
    std::printf("  greeted %zu of %d; %s after %.2f s\n", progress.reached, n,
                progress.failed == 0 ? "all greeted" : "the last greeting", all_s);
    if (progress.failed > 0)
        std::printf("  failed %zu (%s)\n", progress.failed, progress.first_error.c_str());
    std::printf(
        "  time to greeting p50 %.1f ms, p99 %.1f ms; TCP connect p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
        PercentileOf(greeted, 0.5), PercentileOf(greeted, 0.99), PercentileOf(connected, 0.5),
        PercentileOf(connected, 0.99), PercentileOf(connected, 1.0));
    std::printf("  server CPU during the storm %s s (%s ms per handshake), peak RSS %s MiB, %s threads\n",
                IfObserved(ctx, Fixed(after.cpu_s - before.cpu_s, 2)).c_str(), per_handshake_ms.c_str(),
                IfObserved(ctx, Mib(after.hwm_kib)).c_str(),
                IfObserved(ctx, std::to_string(after.threads)).c_str());
    std::fflush(stdout);
    ctx.summary.push_back(
        "(3) connect storm, " + std::to_string(n) + " at once: " +
        (progress.failed == 0
             ? "all greeted after " + Fixed(all_s, 2) + " s"
             : std::to_string(progress.failed) + " failed, last greeting after " + Fixed(all_s, 2) + " s") +
        ", p50/p99 " + Fixed(PercentileOf(greeted, 0.5), 1) + "/" + Fixed(PercentileOf(greeted, 0.99), 1) +
        " ms, " + per_handshake_ms + " ms server CPU per handshake, peak RSS " +
        IfObserved(ctx, Mib(after.hwm_kib)) + " MiB");
    MoveAll(clients, o.connect_parallel, o.connect_timeout_s);
    Settle(ctx, clients);
}

}  // namespace bench
