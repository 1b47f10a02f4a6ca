// AcceptedSocket: the options every accepted client connection gets: keepalive, a user timeout of the same
// budget, and no Nagle delay.
#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>

namespace Program::AcceptedSocket {

constexpr std::chrono::seconds KeepAliveIdle{120};
constexpr std::chrono::seconds KeepAliveInterval{20};
constexpr int KeepAliveProbes = 3;
// Unacknowledged data ends the connection after the time an idle one takes to be given up, so a vanished
// peer leaves whether or not data is in flight (keepalive sends no probe while data waits for its ack).
constexpr std::chrono::milliseconds UserTimeout = KeepAliveIdle + KeepAliveInterval * KeepAliveProbes;

// Failures are ignored: a connection without an option still works.
void Configure(asio::ip::tcp::socket& socket);

}  // namespace Program::AcceptedSocket
