// The chat scenarios: fan-out in one room stepped up in rate, one member that stops reading, many small
// rooms, a storm of simultaneous handshakes, moves between the small rooms under load and a mix of big and
// small rooms; one measured step of fixed-rate sending and its figures.
#include "bench/load/chat_scenarios.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <map>
#include <unordered_map>

namespace bench {
namespace {

// Sums over the active clients of one step, filled by Score or ScoreMoves. In both, expected
// equals received plus lost; duplicates stand outside that balance.
struct Tally {
    uint64_t expected = 0;
    uint64_t received = 0;
    uint64_t lost = 0;
    uint64_t duplicate = 0;
    uint64_t unsent = 0;  // scheduled but never written: the server held the senders back
    uint64_t window_deliveries = 0;
    // Deliveries per second, not messages: every message counts once for each member of the
    // sender's room.
    double offered_dps = 0;
    bool sending = false;
    int64_t max_lag_ns = 0;
    size_t closed = 0;  // active clients whose connection has ended
    // Lines sent to a room that the member had not entered by the time they arrived. This and the
    // two fields below come from ScoreMoves; Score leaves them at zero.
    uint64_t stray = 0;
    // Lines of a room just left, stamped after the member had written its move out of it. They
    // count as received, not as errors.
    uint64_t after_leave = 0;
    int64_t after_leave_max_ns = 0;
};

// A client's own rate wins over the step's. RunStep picks the sending periods by the same rule, so
// the offered load matches what is really scheduled.
double RateOf(const ChatClient& client, double rate) {
    return client.setup().rate > 0 ? client.setup().rate : rate;
}

// What every score takes from the clients alone.
void AddClient(Tally& tally, const ChatClient& client, const StepCounts& counts) {
    tally.window_deliveries += counts.window_deliveries;
    // One client still sending is enough, and RunStep then keeps polling.
    tally.sending = tally.sending || counts.sending;
    tally.max_lag_ns = std::max(tally.max_lag_ns, counts.max_lag_ns);
    // The smaller value is subtracted so the unsigned difference cannot wrap. With 100 planned and
    // 97 sent, 3 are unsent.
    tally.unsent += counts.planned - std::min(counts.planned, counts.sent);
    auto phase = client.phase();
    // Checked for active clients only, and a single one makes the step fail.
    if (phase == ChatClient::Phase::Closed || phase == ChatClient::Phase::Failed) ++tally.closed;
}

// Every active member of a room should receive every message that an active member of the same room sent,
// its own included.
Tally Score(const ClientList& clients, const std::vector<bool>& active, const std::vector<StepCounts>& counts,
            double rate) {
    Tally tally;
    // Grouped by the room held at the start of the step, which is where a client stays throughout
    // when the step has no moves.
    std::map<std::string, std::vector<size_t>> rooms;
    for (size_t i = 0; i < clients.size(); ++i) {
        // An inactive client counts neither as sender nor as receiver, so what a stalled member
        // misses is not taken for lost.
        if (!active[i]) continue;
        rooms[counts[i].room].push_back(i);
        AddClient(tally, *clients[i], counts[i]);
    }
    for (const auto& [room, members] : rooms) {
        double size = static_cast<double>(members.size());
        // In a room of 100 members sending 5 messages a second each, one sender adds 100 * 5 =
        // 500, and the whole room 50,000 deliveries per second.
        for (size_t s : members) tally.offered_dps += size * RateOf(*clients[s], rate);
        for (size_t r : members) {
            const auto& received = counts[r].received_from;
            for (size_t s : members) {
                uint64_t sent = counts[s].sent;
                uint32_t slot = clients[s]->setup().slot;
                // A slot beyond the counters reads as nothing received and shows up as loss,
                // rather than being read out of bounds.
                uint64_t got = slot < received.size() ? received[slot] : 0;
                tally.expected += sent;
                // Capped at what was sent, so surplus from one sender cannot hide a loss from
                // another. For 50 sent, 48 received means 2 lost, and 51 received means 50
                // received and 1 duplicate.
                tally.received += std::min(got, sent);
                tally.lost += sent - std::min(got, sent);
                if (got > sent) tally.duplicate += got - sent;
            }
        }
    }
    return tally;
}

// With moves, which lines a member should get depends on the order in which the server read its move and
// the others' lines, which no client sees. What is certain: a sender's lines go to the room it named last
// before them (one connection's lines are read in order), and a member gets every line sent to a room
// during one stay there. So between two lines of a sender that a member got in one stay, every line the
// sender sent to that room meanwhile is due, and so is every later one when that stay lasted to the end.
// A stay in which a member got nothing from a sender is not scored: lost is a lower bound, never an
// artefact. Slots are the senders' own numbers here, not places in a room.
Tally ScoreMoves(const ClientList& clients, const std::vector<bool>& active,
                 const std::vector<StepCounts>& counts, double rate) {
    Tally tally;
    // Gives each room name a small number, so the loops below compare integers instead of strings.
    std::unordered_map<std::string, int> ids;
    auto id_of = [&](const std::string& name) {
        // The map's size is read before the insertion, so a new name gets the next free number.
        // For a known name emplace inserts nothing and returns the existing entry.
        return ids.emplace(name, static_cast<int>(ids.size())).first->second;
    };
    // A run of one sender's lines that all go to the same room, from first_seq up to the start of
    // the sender's next segment.
    struct Segment {
        uint32_t first_seq;
        int room;
    };
    struct Stay {
        int64_t from_ns;  // when the move into it was written
        int room;
    };
    // Two views of the same moves: segments place a client's own lines by sequence number, stays
    // place the client as a receiver by time.
    std::vector<std::vector<Segment>> segments(clients.size());
    std::vector<std::vector<Stay>> stays(clients.size());
    // Needs slots that are unique over all clients; with equal slots the later client would
    // replace the earlier one, and arrivals would be put down to the wrong sender.
    std::unordered_map<uint32_t, size_t> by_slot;
    // Room sizes before the first move. The offered load is worked out from these and leaves out
    // the brief changes in size while clients move.
    std::unordered_map<int, int> sizes;  // at the start
    for (size_t i = 0; i < clients.size(); ++i) {
        if (!active[i]) continue;
        AddClient(tally, *clients[i], counts[i]);
        by_slot[clients[i]->setup().slot] = i;
        int room = id_of(counts[i].room);
        ++sizes[room];
        // Starts at 0, so every sequence number has a segment and room_of can step back from its
        // search result.
        segments[i].push_back({0, room});
        // The earliest possible time, so the starting room counts as entered before any arrival.
        stays[i].push_back({INT64_MIN, room});
        // Moves are recorded in the order written, so both lists come out sorted. Two moves with
        // no chat line between them have the same next_seq, which leaves an empty segment.
        for (const auto& move : counts[i].moves) {
            int to = id_of(clients[i]->setup().tour[move.tour_index]);
            segments[i].push_back({move.next_seq, to});
            stays[i].push_back({move.written_ns, to});
        }
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        if (active[i]) tally.offered_dps += sizes[segments[i].front().room] * RateOf(*clients[i], rate);
    }
    auto room_of = [&](size_t s, uint32_t seq) {
        const auto& segs = segments[s];
        // Finds the first segment that starts after seq; the one before it holds the line. With
        // segments starting at 0, 5, 5 and 9, number 5 falls into the third, so the empty second
        // one is passed over.
        auto it = std::upper_bound(segs.begin(), segs.end(), seq,
                                   [](uint32_t q, const Segment& seg) { return q < seg.first_seq; });
        return std::prev(it)->room;
    };
    // Lines of sender s to `room` with lo < seq < hi.
    auto due_between = [&](size_t s, int room, int64_t lo, int64_t hi) {
        const auto& segs = segments[s];
        uint64_t due = 0;
        for (size_t j = 0; j < segs.size(); ++j) {
            if (segs[j].room != room) continue;
            // With room A from 0, B from 5, A again from 9 and 12 lines sent, the lines to A
            // between 3 and 11 are 4 from the first segment and 9 and 10 from the last, which
            // makes 3.
            int64_t from = std::max<int64_t>(segs[j].first_seq, lo + 1);
            // The last segment ends at the number of lines really written, so unsent lines are not
            // due. An hi of INT64_MAX therefore means up to the last line sent.
            int64_t to = std::min<int64_t>(j + 1 < segs.size() ? segs[j + 1].first_seq : counts[s].sent, hi);
            if (to > from) due += static_cast<uint64_t>(to - from);
        }
        return due;
    };
    // One arrival, assigned to the member's stay in which it is scored and to the index of the
    // client that sent it.
    struct Got {
        uint32_t stay;
        uint32_t sender;
        uint32_t seq;
    };
    std::vector<Got> got;
    std::vector<uint32_t> seqs;
    for (size_t r = 0; r < clients.size(); ++r) {
        if (!active[r]) continue;
        const auto& mine = stays[r];
        got.clear();
        for (const auto& arrival : counts[r].arrivals) {
            auto sender = by_slot.find(arrival.slot);
            // Stamps with the slot of an inactive or unknown client are left out of the score.
            if (sender == by_slot.end()) continue;
            // The room comes from the sender's own record of its moves, as the stamp does not name
            // one.
            int room = room_of(sender->second, arrival.seq);
            // The latest stay in that room begun by then: a line of the room just left may still come.
            size_t k = mine.size();
            while (k > 0 && (mine[k - 1].from_ns > arrival.at_ns || mine[k - 1].room != room)) --k;
            // k is one past the index of the stay found, so 0 means there is none. Take a member
            // in A from the start, in B from 100 and in A again from 300: a line to A arriving at
            // 250 skips both later stays and ends at k = 1, the first stay.
            if (k == 0) {
                ++tally.stray;
                continue;
            }
            // Here mine[k] is the stay after the one found, and its start is when the move out was
            // written. In the same case, a line stamped at 120 came 20 after that move at 100.
            if (k < mine.size() && arrival.sent_ns > mine[k].from_ns) {
                ++tally.after_leave;
                tally.after_leave_max_ns =
                    std::max(tally.after_leave_max_ns, arrival.sent_ns - mine[k].from_ns);
            }
            got.push_back({static_cast<uint32_t>(k - 1), static_cast<uint32_t>(sender->second), arrival.seq});
        }
        // Brings together what one member got from one sender in one stay. The sort has to be
        // stable: the check for repeats below relies on the order of arrival within each group.
        std::stable_sort(got.begin(), got.end(), [](const Got& a, const Got& b) {
            return a.stay != b.stay ? a.stay < b.stay : a.sender < b.sender;
        });
        for (size_t at = 0; at < got.size();) {
            size_t end = at;
            seqs.clear();
            uint32_t high = 0;
            for (; end < got.size() && got[end].stay == got[at].stay && got[end].sender == got[at].sender;
                 ++end) {
                // Repeated or out of order: a sender's lines reach each member in the order sent.
                if (!seqs.empty() && got[end].seq <= high) ++tally.duplicate;
                // Holds the highest number so far, so after 1, 2, 5, 3 the late 3 counts as a
                // duplicate although it came only once. It still closes its gap, because the
                // distinct numbers are collected separately.
                high = std::max(high, got[end].seq);
                seqs.push_back(got[end].seq);
            }
            // due_between works on neighbouring numbers, so they must be ascending and distinct.
            // Repeats must not add to received either.
            std::sort(seqs.begin(), seqs.end());
            seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
            const size_t s = got[at].sender;
            const int room = mine[got[at].stay].room;
            tally.received += seqs.size();
            for (size_t j = 1; j < seqs.size(); ++j) tally.lost += due_between(s, room, seqs[j - 1], seqs[j]);
            // Only the member's last stay lasted to the end of the step, so only there is
            // everything after the last number received still due.
            if (got[at].stay + 1 == mine.size()) tally.lost += due_between(s, room, seqs.back(), INT64_MAX);
            at = end;
        }
    }
    // Derived from the other two, so received equals expected exactly when no certain loss is
    // left. RunStep uses that to stop draining early.
    tally.expected = tally.received + tally.lost;
    return tally;
}

// The column widths have to match those in PrintStepRow.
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
    // A second line under the row, printed only if there is something to report; the empty label
    // keeps it aligned with the columns.
    if (r.closed > 0 || r.duplicate > 0 || r.samples_dropped > 0) {
        std::printf("  %-13s connections ended %zu, duplicates %llu, latency samples not kept %llu\n", "",
                    r.closed, static_cast<unsigned long long>(r.duplicate),
                    static_cast<unsigned long long>(r.samples_dropped));
    }
    // Shows the row at once when the output goes to a file or pipe, where stdout is normally fully
    // buffered.
    std::fflush(stdout);
}

// Whole rates print without decimals, others with one: 5 gives "5" and 2.5 gives "2.5".
std::string RateText(double rate) { return Fixed(rate, rate == std::floor(rate) ? 0 : 1); }

std::string Why(const RunContext& ctx, const StepResult& r) {
    // Without samples the percentiles carry no information, so the other reasons are not looked
    // at.
    if (r.latency.count == 0) return "nothing arrived";
    std::string why;
    if (r.latency.p99 > ctx.options.p99_limit_ms) why = "p99 " + Fixed(r.latency.p99, 1) + " ms";
    if (r.lost > 0) why += std::string(why.empty() ? "" : ", ") + std::to_string(r.lost) + " lost";
    if (r.closed > 0) why += ", " + std::to_string(r.closed) + " connections ended";
    return why;
}

// Sorts the caller's vector in place and takes the nearest rank. For five values and q = 0.5,
// ceil(2.5) is 3, the third smallest; q = 1.0 gives the largest. Input is in nanoseconds, the
// result in milliseconds, and an empty list gives 0.
double PercentileOf(std::vector<int64_t>& values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    auto index = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
    return static_cast<double>(values[std::clamp<size_t>(index, 1, values.size()) - 1]) / 1e6;
}

}  // namespace

