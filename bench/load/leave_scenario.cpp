// The mass leave: many idle members of one room close their connections at once; the server's peak memory
// while they leave, how long until all have left, and the memory it keeps afterwards, round after round.
#include "bench/load/leave_scenario.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>

#include "bench/load/stats.h"

namespace bench {
namespace {

constexpr double kSamplePeriod_s = 0.01;

// Resets the process's peak resident set (VmHWM), so that the next reading is the peak of what follows.
bool ResetPeak(int pid) {
    std::ofstream refs("/proc/" + std::to_string(pid) + "/clear_refs");
    refs << "5" << std::flush;
    return static_cast<bool>(refs);
}

// The soft limit of the process's open descriptors, 0 when unknown.
long DescriptorLimit(int pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (line.rfind("Max open files", 0) != 0) continue;
        try {
            return std::stol(line.substr(std::string("Max open files").size()));
        } catch (const std::exception&) {
            return 0;
        }
    }
    return 0;
}

std::string Ratio(long kib, long of) {
    return of > 0 ? Fixed(static_cast<double>(kib) / static_cast<double>(of), 2) + "x" : "n/a";
}

}  // namespace

void RunLeave(RunContext& ctx) {
    const Options& o = ctx.options;
    if (!ctx.Observed() || ctx.reference != nullptr) {
        std::printf("\n== (5) mass leave: skipped, it needs --server-pid\n");
        return;
    }
    // Each member costs the server a TCP and a UDP socket.
    int n = o.leave_clients;
    const long limit = DescriptorLimit(o.server_pid);
    const long fit = (limit - ctx.baseline_fds - 16) / 2;
    if (limit > 0 && fit < n) n = static_cast<int>(std::max(1L, fit));
    std::printf("\n== (5) mass leave: %d idle members of one room close at once, %d round(s)%s\n", n,
                o.leave_rounds,
                n < o.leave_clients ? (" (not " + std::to_string(o.leave_clients) + ": the server may open " +
                                       std::to_string(limit) + " descriptors)")
                                          .c_str()
                                    : "");
    const long empty = ctx.empty_rss_kib;
    for (int round = 1; round <= o.leave_rounds; ++round) {
        // All of them stay in the default room: the room whose leave notices go to every member left.
        auto clients = MakeClients(ctx, "l" + std::to_string(round) + "_", n, [](ClientSetup&, int) {});
        if (!JoinAll(ctx, clients)) {
            ctx.summary.push_back("(5) mass leave: clients could not join");
            Settle(ctx, clients);
            return;
        }
        const ProcSample idle = ctx.Probe();
        const bool peakReset = ResetPeak(o.server_pid);
        const double generatorBefore = SelfCpuSeconds();
        const int64_t start = NowNs();
        CloseAll(clients);
        long peak = idle.rss_kib;
        double left_s = -1;
        ProcSample now = idle;
        const int64_t deadline = start + static_cast<int64_t>(o.settle_timeout_s * 1e9);
        while (NowNs() < deadline) {
            SleepForSeconds(kSamplePeriod_s);
            now = ctx.Probe();
            if (!now.ok) return;
            peak = std::max(peak, now.rss_kib);
            if (now.fds <= ctx.baseline_fds + 4) {
                left_s = static_cast<double>(NowNs() - start) / 1e9;
                break;
            }
        }
        const double generatorCpu = SelfCpuSeconds() - generatorBefore;
        const double serverCpu = now.cpu_s - idle.cpu_s;
        if (peakReset) peak = std::max(peak, now.hwm_kib);
        const long atLeft = now.rss_kib;
        // Memory the server gives back once they have gone.
        double back_s = -1;
        const int64_t leftAt = NowNs();
        const int64_t afterEnd = leftAt + static_cast<int64_t>(o.leave_after_s * 1e9);
        while (NowNs() < afterEnd) {
            now = ctx.Probe();
            if (!now.ok) return;
            if (back_s < 0 && empty > 0 &&
                static_cast<double>(now.rss_kib) <= 1.2 * static_cast<double>(empty))
                back_s = static_cast<double>(NowNs() - leftAt) / 1e9;
            SleepForSeconds(0.1);
        }
        const std::string leftText = left_s < 0 ? "not all left within the settle timeout"
                                                : "all left after " + Fixed(left_s, 2) + " s";
        const std::string backText = back_s < 0 ? "not within 1.2x in " + Fixed(o.leave_after_s, 0) + " s"
                                                : "within 1.2x after " + Fixed(back_s, 2) + " s";
        std::printf(
            "  round %d: RSS empty %s MiB, with them %s MiB; %s; peak %s MiB (%s of with them%s); after: %s "
            "MiB at once, %s MiB %s s later (%s of empty, %s); server CPU %s s, generator CPU %s s; load "
            "average %s\n",
            round, Mib(empty).c_str(), Mib(idle.rss_kib).c_str(), leftText.c_str(), Mib(peak).c_str(),
            Ratio(peak, idle.rss_kib).c_str(), peakReset ? "" : ", sampled", Mib(atLeft).c_str(),
            Mib(now.rss_kib).c_str(), Fixed(o.leave_after_s, 0).c_str(), Ratio(now.rss_kib, empty).c_str(),
            backText.c_str(), Fixed(serverCpu, 2).c_str(), Fixed(generatorCpu, 2).c_str(),
            LoadAverage().c_str());
        std::fflush(stdout);
        ctx.summary.push_back("(5) mass leave of " + std::to_string(n) + ", round " + std::to_string(round) +
                              ": " + leftText + ", peak " + Ratio(peak, idle.rss_kib) + " of " +
                              Mib(idle.rss_kib) + " MiB with them, " + Ratio(now.rss_kib, empty) +
                              " of the empty server's " + Mib(empty) + " MiB " + Fixed(o.leave_after_s, 0) +
                              " s later (" + backText + "), load average " + LoadAverage());
    }
}

}  // namespace bench
