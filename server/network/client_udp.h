// ClientUdp: the UDP side of one admitted client: its own socket on a system-chosen port, the datagrams it
// takes (only from the client's TCP address, never its own echo), the queue of incoming audio with its bound
// and arrival hook, and the endpoint that audio for the client is sent to.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>

#include "server/platform/thread_safety.h"
#include "server/rooms/room_member.h"

namespace Program {

// Threading: the receive task runs on the executor the socket was made on (the client's shard) and is the
// only user of the socket object. Sends come from any thread (the audio sender threads) straight onto the
// descriptor, under the shared side of a lock whose exclusive side Close() takes, so that no send ever
// reaches a closed or reused descriptor. Everything else is thread-safe. Owned by its ClientHandler.
class ClientUdp {
public:
    // At most this many received datagrams wait; the oldest are dropped first.
    static constexpr std::size_t MaxIncomingAudio = 256;

    // Opens the socket ([::]:0, dual-stack, non-blocking); audio for the client goes to `tcpRemote`'s address
    // at the socket's own port number until the client has sent a datagram. Throws when it cannot be opened.
    ClientUdp(asio::io_context::executor_type executor, const asio::ip::tcp::endpoint& tcpRemote,
              const asio::ip::tcp::endpoint& tcpLocal);
    // The same without throwing: `error` says why the socket could not be opened; the object is closed then.
    ClientUdp(asio::io_context::executor_type executor, const asio::ip::tcp::endpoint& tcpRemote,
              const asio::ip::tcp::endpoint& tcpLocal, std::error_code& error);
    ~ClientUdp();
    ClientUdp(const ClientUdp&) = delete;
    ClientUdp& operator=(const ClientUdp&) = delete;

    std::uint16_t Port() const { return port_; }
    asio::ip::udp::endpoint RemoteEndPoint() const;

    // The receive task: runs until Close() or Detach().
    asio::awaitable<void> Receive();
    // Ends the receive task and every later send; idempotent.
    void Close();
    // The client moves to another shard. On the old one: the receive task ends, the descriptor stays open
    // and sends go on. On the new one, Attach takes the descriptor into `executor`'s reactor, and Receive()
    // can run again. A socket that cannot be taken over is closed.
    void Detach();
    void Attach(asio::io_context::executor_type executor);

    std::optional<AudioDatagram> TryTakeIncomingAudio();
    // Called on the receive task's thread after each datagram is queued. Once this returns, the previous
    // callback is no longer running and is never called again; nullptr clears it. The callback must not
    // call SetAudioArrivedCallback itself.
    void SetAudioArrivedCallback(std::function<void()> callback);

    // Sends the datagrams (one system call for all of them) from this socket to `target`; nothing for an
    // absent target or once closed; failures are dropped.
    void Send(std::span<const AudioDatagram> datagrams, const std::optional<asio::ip::udp::endpoint>& target);
    // The same to RemoteEndPoint() as it is at this moment.
    void SendToClient(std::span<const AudioDatagram> datagrams) { Send(datagrams, RemoteEndPoint()); }

private:
    void Open(const asio::ip::tcp::endpoint& tcpRemote, std::error_code& error);
    bool Accepts(const asio::ip::udp::endpoint& source) const;
    void Queue(AudioDatagram datagram);

    const asio::ip::address tcpRemote_;
    const asio::ip::address tcpLocal_;
    asio::ip::udp::socket socket_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    Platform::SharedMutex sendLock_;
    bool open_ GUARDED_BY(sendLock_) = false;
    bool detached_ GUARDED_BY(sendLock_) = false;    // the descriptor is not in any reactor
    unsigned generation_ GUARDED_BY(sendLock_) = 0;  // a receive task of an older one ends

    mutable Platform::Mutex remoteLock_;
    asio::ip::udp::endpoint remote_ GUARDED_BY(remoteLock_);

    Platform::Mutex audioLock_;
    std::deque<AudioDatagram> incoming_ GUARDED_BY(audioLock_);  // received, not yet taken by the relay
    Platform::Mutex callbackLock_;
    std::function<void()> arrived_ GUARDED_BY(callbackLock_);
};

}  // namespace Program
