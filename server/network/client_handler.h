// ClientHandler: one admitted client: its TCP connection with the ordered write queue, the receive task that
// greets it and dispatches its lines, room moves, the kick and the leave sequence; and its own UDP socket.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "messages/connection_records.h"
#include "server/network/line_reader.h"
#include "server/rooms/room_member.h"

namespace Program {

// Threading: every socket operation, the writer and both receive tasks run on the client's own strand
// (Strand()); SendMessageToClient, CurrentRoom, TryTakeIncomingAudio, SendAudioToMember, SendAudioBytes,
// SetAudioArrivedCallback, StartKick and GiveUpKick may be called from any thread. Owned by shared_ptr: the
// active connections, the member list of its room and its own running tasks keep it alive.
class ClientHandler : public RoomMember, public std::enable_shared_from_this<ClientHandler> {
public:
    using Clock = std::chrono::steady_clock;

    // Limits of the write path.
    static constexpr std::size_t MaxUnsentBytes = 1024 * 1024;
    static constexpr Clock::duration WriteTimeout = std::chrono::seconds(30);
    static constexpr Clock::duration KickWriteTimeout = std::chrono::seconds(2);
    // At most this many received datagrams wait; the oldest are dropped first.
    static constexpr std::size_t MaxIncomingAudio = 256;

    // Construction: the client joins the default room, opens its UDP socket (dual-stack, [::]:0) and starts
    // its writer. `reader` is the handshake's line reader with whatever it took in after the connect line.
    // The socket's executor must be a strand; it becomes the client's. Throws when the UDP socket cannot be
    // opened or the connection's addresses cannot be read (the client has then left the room again).
    static std::shared_ptr<ClientHandler> Create(asio::ip::tcp::socket socket, std::string username,
                                                 LineReader reader);
    ~ClientHandler() override;
    ClientHandler(const ClientHandler&) = delete;
    ClientHandler& operator=(const ClientHandler&) = delete;

    // RoomMember
    const std::string& Username() const override { return username_; }
    std::string CurrentRoom() const override;
    void SetCurrentRoom(const std::string& room) override;
    // Queues the text on the ordered write path; returns at once. Dropped when the connection is closed.
    // When the unsent bytes would pass MaxUnsentBytes (with something already waiting) the connection is
    // treated as broken.
    void SendMessageToClient(std::shared_ptr<const std::string> text) override;
    std::optional<AudioDatagram> TryTakeIncomingAudio() override;
    void SendAudioToMember(const AudioDatagram& datagram) override;

    void SendMessageToClient(std::string text);
    // On the strand: queues the text and completes when it has been written (true) or the write failed, the
    // connection closed or `limit` passed (false). A null text waits for everything queued before it.
    asio::awaitable<bool> SendMessageAndWait(std::shared_ptr<const std::string> text,
                                             Clock::duration limit = Clock::duration::max());

    // On the strand, from the handshake: state Registered -> Serving. Starts the TCP receive task, waits
    // 100 ms (without holding a thread), then starts the UDP receive task.
    asio::awaitable<void> OpenCommunication();
    // On the strand: ends the connection from outside: "Disconnect" (waits at most KickWriteTimeout), the
    // signal, the connection closed, out of the active connections.
    asio::awaitable<void> KickUserAsync();
    // The same, with the wait for "Disconnect" ending at `writeDeadline`.
    asio::awaitable<void> KickUserAsync(Clock::time_point writeDeadline);
    // Starts KickUserAsync(writeDeadline) on the strand from any thread; the future is ready once it ended.
    std::future<void> StartKick(Clock::time_point writeDeadline);
    // For a started kick that did not end in time (a pool that no longer runs): the signal, and out of the
    // active connections.
    void GiveUpKick();
    // On the strand, for a handshake that failed after construction: leaves the room and the active
    // connections and closes both sockets, without a notice.
    asio::awaitable<void> Abandon();