StepResult RunStep(RunContext& ctx, const ClientList& clients, const std::vector<bool>& active, double rate,
                   double measure_s, double move_every_s) {
    const Options& o = ctx.options;
    StepResult result;
    result.rate = rate;
    StepPlan base;
    // A fresh id for every step lets clients tell late lines of an earlier step from those of this
    // one.
    base.id = ctx.next_step++;
    // The rate must be above zero. Four messages a second give a period of 250,000,000 ns.
    base.period_ns = std::llround(1e9 / rate);
    // Lies 200 ms ahead, which leaves time for the plans to reach all strands before the first
    // line is due.
    const int64_t start = NowNs() + 200'000'000;
    // Sending starts before the window, so the server is already under its steady load when the
    // measuring begins. With a warm-up of 1 s and 5 s to measure, lines go out for 6 s and latency
    // is taken from the last 5.
    base.window_start_ns = start + static_cast<int64_t>(o.warmup_s * 1e9);
    base.window_end_ns = base.window_start_ns + static_cast<int64_t>(measure_s * 1e9);
    base.send_end_ns = base.window_end_ns;
    const bool moving = move_every_s > 0;
    if (moving) {
        base.move_period_ns = std::llround(move_every_s * 1e9);
        // ScoreMoves has to place each arrival in a stay, which totals per sender cannot do.
        // Without moves the log is not kept, which saves its memory.
        base.log_arrivals = true;
    }

    // Senders spread evenly over one period, so the offered load is smooth rather than a burst per period;
    // the moves likewise over theirs.
    // Senders of one rate are spread over their period among themselves, or a window that is not a whole
    // number of periods would catch some of them once more than the others.
    size_t senders = static_cast<size_t>(std::count(active.begin(), active.end(), true));
    std::vector<int64_t> period(clients.size(), base.period_ns);
    std::map<int64_t, int64_t> of_period;
    for (size_t i = 0; i < clients.size(); ++i) {
        if (!active[i]) continue;
        if (clients[i]->setup().rate > 0) period[i] = std::llround(1e9 / clients[i]->setup().rate);
        // Counts the senders that have the same period, the divisor for spreading their first
        // sends below.
        ++of_period[period[i]];
    }
    std::vector<int64_t> first(clients.size(), start);
    std::map<int64_t, int64_t> placed;
    for (size_t i = 0; i < clients.size(); ++i) {
        // The k-th of n senders with one period starts k/n of it later. Four senders with a period
        // of 200 ms start at 0, 50, 100 and 150 ms. Multiplying before dividing keeps the integer
        // result exact to the nanosecond.
        if (active[i]) first[i] = start + period[i] * placed[period[i]]++ / of_period[period[i]];
    }
    // Throws away samples still held from before. This has to come before the clients get their
    // plans, or samples of this step could be lost with them.
    SampleSinks::TakeAll();
    // The lambda may refer to local variables because ForEachOnStrand returns only after it has
    // run for every client.
    ForEachOnStrand(clients, [&](ChatClient& client, size_t i) {
        StepPlan plan = base;
        plan.send = active[i];
        plan.period_ns = period[i];
        plan.first_send_ns = first[i];
        // An inactive client gets a plan too, so that its counters are reset, but it neither sends
        // nor moves.
        if (!active[i]) plan.move_period_ns = 0;
        // The half puts each turn in the middle of its share of the period. With a move every 10 s
        // and 100 senders, turn 0 moves at 50 ms, turn 1 at 150 ms and turn 99 at 9.95 s. In a
        // step without moves the period is 0, and BeginStep starts no move loop.
        plan.first_move_ns =
            start + std::llround(static_cast<double>(base.move_period_ns) * (client.setup().move_turn + 0.5) /
                                 static_cast<double>(senders));
        client.BeginStep(plan);
    });

    SleepUntilNs(base.window_start_ns);
    // The two probes enclose the window alone, so warm-up and drain do not enter the CPU figures.
    ProcSample before = ctx.Probe();
    double generator_before = SelfCpuSeconds();
    SleepUntilNs(base.window_end_ns);
    ProcSample after = ctx.Probe();
    result.generator_cpu_s = SelfCpuSeconds() - generator_before;
    // An in-process reference server's thread is not the generator's work.
    if (ctx.reference != nullptr) result.generator_cpu_s -= after.cpu_s - before.cpu_s;

    std::vector<StepCounts> counts(clients.size());
    const int64_t drain_end = base.window_end_ns + static_cast<int64_t>(o.drain_s * 1e9);
    auto score = [&] {
        return moving ? ScoreMoves(clients, active, counts, rate) : Score(clients, active, counts, rate);
    };
    // A refused move keeps no answer time either.
    auto unanswered = [&] {
        // The subtraction may wrap below zero for a moment, but unsigned arithmetic comes out
        // right once the moves are added. With three moves, one answered and one refused, two have
        // no answer time, and 2 - 1 leaves one open.
        uint64_t open = 0;
        for (const auto& c : counts) {
            open -= c.moves_refused;
            for (const auto& move : c.moves) open += move.answered_ns == 0 ? 1 : 0;
        }
        return open;
    };
    Tally tally;
    // Polls until everything due has arrived or the drain time is over. Lines still on their way
    // look lost in the early rounds, so only the last score counts. While a sender is still
    // active, an even balance may be chance and does not end the loop.
    for (;;) {
        ForEachOnStrand(clients, [&](ChatClient& client, size_t i) { counts[i] = client.Counts(); });
        tally = score();
        if ((!tally.sending && tally.received == tally.expected && unanswered() == 0) || NowNs() >= drain_end)
            break;
        SleepForSeconds(0.05);
    }
    // The last snapshot and the end of the step happen in one handler per client, so no arrival
    // can fall between them.
    ForEachOnStrand(clients, [&](ChatClient& client, size_t i) {
        counts[i] = client.Counts();
        client.EndStep();
    });
    // Scored once more, because lines may have come in since the last round of the loop.
    tally = score();
    if (moving) {
        std::vector<int64_t> answer_ns;
        for (const auto& c : counts) {
            result.moves_refused += c.moves_refused;
            for (const auto& move : c.moves) {
                // Only moves written inside the window enter the counts and times here, while
                // refused and unanswered moves are taken over the whole step, warm-up included.
                if (move.written_ns < base.window_start_ns || move.written_ns >= base.window_end_ns) continue;
                ++result.moves;
                if (move.answered_ns > 0) answer_ns.push_back(move.answered_ns - move.written_ns);
            }
        }
        result.moves_answered = answer_ns.size();
        result.moves_unanswered = unanswered();
        result.move_latency = Summarize(answer_ns);
        result.stray = tally.stray;
        result.after_leave = tally.after_leave;
        result.after_leave_max_ms = static_cast<double>(tally.after_leave_max_ns) / 1e6;
    }

    // Taken after EndStep has run on all strands, when no client adds samples any more.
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
    // Avoids a division by zero when nothing was delivered. As an example, 2 CPU seconds for
    // 4,000,000 deliveries are 0.5 s per million.
    if (tally.window_deliveries > 0) {
        result.cpu_per_million = result.server_cpu_s / static_cast<double>(tally.window_deliveries) * 1e6;
    }
    // Probed again after the drain, so memory the server needed while catching up is included.
    result.hwm_kib = ctx.Probe().hwm_kib;
    // The sample count is tested first because a step in which nothing arrived has no loss to show
    // and a p99 that means nothing. Duplicates and unsent lines are reported but do not fail a
    // step.
    result.passed = result.latency.count > 0 && result.lost == 0 && result.closed == 0 && result.stray == 0 &&
                    result.moves_refused == 0 && result.moves_unanswered == 0 &&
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
    // All clients share one room, so the client's index serves as its slot and each member keeps a
    // counter for all n senders.
    auto clients = MakeClients(ctx, "f", n, [&](ClientSetup& setup, int i) {
        setup.room = o.fanout_room;
        setup.slot = static_cast<uint32_t>(i);
        setup.room_members = static_cast<uint32_t>(n);
    });
    std::vector<StepResult> results;
    if (!JoinAll(ctx, clients)) {
        ctx.summary.push_back("(1) fan-out: clients could not join");
        // The clients are settled on this path as well, as at the regular end.
        Settle(ctx, clients);
        return results;
    }
    std::vector<bool> active(clients.size(), true);
    PrintStepHeader("msg/s/client");
    for (double rate : o.fanout_rates) {
        StepResult r = RunStep(ctx, clients, active, rate, o.step_s);
        PrintStepRow(ctx, RateText(rate), r);
        results.push_back(r);
        // Higher rates are not tried after the first failure, so at most the last entry of the
        // results has failed.
        if (!r.passed) break;
    }
    const StepResult* best = nullptr;
    for (const auto& r : results) {
        // Keeps the last passing step, which is the highest rate as long as the rates are listed
        // in ascending order.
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
    // Without a configured rate, takes the last one that passed the fan-out, or the first in the
    // list if none did. The stall is then measured at a load the server is known to carry.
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
        // Only member 0 gets the set buffer size, which limits how much the kernel takes in for it
        // once it stops reading.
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
    // Comparing doubles for equality works here because a rate chosen above is a copy of the one
    // in the result. A configured rate matches only if it is exactly one of those tried.
    auto same_rate =
        std::find_if(fanout.begin(), fanout.end(), [&](const StepResult& r) { return r.rate == rate; });
    if (same_rate != fanout.end()) {
        reference = *same_rate;
        PrintStepRow(ctx, RateText(rate) + " (1)", reference);
    } else {
        reference_from = "a step without the stall";
        // Run with all members reading, before the stall, so that both steps use the same clients
        // and connections.
        reference = RunStep(ctx, clients, active, rate, o.step_s);
        PrintStepRow(ctx, RateText(rate) + " base", reference);
    }

    clients[0]->Stall();
    // Member 0 stays in the room, so the server still has to relay to it, but it sends nothing and
    // is left out of the score.
    active[0] = false;
    StepResult stalled = RunStep(ctx, clients, active, rate, o.stall_s);
    // Replaces the verdict of RunStep: the limit is twice the reference p99 instead of the
    // configured one. With a reference of 3 ms, up to 6 ms passes. The lower bound keeps the limit
    // above zero.
    stalled.passed = stalled.latency.count > 0 && stalled.lost == 0 && stalled.closed == 0 &&
                     stalled.latency.p99 <= 2 * std::max(reference.latency.p99, 0.001);
    PrintStepRow(ctx, RateText(rate) + " stall", stalled);

    // Reading again shows whether the server gave up on the member: its bytes end in a closed connection.
    auto& member = *clients[0];
    member.Resume();
    uint64_t last = member.bytes_read();
    // Reads on for at most 5 s, and stops earlier when the server closes the connection or half a
    // second brings no new bytes.
    int64_t deadline = NowNs() + 5'000'000'000;
    while (NowNs() < deadline && !member.peer_closed()) {
        SleepForSeconds(0.5);
        if (member.bytes_read() == last) break;
        last = member.bytes_read();
    }
    // Stays 0 when the reference has no usable p99, which avoids dividing by zero.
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
    // Rounded up so that the last room takes the rest: 250 clients in rooms of 100 need 3 rooms,
    // and the third holds 50.
    const int rooms = (n + o.room_size - 1) / o.room_size;
    std::printf("\n== (2) many rooms: %d clients in %d rooms of %d, %s msg/s each\n", n, rooms, o.room_size,
                RateText(o.rooms_rate).c_str());
    auto clients = MakeClients(ctx, "r", n, [&](ClientSetup& setup, int i) {
        setup.room = SmallRoomName(o, i / o.room_size);
        // Slots start again in each room. With rooms of 100, client 230 is slot 30 of the third
        // room.
        setup.slot = static_cast<uint32_t>(i % o.room_size);
        // The full size also for a last room that is only partly filled. Its spare counters stay
        // at zero, and Score does not look at them.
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
    // With the limit set to the number of clients, DriveAll begins all of them in its first round
    // without waiting for any.
    Progress progress = ConnectAll(clients, n, o.storm_timeout_s);
    ProcSample after = ctx.Probe();
    // The cost is shared over all handshakes started, including those that failed.
    const std::string per_handshake_ms =
        IfObserved(ctx, Fixed((after.cpu_s - before.cpu_s) * 1000 / std::max<double>(1, n), 3));
    std::vector<int64_t> greeted, connected;
    int64_t last = 0;
    for (const auto& client : clients) {
        // A time of 0 means the client did not get that far, and it is left out of the
        // percentiles. The others are measured from the common start, so time a client spends
        // waiting for its turn is included.
        if (client->greeted_ns() > 0) {
            greeted.push_back(client->greeted_ns() - start);
            last = std::max(last, client->greeted_ns() - start);
        }
        if (client->connected_ns() > 0) connected.push_back(client->connected_ns() - start);
    }
    // The latest greeting among the clients that were greeted; those that failed do not lengthen
    // it.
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
    // The storm's figures have been taken by now, so the outcome of these moves is not looked at.
    MoveAll(clients, o.connect_parallel, o.connect_timeout_s);
    Settle(ctx, clients);
}

void RunMoves(RunContext& ctx) {
    const Options& o = ctx.options;
    const int n = o.rooms_clients;
    const int rooms = (n + o.room_size - 1) / o.room_size;
    std::printf(
        "\n== moves under load: %d clients in %d rooms of %d, %s msg/s each; a window of %s s without "
        "moves, then one with each client moving to the next room every %s s\n",
        n, rooms, o.room_size, RateText(o.rooms_rate).c_str(), Fixed(o.moves_s, 0).c_str(),
        RateText(o.move_every_s).c_str());
    // With one room, a tour would lead back into the room the client is already in.
    if (rooms < 2) {
        std::printf("  skipped: the clients fill only one room\n");
        return;
    }
    // The members of one slot take their turns room after room, each into the room whose member of that
    // slot moves on next: a room is one member over or under its size for a moment only.
    auto clients = MakeClients(ctx, "m", n, [&](ClientSetup& setup, int i) {
        const int room = i / o.room_size;
        const int slot = i % o.room_size;
        setup.room = SmallRoomName(o, room);
        setup.slot = static_cast<uint32_t>(i);  // senders are met in many rooms: their own numbers
        setup.room_members = static_cast<uint32_t>(n);
        // Starts with the next room and ends with the client's own: with three rooms, a client in
        // room 0 gets 1, 2, 0. After a full round it is home again, and the tour repeats.
        for (int k = 1; k <= rooms; ++k) setup.tour.push_back(SmallRoomName(o, (room + k) % rooms));
        // With three rooms, slot 0 has the turns 0, 1 and 2 and slot 1 has 3, 4 and 5, so
        // neighbouring turns fall in different rooms.
        setup.move_turn = static_cast<uint32_t>(slot * rooms + room);
    });
    if (!JoinAll(ctx, clients)) {
        ctx.summary.push_back("moves: clients could not join");
        Settle(ctx, clients);
        return;
    }
    PrintStepHeader("window");
    std::vector<bool> active(clients.size(), true);
    // Runs first, while all clients are still in their starting rooms, and supplies the cost per
    // delivery without moves.
    StepResult still = RunStep(ctx, clients, active, o.rooms_rate, o.moves_s);
    PrintStepRow(ctx, "no moves", still);
    StepResult moving = RunStep(ctx, clients, active, o.rooms_rate, o.moves_s, o.move_every_s);
    PrintStepRow(ctx, "moves", moving);
    // The chat of the moving window costed as in the still one; the rest is the moves'.
    const double chat_cpu_s = still.cpu_per_million / 1e6 * moving.delivered_dps * o.moves_s;
    const double extra_s = moving.server_cpu_s - chat_cpu_s;
    const std::string per_move_us = IfObserved(
        ctx, moving.moves > 0 ? Fixed(extra_s / static_cast<double>(moving.moves) * 1e6, 1) : "n/a");
    std::printf(
        "  moves: %llu written in the window (%.0f/s), %llu of them answered GOOD, p50/p99/max "
        "%.2f/%.2f/%.2f "
        "ms from the write to the answer; refused %llu, unanswered %llu\n",
        static_cast<unsigned long long>(moving.moves), static_cast<double>(moving.moves) / o.moves_s,
        static_cast<unsigned long long>(moving.moves_answered), moving.move_latency.p50,
        moving.move_latency.p99, moving.move_latency.max,
        static_cast<unsigned long long>(moving.moves_refused),
        static_cast<unsigned long long>(moving.moves_unanswered));
    std::printf(
        "  server CPU %s s with moves, of which %s s is the chat at the CPU per delivery without moves: "
        "%s us extra per move\n",
        IfObserved(ctx, Fixed(moving.server_cpu_s, 2)).c_str(), IfObserved(ctx, Fixed(chat_cpu_s, 2)).c_str(),
        per_move_us.c_str());
    std::printf(
        "  with moves, lost counts only certain losses: a line missing between two that a member got from "
        "the same sender in one stay in a room, or after them when the stay lasted to the end; lines sent "
        "around a move may rightly go either way and are not scored. Stray lines (sent to a room the member "
        "was never in): %llu. Lines of the room left, written up to %.1f ms after the move out was: %llu\n",
        static_cast<unsigned long long>(moving.stray), moving.after_leave_max_ms,
        static_cast<unsigned long long>(moving.after_leave));
    std::fflush(stdout);
    ctx.summary.push_back(
        "moves, " + std::to_string(n) + " clients in " + std::to_string(rooms) + " rooms at " +
        RateText(o.rooms_rate) + " msg/s, a move per client every " + RateText(o.move_every_s) +
        " s: " + std::to_string(moving.moves) + " moves in " + Fixed(o.moves_s, 0) + " s, answered p50/p99 " +
        Fixed(moving.move_latency.p50, 2) + "/" + Fixed(moving.move_latency.p99, 2) + " ms, " + per_move_us +
        " us server CPU per move; deliveries p50/p99 " + Fixed(still.latency.p50, 2) + "/" +
        Fixed(still.latency.p99, 2) + " ms without moves, " + Fixed(moving.latency.p50, 2) + "/" +
        Fixed(moving.latency.p99, 2) + " ms with; lost " + std::to_string(still.lost) + " / " +
        std::to_string(moving.lost) + " (with moves: certain losses only), stray " +
        std::to_string(moving.stray) + ", refused " + std::to_string(moving.moves_refused) + ", unanswered " +
        std::to_string(moving.moves_unanswered));
    Settle(ctx, clients);
}

std::optional<StepResult> RunMixed(RunContext& ctx) {
    const Options& o = ctx.options;
    const auto rooms = MixedRooms(o);
    const int n = MixedClientCount(o);
    int big = 0;
    std::string sizes;
    for (const auto& room : rooms) {
        // rfind with position 0 can match only at the start of the name, so this tests for the
        // prefix.
        if (room.name.rfind(o.big_room_prefix, 0) == 0) big += room.size;
    }
    for (int size : o.mixed_small_sizes) sizes += (sizes.empty() ? "" : ",") + std::to_string(size);
    std::printf(
        "\n== mixed rooms: %d clients; %zu big rooms (%d clients) at %s msg/s each, %d small rooms of sizes "
        "%s in turn (%d clients) at %s msg/s each\n",
        n, o.mixed_big.size(), big, RateText(o.mixed_big_rate).c_str(), o.mixed_small_rooms, sizes.c_str(),
        n - big, RateText(o.mixed_small_rate).c_str());
    // Maps a client's index to its room and its slot there. Rooms of 3 and 2 give five entries,
    // and client 3 becomes slot 0 of the second room. The list must have as many entries as there
    // are clients, since it is indexed by client below.
    std::vector<std::pair<size_t, int>> place;  // room, slot
    for (size_t r = 0; r < rooms.size(); ++r) {
        for (int slot = 0; slot < rooms[r].size; ++slot) place.emplace_back(r, slot);
    }
    auto clients = MakeClients(ctx, "x", n, [&](ClientSetup& setup, int i) {
        const MixedRoom& room = rooms[place[static_cast<size_t>(i)].first];
        setup.room = room.name;
        setup.slot = static_cast<uint32_t>(place[static_cast<size_t>(i)].second);
        setup.room_members = static_cast<uint32_t>(room.size);
        // Overrides the step's rate for this client, so rooms with different rates run side by
        // side in one step.
        setup.rate = room.rate;
    });
    if (!JoinAll(ctx, clients)) {
        ctx.summary.push_back("mixed rooms: clients could not join");
        Settle(ctx, clients);
        return std::nullopt;
    }
    PrintStepHeader("rooms");
    std::vector<bool> active(clients.size(), true);
    // The rate passed here applies to clients without a rate of their own. RunStep spreads the
    // senders of each period among themselves, so the big and small rooms are both evenly
    // staggered.
    StepResult r = RunStep(ctx, clients, active, o.mixed_small_rate, o.mixed_s);
    PrintStepRow(ctx, "mixed", r);
    ctx.summary.push_back(
        "mixed rooms, " + std::to_string(n) + " clients in " + std::to_string(rooms.size()) +
        " rooms: " + Fixed(r.delivered_dps, 0) + " deliveries/s of " + Fixed(r.offered_dps, 0) +
        " offered, p50/p99/p99.9 " + Fixed(r.latency.p50, 2) + "/" + Fixed(r.latency.p99, 2) + "/" +
        Fixed(r.latency.p999, 2) + " ms, lost " + std::to_string(r.lost) + ", " +
        IfObserved(ctx, Fixed(r.cpu_per_million, 2)) + " CPU s per million deliveries, peak RSS " +
        (r.hwm_kib > 0 ? Mib(r.hwm_kib) + " MiB" : "n/a"));
    Settle(ctx, clients);
    return r;
}

}  // namespace bench
