// bench_load: the load generator for the chat server. Runs the chat and voice scenarios against a server on
// loopback and prints, per scenario, throughput, latency percentiles, losses and the server's CPU and memory.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/load/chat_scenarios.h"
#include "bench/load/leave_scenario.h"
#include "bench/load/options.h"
#include "bench/load/reference_chat.h"
#include "bench/load/run_context.h"
#include "bench/load/self_test.h"
#include "bench/load/voice_relay.h"
#include "tests/support/port_lease.h"

namespace {

using namespace bench;

std::string ReadFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int PrintFreePort() {
    const corvel::ports::PortLease lease = corvel::ports::PortLease::Claim();
    std::printf("%d %s\n", lease.Port(), corvel::ports::PortLockPath(lease.Port()).c_str());
    return 0;
}

// A server whose bind failed keeps running without a listener; another process's listener on the same port
// must not pass for it.
int WaitListening(const Options& o) {
    constexpr const char* kListenFailure = "Critical error occurred when attempting to open listening port.";
    const std::string port = std::to_string(o.port);
    for (int waited = 0; waited < 300; ++waited) {
        if (corvel::ports::ProcessListensOn(o.server_pid, o.port)) return 0;
        if (!o.server_log.empty() && ReadFileText(o.server_log).find(kListenFailure) != std::string::npos) {
            std::fprintf(stderr, "bench_load: the server could not open its listening port %s\n",
                         port.c_str());
            return 1;
        }
        if (::kill(o.server_pid, 0) != 0) {
            std::fprintf(stderr, "bench_load: the server ended before it listened on port %s\n",
                         port.c_str());
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "bench_load: the server does not listen on port %s after 30 s\n", port.c_str());
    return 1;
}

// Each client holds one descriptor; the largest scenario and some slack must fit.
void RaiseDescriptorLimit(const Options& o) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
    rlim_t need = static_cast<rlim_t>(
        std::max({o.rooms_clients, o.storm_clients, o.fanout_clients, o.leave_clients, MixedClientCount(o)}) +
        256);
    // The in-process reference holds the server's end of each connection too.
    if (!o.reference.empty())
        need += static_cast<rlim_t>(std::max({o.rooms_clients, o.fanout_clients, MixedClientCount(o)}));
    if (limit.rlim_cur < need) {
        std::printf("warning: the descriptor limit %llu is below the %llu that the largest scenario needs\n",
                    static_cast<unsigned long long>(limit.rlim_cur), static_cast<unsigned long long>(need));
    }
}

// Puts an upper bound on the whole run, whatever a scenario is blocked on. The thread is detached
// and never joined, so a run that ends earlier simply exits while it still sleeps.
void StartWatchdog(double seconds) {
    std::thread([seconds] {
        SleepForSeconds(seconds);
        std::printf("\nbench_load: stopped after the time limit of %.0f s (--max-seconds)\n", seconds);
        std::fflush(stdout);
        // _Exit skips destructors and exit handlers, so it doesn't wait for other threads to
        // finish. It need not flush stdio either, hence the explicit flush before it. Status 4
        // marks the time limit.
        std::_Exit(4);
    }).detach();
}

// Confines a std::exception to the scenario that threw it: the error is printed at once and
// repeated in the summary, and the next scenario still runs. Exceptions of other types pass
// through.
template <class F>
void Guarded(RunContext& ctx, const char* name, F&& scenario) {
    try {
        scenario();
    } catch (const std::exception& e) {
        std::printf("  %s failed: %s\n", name, e.what());
        ctx.summary.push_back(std::string(name) + ": failed (" + e.what() + ")");
    }
}

int Run(const Options& o) {
    signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit(o);
    StartWatchdog(o.max_seconds);
    const double started = static_cast<double>(NowNs()) / 1e9;
    IoRunner runner(o.threads);
    RunContext ctx{
        o, runner, asio::ip::tcp::endpoint(asio::ip::make_address_v4(o.host), static_cast<uint16_t>(o.port)),
        0, 1,      {}};
    ProcSample idle = ctx.Probe();
    if (o.server_pid > 0 && !idle.ok) {
        std::fprintf(stderr, "bench_load: no process %d to observe\n", o.server_pid);
        return 2;
    }
    ctx.baseline_fds = idle.fds;
    ctx.empty_rss_kib = idle.rss_kib;
    std::printf("bench_load: server %s:%d", o.host.c_str(), o.port);
    if (ctx.Observed()) {
        std::printf(" (pid %d: %d threads, %d descriptors, RSS %s MiB when idle)", o.server_pid, idle.threads,
                    idle.fds, Mib(idle.rss_kib).c_str());
    }
    std::printf("; %d generator threads, clients from %d source address(es); %u CPUs here, load average %s\n",
                o.threads, o.source_addrs, std::thread::hardware_concurrency(), LoadAverage().c_str());
    std::printf(
        "latency: from the time each message is written (stamped in its text) to its arrival; lost: written "
        "but not received; unsent: due before the end of sending but never written, since the server held "
        "the senders back; lag: how far behind their schedule the senders wrote at worst (late timers "
        "included); CPU s/M: server CPU seconds per million deliveries; HWM: server peak RSS so far; gen "
        "CPU: the generator's CPU seconds in the window\n");
    std::fflush(stdout);

    std::vector<StepResult> fanout;
    std::optional<StepResult> rooms;
    if (WantsScenario(o, "fanout")) Guarded(ctx, "(1) fan-out", [&] { fanout = RunFanout(ctx); });
    if (WantsScenario(o, "stall")) Guarded(ctx, "(4) stalled reader", [&] { RunStall(ctx, fanout); });
    if (WantsScenario(o, "rooms")) Guarded(ctx, "(2) many rooms", [&] { rooms = RunRooms(ctx); });
    if (WantsScenario(o, "storm")) Guarded(ctx, "(3) connect storm", [&] { RunStorm(ctx); });
    if (WantsScenario(o, "voice")) Guarded(ctx, "voice", [&] { RunVoice(ctx); });
    if (WantsScenario(o, "leave")) Guarded(ctx, "(5) mass leave", [&] { RunLeave(ctx); });
    if (WantsScenario(o, "moves")) Guarded(ctx, "moves", [&] { RunMoves(ctx); });
    std::optional<StepResult> mixed;
    if (WantsScenario(o, "mixed")) Guarded(ctx, "mixed rooms", [&] { mixed = RunMixed(ctx); });
    bool reference = WantsReference(o, "fanout") || WantsReference(o, "stall") ||
                     WantsReference(o, "rooms") || WantsReference(o, "mixed");
    if (reference) Guarded(ctx, "reference", [&] { RunChatReference(ctx, fanout, rooms, mixed); });

    ProcSample last = ctx.Probe();
    std::printf("\n== summary (%.0f s; load average at the end %s)\n",
                static_cast<double>(NowNs()) / 1e9 - started, LoadAverage().c_str());
    for (const auto& line : ctx.summary) std::printf("  %s\n", line.c_str());
    if (ctx.Observed()) {
        std::printf("  server: %s CPU s in all, peak RSS %s MiB, RSS now %s MiB\n",
                    Fixed(last.cpu_s, 2).c_str(), Mib(last.hwm_kib).c_str(), Mib(last.rss_kib).c_str());
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = ParseOptions(argc, argv);
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "bench_load: %s\n\n%s", e.what(), UsageText().c_str());
        return 2;
    }
    if (options.command == "help") {
        std::printf("%s", UsageText().c_str());
        return 0;
    }
    if (options.command == "config") {
        std::printf("%s", ServerConfigText(options).c_str());
        return 0;
    }
    if (options.command == "free-port") return PrintFreePort();
    if (options.command == "wait-listening") return WaitListening(options);
    if (options.command == "self-test") return RunSelfTest();
    return Run(options);
}