    // UDP side.
    std::uint16_t UdpPort() const { return udpPort_; }
    asio::ip::udp::endpoint RemoteUdpEndPoint() const;
    // Sends one datagram from this client's UDP socket; nothing for an absent target; failures swallowed.
    void SendAudioBytes(const AudioDatagram& datagram, const std::optional<asio::ip::udp::endpoint>& target);
    // Called (on the UDP receive task's thread) after each datagram is queued on IncomingAudio. Once this
    // returns, the previous callback is no longer running and is never called again; pass nullptr to clear.
    // The callback must not call SetAudioArrivedCallback itself.
    void SetAudioArrivedCallback(std::function<void()> callback) override;

    asio::any_io_executor Strand() const { return strand_; }
    // Set by the kick and by the leave sequence.
    std::stop_source Cts;

private:
    struct WriteWaiter;
    struct WriteEntry {
        std::shared_ptr<const std::string> text;
        std::shared_ptr<WriteWaiter> waiter;
        bool last = false;  // nothing is written after it (the kick's "Disconnect")
    };

    ClientHandler(asio::ip::tcp::socket socket, std::string username, LineReader reader);

    asio::awaitable<void> Writer();
    // Takes the entry over (moves from it) and waits as SendMessageAndWait does.
    asio::awaitable<bool> Enqueue(WriteEntry& entry, Clock::duration limit);
    void Complete(std::deque<WriteEntry>& entries, bool ok);
    // On the strand: closes the TCP connection; the receive task then runs the leave sequence.
    void BreakConnection();
    void CloseTcp(bool shutdownFirst);
    void CloseUdp();

    asio::awaitable<void> StartListening(std::stop_token token);
    // Handles one line; true when the line asks to leave.
    bool HandleLine(const std::string& line);
    void RouteRoomAssignment(const RoomAssignment& request);
    void SendRoomMoveResponse(const std::string& status, const std::string& roomName);
    std::shared_ptr<const std::string> RoomMoveResponseText(const std::string& status, const std::string& roomName);
    // Queues the greeting (null: none could be made) and then the texts held until it.
    void SendGreeting(std::shared_ptr<const std::string> greeting);
    // The leave sequence; `notice`: relay the disconnect notice first.
    asio::awaitable<void> CloseConnection(bool notice);
    void LeaveRoom();
    void RemoveFromActiveConnections();

    asio::awaitable<void> UdpStartListening(std::stop_token token);
    bool AcceptDatagramFrom(const asio::ip::udp::endpoint& source) const;
    void QueueIncomingAudio(AudioDatagram datagram);

    const std::string username_;
    asio::any_io_executor strand_;
    asio::ip::tcp::socket socket_;  // Client and Stream
    asio::ip::tcp::endpoint tcpRemote_;
    asio::ip::tcp::endpoint tcpLocal_;
    LineReader reader_;

    mutable std::mutex roomLock_;
    std::string currentRoom_;

    // Write path: the queue is shared with other threads; the writer and the waiters live on the strand.
    std::mutex writeLock_;
    std::deque<WriteEntry> writeQueue_;
    std::size_t unsentBytes_ = 0;
    // Until the greeting is queued, texts from the room wait here: the layout and the greeting are always the
    // first objects the client receives, however busy its room is.
    bool greeted_ = false;
    std::deque<std::shared_ptr<const std::string>> held_;
    bool writerSleeping_ = false;
    bool writesClosed_ = false;
    asio::steady_timer writerWake_;

    // UDP side. Sends come from other threads straight onto the descriptor, under the shared side of
    // udpSendLock_; closing takes the exclusive side so no send ever reaches a closed (or reused) descriptor.
    asio::ip::udp::socket udp_;
    int udpFd_ = -1;
    bool udpOpen_ = false;
    std::shared_mutex udpSendLock_;
    std::uint16_t udpPort_ = 0;
    mutable std::mutex remoteUdpLock_;
    asio::ip::udp::endpoint remoteUdpEndPoint_;

    std::mutex audioLock_;
    std::deque<AudioDatagram> incomingAudio_;  // IncomingAudio
    std::mutex audioCallbackLock_;
    std::function<void()> audioArrived_;
};

}  // namespace Program
