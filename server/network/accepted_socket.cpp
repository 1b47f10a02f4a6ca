// AcceptedSocket: the options every accepted client connection gets: keepalive, a user timeout of the same
// budget, no Nagle delay, and non-blocking calls.
#include "server/network/accepted_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace Program::AcceptedSocket {

void Configure(asio::ip::tcp::socket& socket) {
    std::error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    // The write queue coalesces small writes already.
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    // Reads and writes are made only when they cannot block: a shard thread serves many clients. Set here,
    // before the first read, the asynchronous reads need not set it again.
    socket.non_blocking(true, ignored);
    const int fd = socket.native_handle();
    const int idle = static_cast<int>(KeepAliveIdle.count());
    const int interval = static_cast<int>(KeepAliveInterval.count());
    const int probes = KeepAliveProbes;
    const unsigned userTimeout = static_cast<unsigned>(UserTimeout.count());
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes));
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof(userTimeout));
}

}  // namespace Program::AcceptedSocket
