// Tests of the options an accepted connection gets, read back from a real loopback connection.
#include "server/network/accepted_socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/io_context.hpp>

namespace Program {
namespace {

using asio::ip::tcp;

int IntOption(tcp::socket& socket, int level, int name) {
    int value = -1;
    socklen_t size = sizeof(value);
    EXPECT_EQ(::getsockopt(socket.native_handle(), level, name, &value, &size), 0) << name;
    return value;
}

TEST(AcceptedSocket, DeadPeerIsGivenUpAfterTheKeepaliveBudgetWhetherIdleOrWithDataInFlight) {
    asio::io_context context;
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    tcp::socket peer(context);
    peer.connect(acceptor.local_endpoint());
    tcp::socket accepted = acceptor.accept();

    AcceptedSocket::Configure(accepted);

    const struct {
        const char* what;
        int level;
        int name;
        int expected;
    } cases[] = {
        {"keepalive", SOL_SOCKET, SO_KEEPALIVE, 1},
        {"no Nagle delay", IPPROTO_TCP, TCP_NODELAY, 1},
        {"idle before the first probe (s)", IPPROTO_TCP, TCP_KEEPIDLE, 120},
        {"between probes (s)", IPPROTO_TCP, TCP_KEEPINTVL, 20},
        {"probes", IPPROTO_TCP, TCP_KEEPCNT, 3},
        // Keepalive sends no probe while data waits for its ack; this ends such a connection as soon.
        {"unacknowledged data (ms)", IPPROTO_TCP, TCP_USER_TIMEOUT, 180 * 1000},
    };
    for (const auto& c : cases) EXPECT_EQ(IntOption(accepted, c.level, c.name), c.expected) << c.what;
}

}  // namespace
}  // namespace Program
