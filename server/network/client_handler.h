// ClientHandler: one admitted client: its TCP connection and ordered write path, the receive task that greets
// it and dispatches its lines, room moves, the kick and the leave sequence. Its UDP side is a ClientUdp.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "messages/chat_messages.h"
#include "messages/connection_records.h"
#include "server/network/client_udp.h"
#include "server/network/line_reader.h"
#include "server/network/outbound_queue.h"
#include "server/rooms/room_member.h"

namespace Program {

// Threading: a client is held by one shard at a time: first the one its socket was accepted on, then the
// shard of the room it moves into (see Roombase::ShardFor). Its reads, writes, timers, write queue and
// leave sequence run on the holding shard's thread only, so its own paths need neither strand nor mutex. A
// move to another shard happens between two of its lines: its sockets leave the old shard's reactor with
// everything else it holds, and the new shard takes them on; texts that reach it there first wait for it
// and follow what it was handed before. From other threads: SendMessageToClient and Kick post to the shard
// that holds it (or is to hold it); CurrentRoom, Shard, the audio members, StartKick, GiveUpKick and
// Username are thread-safe. Owned by shared_ptr: its own running tasks keep it alive; the room it is in and
// the active connections hold it until its leave sequence removes it.
class ClientHandler : public RoomMember, public std::enable_shared_from_this<ClientHandler> {
public:
    using Clock = std::chrono::steady_clock;

    // Limits of the write path.
    static constexpr std::size_t MaxUnsentBytes = OutboundQueue::MaxUnsentBytes;
    static constexpr Clock::duration WriteTimeout = std::chrono::seconds(30);
    static constexpr Clock::duration KickWriteTimeout = std::chrono::seconds(2);

    // Why a client leaves. Whatever comes first runs the leave sequence, exactly once.
    enum class StopReason {
        LeaveRequest,     // the client's disconnect notice: relayed to the room, then the connection closes
        ConnectionLost,   // read or write failed, the peer closed, a limit passed: the same, as if asked
        Kicked,           // "Disconnect" (within the kick's limit), no notice to the room
        HandshakeFailed,  // the room layout could not be sent: out silently
    };

    // On the socket's shard, during the handshake: opens the client's UDP socket, takes the connection and
    // joins the default room (the last 20 messages before the join become its greeting). `reader` is the
    // handshake's line reader with whatever it took in after the connect line. Null, with `error` set and
    // `socket` left to the caller, when the UDP socket cannot be opened or the connection's addresses cannot
    // be read. Throws VoiceroomFull when the default room is a full voice room (the connection is the
    // client's then).
    static std::shared_ptr<ClientHandler> Create(asio::ip::tcp::socket& socket, std::string username,
                                                 LineReader reader, std::error_code& error);
    ~ClientHandler() override;
    ClientHandler(const ClientHandler&) = delete;
    ClientHandler& operator=(const ClientHandler&) = delete;

    // RoomMember
    const std::string& Username() const override { return username_; }
    std::string CurrentRoom() const override;
    std::shared_ptr<Roombase> Room() const override;
    void SetCurrentRoom(Roombase& room) override;
    // Queues the text on the ordered write path and, when the queue was empty, writes it at once without
    // blocking. Dropped once the connection is closed; past MaxUnsentBytes while the socket pushes back the
    // connection counts as lost.
    void SendMessageToClient(std::shared_ptr<const std::string> text) override;
    // On the shard: all of them queued, then one write.
    void SendMessagesToClient(std::span<const std::shared_ptr<const std::string>> texts) override;
    std::optional<AudioDatagram> TryTakeIncomingAudio() override { return udp_->TryTakeIncomingAudio(); }
    void SendAudioToMember(const AudioDatagram& datagram) override { udp_->SendToClient({&datagram, 1}); }
    void SendAudioBatchToMember(std::span<const AudioDatagram> datagrams) override {
        udp_->SendToClient(datagrams);
    }
    void SetAudioArrivedCallback(std::function<void()> callback) override {
        udp_->SetAudioArrivedCallback(std::move(callback));
    }
    std::size_t Shard() const override { return shard_.load(std::memory_order_acquire); }
    void MoveToShard(std::size_t shard) override { shard_.store(shard, std::memory_order_release); }

    // On the shard: queues the text and completes when it has been written (true) or the write failed, the
    // connection closed or `limit` passed (false). A null text waits for everything queued before it; after
    // a `last` text nothing more is written.
    asio::awaitable<bool> SendMessageAndWait(std::shared_ptr<const std::string> text,
                                             Clock::duration limit = Clock::duration::max(),
                                             bool last = false);
    // On the shard, from the handshake: queues the greeting, starts the TCP receive task, and 100 ms later
    // (without holding the thread) the UDP receive task.
    asio::awaitable<void> OpenCommunication();
    // On the shard: runs the leave sequence for `reason`, unless one already runs.
    void Stop(StopReason reason);
    // From any thread: the console's kick, started on the shard, not waited for.
    void Kick();
    // From any thread: a kick whose "Disconnect" must be out by `writeDeadline`; the future is ready once the
    // client's leave sequence (this one or one already under way) has ended.
    std::future<void> StartKick(Clock::time_point writeDeadline);
    // From any thread, when a kick's future did not become ready: the client leaves the active connections.
    void GiveUpKick();

    std::uint16_t UdpPort() const { return udp_->Port(); }

private:
    ClientHandler(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& remote,
                  const asio::ip::tcp::endpoint& local, std::string username, LineReader reader,
                  std::unique_ptr<ClientUdp> udp);

