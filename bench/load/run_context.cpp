// RunContext: what every scenario of a run shares (options, client threads, the observed server process and
// the summary lines); making clients, settling the server between scenarios, and number formatting.
#include "bench/load/run_context.h"

#include <cstdio>

#include "bench/load/reference_chat.h"

namespace bench {

// The in-process reference wins over the pid, so with both set the samples come from
// reference->Sample().
ProcSample RunContext::Probe() const {
    return reference != nullptr ? reference->Sample() : ReadProc(options.server_pid);
}

ClientList MakeClients(RunContext& ctx, const std::string& prefix, int count,
                       const std::function<void(ClientSetup&, int)>& customize) {
    ClientList clients;
    clients.reserve(static_cast<size_t>(count));
    auto first = asio::ip::make_address_v4("127.0.0.1").to_uint();
    for (int i = 0; i < count; ++i) {
        ClientSetup setup;
        // Room for 31 characters and the terminator: a prefix of up to 27 characters keeps its
        // four digits, and snprintf cuts a longer name short.
        char name[32];
        std::snprintf(name, sizeof name, "%s%04d", prefix.c_str(), i);
        setup.username = name;
        // The addresses repeat after source_addrs clients, which must not be 0. With 4 of them,
        // client 5 gets 5 % 4 = 1, so 127.0.0.2.
        setup.source = asio::ip::address_v4(first + static_cast<uint32_t>(i % ctx.options.source_addrs));
        setup.server = ctx.server;
        setup.sndbuf = ctx.options.sndbuf;
        // Runs after the defaults are filled in, so it can replace them, as RunVoice does with the
        // source address. The setup is moved from right afterwards, so the callback must not keep
        // the reference.
        customize(setup, i);
        clients.push_back(std::make_shared<ChatClient>(ctx.runner.io(), std::move(setup)));
    }
    return clients;
}

bool JoinAll(RunContext& ctx, const ClientList& clients) {
    const Options& o = ctx.options;
    // Taken before the first connection, as the base of the memory per client printed at the end.
    ProcSample empty = ctx.Probe();
    Progress connected = ConnectAll(clients, o.connect_parallel, o.connect_timeout_s);
    std::printf("  %zu clients greeted in %.2f s", connected.reached, connected.seconds);
    if (connected.failed > 0) {
        std::printf(", %zu failed (%s)\n", connected.failed, connected.first_error.c_str());
        std::fflush(stdout);
        return false;
    }
    // The first client decides for the whole list, so either all clients of a list have a room or
    // none has.
    bool any_room = !clients.empty() && !clients.front()->setup().room.empty();
    if (any_room) {
        Progress moved = MoveAll(clients, o.connect_parallel, o.connect_timeout_s);
        std::printf(", moved into their rooms in %.2f s", moved.seconds);
        if (moved.failed > 0) {
            std::printf(", %zu failed (%s)\n", moved.failed, moved.first_error.c_str());
            std::fflush(stdout);
            return false;
        }
    }
    if (ctx.Observed()) {
        // What the connections cost while silent, to read the CPU figures of the steps against.
        ProcSample before = ctx.Probe();
        // With one second between the samples, the difference in CPU seconds times 100 is a
        // percentage of one core: 0.03 s gives 3 %.
        SleepForSeconds(1.0);
        ProcSample after = ctx.Probe();
        std::printf("; the server with them silent: %s %% of one core",
                    Fixed((after.cpu_s - before.cpu_s) * 100, 0).c_str());
        // Memory that an earlier scenario freed may be reused, so this can read low.
        if (after.rss_kib > 0) {
            std::printf(", RSS %+.1f KiB per client", static_cast<double>(after.rss_kib - empty.rss_kib) /
                                                          static_cast<double>(clients.size()));
        }
    }
    std::printf("\n");
    std::fflush(stdout);
    return true;
}

void Settle(RunContext& ctx, const ClientList& clients) {
    CloseAll(clients);
    if (!ctx.Observed()) {
        SleepForSeconds(1);
        return;
    }
    const int64_t start = NowNs();
    const int64_t deadline = start + static_cast<int64_t>(ctx.options.settle_timeout_s * 1e9);
    ProcSample previous = ctx.Probe();
    int quiet_rounds = 0;
    while (NowNs() < deadline) {
        SleepForSeconds(0.25);
        ProcSample current = ctx.Probe();
        // A process that can no longer be sampled ends the wait at once, without the message
        // below.
        if (!current.ok) return;
        // Under 12 % of one core and the client sockets gone, twice in a row.
        bool quiet = current.cpu_s - previous.cpu_s < 0.03 && current.fds <= ctx.baseline_fds + 4;
        previous = current;
        // One busy round starts the count again, so the earliest return on quiet is after two
        // rounds, about half a second.
        quiet_rounds = quiet ? quiet_rounds + 1 : 0;
        if (quiet_rounds >= 2) return;
    }
    std::printf(
        "  (the server was still busy %.0f s after the clients closed: %d descriptors, %d when idle)\n",
        static_cast<double>(NowNs() - start) / 1e9, previous.fds, ctx.baseline_fds);
    std::fflush(stdout);
}

std::string LoadAverage() {
    std::FILE* file = std::fopen("/proc/loadavg", "r");
    if (file == nullptr) return "n/a";
    // Zeroed, so that a line that doesn't parse gives an empty string rather than stray bytes.
    char text[64] = {};
    double one = 0, five = 0;
    if (std::fscanf(file, "%lf %lf", &one, &five) == 2)
        std::snprintf(text, sizeof text, "%.2f (1 min), %.2f (5 min)", one, five);
    std::fclose(file);
    return text;
}

std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// 1536 KiB becomes "1.5".
std::string Mib(long kib) { return Fixed(static_cast<double>(kib) / 1024.0, 1); }

// The caller builds the text in either case; this only decides whether it is shown.
std::string IfObserved(const RunContext& ctx, const std::string& text) {
    return ctx.Observed() ? text : "n/a";
}

}  // namespace bench
