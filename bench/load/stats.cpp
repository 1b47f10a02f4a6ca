// Latency samples (one list per thread of the tool) and their percentiles; the clocks; the CPU time, peak
// memory and descriptor count of a process read from /proc.
#include "bench/load/stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

namespace bench {
namespace {

// Samples of one thread. The owner appends and TakeAll empties, so the mutex is contended only
// while a collection is running.
struct Sink {
    std::mutex mutex;
    std::vector<int64_t> samples;
    uint64_t dropped = 0;
};

// Guards the list of sinks, not their contents. TakeAll takes it before a sink's mutex; Add has
// released it by the time it locks its sink, so the two cannot deadlock.
std::mutex registry_mutex;
// Holds pointers so that a sink keeps its address when the vector grows, as threads cache that
// address. Sinks are not removed, so samples outlive the thread that made them.
std::vector<std::unique_ptr<Sink>>& Registry() {
    static std::vector<std::unique_ptr<Sink>> sinks;
    return sinks;
}

// Takes the registry lock only on a thread's first call; later calls return the cached pointer.
Sink& ThreadSink() {
    thread_local Sink* sink = nullptr;
    if (sink == nullptr) {
        std::lock_guard lock(registry_mutex);
        Registry().push_back(std::make_unique<Sink>());
        sink = Registry().back().get();
    }
    return *sink;
}

int64_t ClockNs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

double ToMs(int64_t ns) { return static_cast<double>(ns) / 1e6; }

}  // namespace

int64_t NowNs() { return ClockNs(CLOCK_MONOTONIC); }
int64_t RealtimeNs() { return ClockNs(CLOCK_REALTIME); }

void SleepUntilNs(int64_t steady_ns) {
    timespec ts{};
    ts.tv_sec = steady_ns / 1'000'000'000;
    ts.tv_nsec = steady_ns % 1'000'000'000;
    // The deadline is absolute, so a sleep broken by a signal resumes with the same value and does
    // not drift. A deadline in the past returns at once.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

void SleepForSeconds(double seconds) {
    if (seconds > 0) SleepUntilNs(NowNs() + static_cast<int64_t>(seconds * 1e9));
}

Percentiles Summarize(std::vector<int64_t>& samples_ns) {
    Percentiles result;
    result.count = samples_ns.size();
    if (samples_ns.empty()) return result;
    std::sort(samples_ns.begin(), samples_ns.end());
    // Rank is q * n rounded up, counted from 1: for 3 samples p50 gives ceil(1.5) = 2, the middle
    // one. The clamp keeps the index inside the vector.
    auto rank = [&](double q) {
        auto index = static_cast<size_t>(std::ceil(q * static_cast<double>(samples_ns.size())));
        index = std::clamp<size_t>(index, 1, samples_ns.size()) - 1;
        return ToMs(samples_ns[index]);
    };
    result.p50 = rank(0.50);
    result.p99 = rank(0.99);
    // Below 1000 samples this rank rounds up to n, so p99.9 equals the maximum.
    result.p999 = rank(0.999);
    result.max = ToMs(samples_ns.back());
    return result;
}

// Once a list is full the early samples stay and later ones are only counted.
void SampleSinks::Add(int64_t sample_ns) {
    Sink& sink = ThreadSink();
    std::lock_guard lock(sink.mutex);
    if (sink.samples.size() < kMaxPerThread) {
        sink.samples.push_back(sample_ns);
    } else {
        ++sink.dropped;
    }
}

// Locks one sink at a time, so other threads can go on adding; a sample that lands in a sink
// already visited waits for the next call. The dropped counts are reset even when the caller
// passes null.
std::vector<int64_t> SampleSinks::TakeAll(uint64_t* dropped) {
    std::vector<int64_t> all;
    uint64_t lost = 0;
    std::lock_guard registry_lock(registry_mutex);
    for (auto& sink : Registry()) {
        std::lock_guard lock(sink->mutex);
        all.insert(all.end(), sink->samples.begin(), sink->samples.end());
        sink->samples.clear();
        lost += sink->dropped;
        sink->dropped = 0;
    }
    if (dropped != nullptr) *dropped = lost;
    return all;
}

ProcSample ReadProc(int pid) {
    ProcSample sample;
    if (pid <= 0) return sample;
    std::string base = "/proc/" + std::to_string(pid);
    std::ifstream stat(base + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return sample;
    // The command name may hold blanks and parentheses: the fields start after the last ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos) return sample;
    // Skips ") ", so the first field read is number 3, the state; utime and stime are then fields
    // 14 and 15, in clock ticks.
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) utime = std::stoull(field);
        if (index == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    sample.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::ifstream status(base + "/status");
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) sample.hwm_kib = std::stol(line.substr(6));
        if (line.rfind("VmRSS:", 0) == 0) sample.rss_kib = std::stol(line.substr(6));
        if (line.rfind("Threads:", 0) == 0) sample.threads = std::stoi(line.substr(8));
    }
    if (DIR* dir = opendir((base + "/fd").c_str())) {
        while (dirent* entry = readdir(dir)) {
            // Leaves out "." and "..". If the directory cannot be opened, the count stays 0 and
            // the sample still counts as ok.
            if (entry->d_name[0] != '.') ++sample.fds;
        }
        closedir(dir);
    }
    sample.ok = true;
    return sample;
}

double SelfCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Covers only the thread that calls it, so both readings of a difference must come from the same
// thread.
double ThreadCpuSeconds() { return static_cast<double>(ClockNs(CLOCK_THREAD_CPUTIME_ID)) / 1e9; }

}  // namespace bench
