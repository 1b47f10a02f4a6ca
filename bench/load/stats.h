// Latency samples (one list per thread of the tool) and their percentiles; the clocks; the CPU time, peak
// memory and descriptor count of a process read from /proc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

int64_t NowNs();       // steady clock
int64_t RealtimeNs();  // wall clock, comparable with kernel receive time stamps
void SleepUntilNs(int64_t steady_ns);
void SleepForSeconds(double seconds);

// Milliseconds. `p50`..`max` are 0 when `count` is 0.
struct Percentiles {
    uint64_t count = 0;
    double p50 = 0;
    double p99 = 0;
    double p999 = 0;
    double max = 0;
};
// Nearest-rank percentiles of nanosecond samples; reorders the vector.
Percentiles Summarize(std::vector<int64_t>& samples_ns);

// Samples go to a list of the calling thread (an uncontended lock), so receivers on several threads do not
// contend. Each list keeps at most kMaxPerThread samples; the rest are counted as dropped.
class SampleSinks {
public:
    static constexpr size_t kMaxPerThread = 16'000'000;
    static void Add(int64_t sample_ns);
    // Moves out every thread's samples and clears the dropped count.
    static std::vector<int64_t> TakeAll(uint64_t* dropped = nullptr);
};

struct ProcSample {
    bool ok = false;
    double cpu_s = 0;  // utime + stime
    long hwm_kib = 0;  // VmHWM: peak resident set
    long rss_kib = 0;  // VmRSS
    int fds = 0;
    int threads = 0;
};
ProcSample ReadProc(int pid);

// CPU seconds of this whole process, and of the calling thread.
double SelfCpuSeconds();
double ThreadCpuSeconds();

}  // namespace bench
