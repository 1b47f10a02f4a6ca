// PortLease: a TCP port claimed for one test or benchmark server among every process on this machine;
// ProcessListensOn: whether a given process is the one listening on a port.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace corvel::ports {

// A claim is an exclusive flock on PortLockPath(port), held while the lease lives. Every program that starts
// a server on a chosen port takes it (the test harness, scripts/bench.sh with flock(1)), so no two of them
// ever pick the same port, however many run at once.
class PortLease {
public:
    // A port in [first, first + count) that no other lease holds and that [::] (dual-stack) can bind at this
    // moment. The default range lies below the kernel's ephemeral ports, so that outgoing connections never
    // take it. Throws std::runtime_error when none is found.
    static PortLease Claim(int first = 20000, int count = 12000);
    // The lease of this very port, unless another holder has it.
    static std::optional<PortLease> TryClaim(int port);

    PortLease(PortLease&& other) noexcept;
    PortLease& operator=(PortLease&& other) noexcept;
    PortLease(const PortLease&) = delete;
    PortLease& operator=(const PortLease&) = delete;
    ~PortLease();  // releases the claim

    int Port() const { return port_; }

private:
    PortLease(int port, int fd) : port_(port), fd_(fd) {}
    int port_ = 0;
    int fd_ = -1;
};

// <$TMPDIR or /tmp>/corvel-tcp-ports/<port>.lock; the folder is made when missing.
std::string PortLockPath(int port);

// True when the process holds a TCP socket that listens on `port` (any address): one of the sockets among
// /proc/PID/fd is listed as listening on that port in the process's own /proc/PID/net/tcp or tcp6. A
// listener of another process on the same port does not count.
bool ProcessListensOn(pid_t pid, int port);

}  // namespace corvel::ports