    // The calling thread is the shard that holds the client.
    bool HeldHere() const;
    // Runs `task` on the shard that holds the client: now, when called there; after the client arrived, when
    // called on the shard it is moving to; otherwise posted there.
    void RunHeld(std::function<void()> task);
    void PostHeld(std::function<void()> task);
    // On the holding shard, between two lines, once Shard() names another: hands the client over.
    void Depart();
    // On the new shard: takes the client on and goes on where it stopped.
    void Arrive(asio::ip::tcp::socket::native_handle_type tcp);
    // On the shard the client is moving to, before it arrived: a room text kept for the arrival.
    void KeepForArrival(std::shared_ptr<const std::string> text);
    // On that shard: forgets what was kept, and takes it out of the shard's backlog.
    void DropKeptForArrival();
    void StartUdpReceive();
    void QueueGreeting();
    // On the holding shard, from its balance check: the client moves to `shard`, staying in its chat room.
    void Relocate(std::size_t shard);

    // Writes what the queue holds until it is empty or the socket pushes back; then waits for writability.
    void Flush();
    // At the end of the shard's turn, with the shard's other clients that were handed texts in it.
    void FlushSoon();
    static void FlushDue();
    void FlushNowOrSoon();
    // The socket pushed back (the client is behind) or became writable again.
    void SetWriteWaiting(bool waiting);
    // Brings this client's share of its shard's backlog up to date: its queued bytes while its socket takes
    // them, nothing while it pushes back.
    void CountBacklog();
    // A failure met while writing: the leave sequence follows on its own turn of the shard, never inside a
    // room's hand-over.
    void LoseConnectionLater();
    void CloseTcp(bool shutdownFirst);
    asio::awaitable<void> Leave(StopReason reason);
    // Once a second per shard: a client whose unsent bytes have waited WriteTimeout without progress.
    void CheckWriteWait(Clock::time_point now);
    friend struct ShardWatch;

    asio::awaitable<void> StartListening();
    // While the server is saturated: waits until it reads again, or the client leaves.
    asio::awaitable<void> WaitWhileSaturated();
    // Handles one line; true when the line asks to leave.
    bool HandleLine(const std::string& line);
    void RouteRoomAssignment(const RoomAssignment& request);
    // Moves the client and answers it; false when the move was refused.
    bool MoveAndAnswer(const std::string& target);
    // The receive task's move into a voice room, between two lines.
    asio::awaitable<void> MoveToVoiceRoom(std::shared_ptr<Roombase> room);
    std::shared_ptr<const std::string> RoomMoveResponseText(const std::string& status,
                                                            const std::vector<MessageOutgoing>& history);
    void LeaveRoom();
    // Once its leave sequence runs, a client takes no more room texts than its own notice and what comes
    // with it: in a mass leave, every leaver's notice would otherwise be queued for every other leaver still
    // listed, memory in the square of the room.
    bool TakesRoomTexts() const { return !leaving_ || relayingOwnNotice_; }

    const std::string username_;
    std::atomic<std::size_t> shard_;   // where it lives or is moving to
    std::atomic<std::size_t> heldBy_;  // the shard that holds it, or InFlight between two
    static constexpr std::size_t InFlight = Shards::NoShard - 1;
    asio::io_context::executor_type executor_;  // of the holding shard
    asio::ip::tcp::socket socket_;
    asio::ip::tcp::endpoint tcpRemote_;
    asio::ip::tcp::endpoint tcpLocal_;
    LineReader reader_;

    mutable std::mutex roomLock_;
    std::string currentRoom_;       // under roomLock_
    std::weak_ptr<Roombase> room_;  // under roomLock_

    // Shard-only state.
    OutboundQueue queue_;
    bool writeWaiting_ = false;       // a wait for writability is armed; it flushes
    std::size_t backlogCounted_ = 0;  // of the shard's backlog, this client's bytes
    // The receive task waits on it while the server is saturated; a new one on each shard.
    std::shared_ptr<asio::steady_timer> readPause_;
    bool readSinceWait_ = true;  // a line was handled since the receive task last waited
    bool readEnded_ = false;     // the peer ended the stream; the reader has what is left
    bool receiving_ = false;     // the receive task waits for a line (or for the server to read)
    bool udpReceiving_ = false;  // the UDP receive task was started
    bool flushDue_ = false;      // a Flush is posted for the end of this turn
    bool leaving_ = false;       // the leave sequence has started
    bool left_ = false;          // and ended
    bool relayingOwnNotice_ = false;
    Clock::time_point kickDeadline_{};
    std::vector<std::promise<void>> leaveWaiters_;
    std::optional<std::vector<MessageOutgoing>> greetingHistory_;  // as of the join, until the greeting
    std::shared_ptr<Roombase> voiceMove_;                          // asked for by the line just handled

    std::atomic<bool> greeted_{false};  // its handshake is over: the greeting is queued

    // Owned by the shard the client is moving to, until it arrives there.
    std::vector<std::shared_ptr<const std::string>> arrivalTexts_;
    std::size_t arrivalBytes_ = 0;    // kept during its handshake
    std::size_t arrivalCounted_ = 0;  // kept after it, counted in this shard's backlog
    bool arrivalOverflow_ = false;
    std::vector<std::function<void()>> arrivalTasks_;

    std::unique_ptr<ClientUdp> udp_;
};

}  // namespace Program
