// The voice scenario: K members stream stamped 20 ms frames through the server's voice relay and, in the same
// run, through ReferenceForwarder, a plain one-thread recvmmsg/sendmmsg forwarder with the same fan-out.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "bench/load/run_context.h"
#include "bench/load/stats.h"

namespace bench {

// A file descriptor that closes itself.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void Reset();

private:
    int fd_ = -1;
};

struct VoiceStreamResult {
    Percentiles latency;  // send to kernel receive time
    uint64_t sent = 0;
    uint64_t expected = 0;  // sent x (members - 1)
    uint64_t received = 0;
    uint64_t lost = 0;
    uint64_t duplicate = 0;
    uint64_t echoed = 0;  // a member's own datagrams that came back to it
    uint64_t malformed = 0;
};

// Member i sends through sockets[i] (connected to its relay port) `pps` datagrams per second of `bytes` bytes
// for `seconds`, each stamped with its send time; every member's socket is read until `drain_s` after the
// last send.
VoiceStreamResult RunVoiceStream(const std::vector<Fd>& sockets, int pps, int bytes, double seconds,
                                 double drain_s);

// One UDP port per member on 127.0.0.1; every non-empty datagram that arrives on a member's port goes to each
// other member, from that member's port to the address its last datagram came from.
class ReferenceForwarder {
public:
    explicit ReferenceForwarder(int members);  // binds the ports; throws std::runtime_error
    ~ReferenceForwarder();
    ReferenceForwarder(const ReferenceForwarder&) = delete;
    ReferenceForwarder& operator=(const ReferenceForwarder&) = delete;

    std::vector<int> Ports() const;
    void Start();
    void Stop();                                       // joins the thread
    double CpuSeconds() const { return cpu_s_; }       // of its thread, valid after Stop
    uint64_t Forwarded() const { return forwarded_; }  // valid after Stop

private:
    void Loop();

    std::vector<Fd> sockets_;
    Fd epoll_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    double cpu_s_ = 0;
    uint64_t forwarded_ = 0;
};

void RunVoice(RunContext& ctx);

}  // namespace bench
