// ClientHandler: one admitted client: its TCP connection with the ordered write queue, the receive task that
// greets it and dispatches its lines, room moves, the kick and the leave sequence; and its own UDP socket.
#include "server/network/client_handler.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <future>
#include <vector>

#include "messages/serialization_handler.h"
#include "server/output/msg_out.h"
#include "server/network/connection_manager.h"
#include "server/network/deadline.h"
#include "server/network/message_router.h"
#include "server/rooms/room_manager.h"
#include "server/platform/ignored_failure.h"

namespace Program {

using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxBatch = 64;
constexpr std::size_t kHistoryLines = 20;
static_assert(kHistoryLines <= Roombase::HistoryTail, "a room must keep the lines a greeting shows");
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kDatagramBuffer = 65536;

// Receive buffers belong to the pool thread, not to each client: a read fills one and hands its bytes on
// before the coroutine gives the thread up.
std::vector<char>& ReadBuffer() {
    thread_local std::vector<char> buffer(kReadChunk);
    return buffer;
}

std::vector<std::byte>& DatagramBuffer() {
    thread_local std::vector<std::byte> buffer(kDatagramBuffer);
    return buffer;
}

asio::ip::address Unmapped(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

asio::ip::address Mapped(const asio::ip::address& address) {
    if (address.is_v4()) return asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4());
    return address;
}

}  // namespace

struct ClientHandler::WriteWaiter {
    explicit WriteWaiter(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    bool done = false;
    bool ok = false;
};

ClientHandler::ClientHandler(tcp::socket socket, std::string username, LineReader reader)
    : username_(std::move(username)),
      strand_(socket.get_executor()),
      socket_(std::move(socket)),
      tcpRemote_(socket_.remote_endpoint()),
      tcpLocal_(socket_.local_endpoint()),
      reader_(std::move(reader)),
      writerWake_(strand_),
      udp_(strand_) {
    writerWake_.expires_at(Clock::time_point::max());
}

ClientHandler::~ClientHandler() = default;

std::shared_ptr<ClientHandler> ClientHandler::Create(tcp::socket socket, std::string username,
                                                     LineReader reader) {
    std::shared_ptr<ClientHandler> client(
        new ClientHandler(std::move(socket), std::move(username), std::move(reader)));
    // The receive task reads on where the handshake stopped, as a fresh reader of the stream would.
    client->reader_.RearmByteOrderMark();
    // Reads are made only once the socket is readable and must never block a pool thread.
    client->socket_.non_blocking(true);

    // A full default voice room turns the new client away.
    if (!RoomManager::DefaultRoom.empty() && !RoomManager::MoveClientToRoom(client, RoomManager::DefaultRoom))
        throw VoiceroomFull("The default room is full.");

    try {
        client->udp_.open(udp::v6());
        client->udp_.set_option(asio::ip::v6_only(false));
        client->udp_.bind(udp::endpoint(asio::ip::address_v6::any(), 0));
        // Receives are made only once the socket is readable and must never block a pool thread.
        client->udp_.non_blocking(true);
        client->udpPort_ = client->udp_.local_endpoint().port();
    } catch (...) {
        std::error_code ignored;
        client->udp_.close(ignored);
        try {
            client->LeaveRoom();
        } catch (...) {
            Platform::IgnoreFailure("ClientHandler::Create: leaving the room");
        }
        throw;
    }
    // Already a room member: a voice relay may send to it from now on.
    {
        std::lock_guard lock(client->remoteUdpLock_);
        client->remoteUdpEndPoint_ = udp::endpoint(Mapped(client->tcpRemote_.address()), client->udpPort_);
    }
    {
        std::unique_lock lock(client->udpSendLock_);
        client->udpFd_ = client->udp_.native_handle();
        client->udpOpen_ = true;
    }

    asio::co_spawn(
        client->strand_, [client]() { return client->Writer(); }, asio::detached);
    return client;
}

std::string ClientHandler::CurrentRoom() const {
    std::lock_guard lock(roomLock_);
    return currentRoom_;
}

void ClientHandler::SetCurrentRoom(const std::string& room) {
    std::lock_guard lock(roomLock_);
    currentRoom_ = room;
}

// ---- the write path ----

void ClientHandler::SendMessageToClient(std::string text) {
    SendMessageToClient(std::make_shared<const std::string>(std::move(text)));
}

void ClientHandler::SendMessageToClient(std::shared_ptr<const std::string> text) {
    if (!text) return;
    bool wake = false;
    bool broken = false;
    {
        std::lock_guard lock(writeLock_);
        if (writesClosed_) return;
        // One text is always taken when nothing waits (a long greeting); beyond that the bound holds.
        if (unsentBytes_ > 0 && unsentBytes_ + text->size() > MaxUnsentBytes) {
            writesClosed_ = true;
            broken = true;
        } else {
            unsentBytes_ += text->size();
            if (!greeted_) {
                held_.push_back(std::move(text));
                return;
            }
            writeQueue_.push_back(WriteEntry{std::move(text), nullptr, false});
            wake = std::exchange(writerSleeping_, false);
        }
    }
    if (!wake && !broken) return;
    auto self = weak_from_this().lock();
    if (!self) return;
    asio::post(strand_, [self, broken] {
        if (broken) {
            self->BreakConnection();
        } else {
            self->writerWake_.cancel();
        }
    });
}

asio::awaitable<bool> ClientHandler::SendMessageAndWait(std::shared_ptr<const std::string> text,
                                                        Clock::duration limit) {
    // Named, not a temporary in the co_await expression: g++ 12 destroys such temporaries twice.
    WriteEntry entry{std::move(text), nullptr, false};
    co_return co_await Enqueue(entry, limit);
}

asio::awaitable<bool> ClientHandler::Enqueue(WriteEntry& entry, Clock::duration limit) {
    auto waiter = std::make_shared<WriteWaiter>(strand_);
    entry.waiter = waiter;
    bool wake = false;
    {
        std::lock_guard lock(writeLock_);
        if (writesClosed_) co_return false;
        if (entry.text) unsentBytes_ += entry.text->size();
        writeQueue_.push_back(std::move(entry));
        wake = std::exchange(writerSleeping_, false);
    }
    if (wake) writerWake_.cancel();
    if (!waiter->done) {
        if (limit == Clock::duration::max()) {
            waiter->timer.expires_at(Clock::time_point::max());
        } else {
            waiter->timer.expires_after(limit);
        }
        co_await waiter->timer.async_wait(kUseTuple);
    }
    co_return waiter->done && waiter->ok;
}

void ClientHandler::Complete(std::deque<WriteEntry>& entries, bool ok) {
    for (auto& entry : entries) {
        if (!entry.waiter) continue;
        entry.waiter->done = true;
        entry.waiter->ok = ok;
        entry.waiter->timer.cancel();
    }
}

asio::awaitable<void> ClientHandler::Writer() {
    std::deque<WriteEntry> batch;
    std::vector<asio::const_buffer> buffers;
    while (true) {
        batch.clear();
        buffers.clear();
        std::size_t bytes = 0;
        bool last = false;
        {
            std::lock_guard lock(writeLock_);
            if (writesClosed_) break;
            while (!writeQueue_.empty() && batch.size() < kMaxBatch && !last) {
                WriteEntry& entry = writeQueue_.front();
                if (entry.text) bytes += entry.text->size();
                last = entry.last;
                batch.push_back(std::move(entry));
                writeQueue_.pop_front();
            }
            if (batch.empty()) writerSleeping_ = true;
        }
        if (batch.empty()) {
            co_await writerWake_.async_wait(kUseTuple);
            continue;
        }
        for (const auto& entry : batch) {
            if (entry.text && !entry.text->empty()) buffers.push_back(asio::buffer(*entry.text));
        }
        std::error_code ec;
        if (!buffers.empty()) {
            Deadline deadline(strand_, WriteTimeout);
            auto [error, written] = co_await asio::async_write(socket_, buffers, deadline.Token());
            ec = error;
        }
        {
            std::lock_guard lock(writeLock_);
            unsentBytes_ -= bytes;
            if (last) writesClosed_ = true;
        }
        if (ec) {
            Complete(batch, false);
            BreakConnection();
            break;
        }
        Complete(batch, true);
        if (last) break;
    }
    std::deque<WriteEntry> rest;
    {
        std::lock_guard lock(writeLock_);
        writesClosed_ = true;
        writerSleeping_ = false;
        rest.swap(writeQueue_);
        held_.clear();
        unsentBytes_ = 0;
    }
    Complete(rest, false);
}

void ClientHandler::BreakConnection() { CloseTcp(false); }

void ClientHandler::CloseTcp(bool shutdownFirst) {
    {
        std::lock_guard lock(writeLock_);
        writesClosed_ = true;
    }
    std::error_code ignored;
    if (shutdownFirst) socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    writerWake_.cancel();
}

void ClientHandler::CloseUdp() {
    std::unique_lock lock(udpSendLock_);
    if (!udpOpen_) return;
    udpOpen_ = false;
    std::error_code ignored;
    udp_.close(ignored);
}

// ---- the TCP receive task ----

asio::awaitable<void> ClientHandler::OpenCommunication() {
    auto self = shared_from_this();
    std::stop_token token = Cts.get_token();
    asio::co_spawn(
        strand_, [self, token]() { return self->StartListening(token); }, asio::detached);
    asio::steady_timer pause(strand_, std::chrono::milliseconds(100));
    co_await pause.async_wait(kUseTuple);
    asio::co_spawn(
        strand_, [self, token]() { return self->UdpStartListening(token); }, asio::detached);
}

std::shared_ptr<const std::string> ClientHandler::RoomMoveResponseText(const std::string& status,
                                                                       const std::string& roomName) {
    RoomMoveResponse response;
    response.Status = status;
    response.MessageHistory = std::make_shared<RoomMoveResponse::History>();
    if (status == "GOOD") {
        for (const auto& message : RoomManager::GetRoomMessageHistory(roomName, kHistoryLines))
            response.MessageHistory->push_back(message.ToString());
    }
    return std::make_shared<const std::string>(SerializationHandler::Serialize(response));
}

void ClientHandler::SendRoomMoveResponse(const std::string& status, const std::string& roomName) {
    SendMessageToClient(RoomMoveResponseText(status, roomName));
}

void ClientHandler::SendGreeting(std::shared_ptr<const std::string> greeting) {
    bool wake = false;
    {
        std::lock_guard lock(writeLock_);
        greeted_ = true;
        if (writesClosed_) {
            held_.clear();
            return;
        }
        if (greeting) {
            unsentBytes_ += greeting->size();
            writeQueue_.push_back(WriteEntry{std::move(greeting), nullptr, false});
        }
        for (auto& text : held_) writeQueue_.push_back(WriteEntry{std::move(text), nullptr, false});
        held_.clear();
        wake = std::exchange(writerSleeping_, false);
    }
    if (wake) writerWake_.cancel();
}

asio::awaitable<void> ClientHandler::StartListening(std::stop_token token) {
    std::shared_ptr<const std::string> greeting;
    try {
        greeting = RoomMoveResponseText("GOOD", RoomManager::DefaultRoom);
    } catch (...) {
        Platform::IgnoreFailure("the greeting");
    }
    SendGreeting(std::move(greeting));

    bool ended = false;
    while (true) {
        std::optional<std::string> line = reader_.NextLine();
        if (!line) {
            // A line past the cap counts as a broken read.
            if (ended || reader_.Overflowed()) break;
            if (token.stop_requested() || !socket_.is_open()) break;
            // An idle client holds no read buffer: wait until bytes are there, then read them into the
            // thread's buffer, which the reader copies from before anything else runs on this thread.
            auto [waitError] = co_await socket_.async_wait(tcp::socket::wait_read, kUseTuple);
            if (waitError) break;
            std::error_code ec;
            const std::size_t n = socket_.read_some(asio::buffer(ReadBuffer()), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                continue;
            } else if (ec == asio::error::eof) {
                reader_.Finish();
                ended = true;
            } else if (ec) {
                break;
            } else {
                reader_.Feed(std::string_view(ReadBuffer().data(), n));
            }
            continue;
        }
        if (token.stop_requested() || !socket_.is_open()) break;
        if (HandleLine(*line)) {
            co_await CloseConnection(true);
            co_return;
        }
    }
    co_await CloseConnection(!Cts.stop_requested());
}

bool ClientHandler::HandleLine(const std::string& line) {
    if (IsBlankLine(line)) return false;
    try {
        auto fields = SerializationHandler::Deserialize<CustomDict>(line);
        if (!fields) return false;
        const std::optional<std::string>* type = fields->Find("Type");
        if (!type || !*type) return false;
        const std::string& kind = **type;
        if (kind == "RoomAssignment") {
            if (auto request = SerializationHandler::Deserialize<RoomAssignment>(line))
                RouteRoomAssignment(*request);
        } else if (kind == "IncomingMessage") {
            MessageRouter::RouteMessage(*this, line);
        } else if (kind == "IncomingMessagePGPClearSigned") {
            if (auto message = SerializationHandler::Deserialize<IncomingMessage>(line)) {
                std::optional<MessageOutgoing> signed_(std::in_place);
                signed_->Type = "MessageOutgoingPGPSigned";
                signed_->Username = message->Username;
                signed_->Message = message->Message;
                signed_->Sent = message->Sent;
                MessageRouter::RouteMessage(*this, signed_);
            }
        } else if (kind == "IncomingMessageToDisconnect") {
            return true;
        }
    } catch (...) {
        Platform::IgnoreFailure("a client line");
        // A line that is no readable record, or a failed move: skipped without output.
    }
    return false;
}

void ClientHandler::RouteRoomAssignment(const RoomAssignment& request) {
    if (!request.RoomName) return;
    const std::string& target = *request.RoomName;
    // A full voice room is refused with the protocol's only refusal; the client stays where it was.
    if (!RoomManager::MoveClientToRoom(shared_from_this(), target)) {
        SendRoomMoveResponse("BAD_ROOM_NAME", target);
        return;
    }
    SendRoomMoveResponse("GOOD", target);
}

void ClientHandler::LeaveRoom() {
    if (auto room = RoomManager::GetRoomByName(CurrentRoom())) room->RemoveClient(shared_from_this());
}

void ClientHandler::RemoveFromActiveConnections() { ConnectionManager::ActiveConnections.Remove(this); }

asio::awaitable<void> ClientHandler::CloseConnection(bool notice) {
    if (notice) {
        try {
            std::optional<MessageOutgoing> leaving(std::in_place);
            leaving->Type = "MessageOutgoingDisconnect";
            leaving->Username = username_;
            leaving->Message = "";
            leaving->Sent = Json::DateTime::Now();
            MessageRouter::RouteMessage(*this, leaving);
        } catch (...) {
            Platform::IgnoreFailure("the disconnect notice");
        }
        // The leaving client receives its own notice before its connection closes.
        std::shared_ptr<const std::string> marker;  // null: waits for what is queued before it
        co_await SendMessageAndWait(marker, WriteTimeout);
    }
    try {
        LeaveRoom();
    } catch (...) {
        Platform::IgnoreFailure("CloseConnection: leaving the room");
    }
    CloseTcp(true);
    CloseUdp();
    Cts.request_stop();
    RemoveFromActiveConnections();
}

asio::awaitable<void> ClientHandler::Abandon() {
    try {
        LeaveRoom();
    } catch (...) {
        Platform::IgnoreFailure("Abandon: leaving the room");
    }
    CloseTcp(false);
    CloseUdp();
    Cts.request_stop();
    RemoveFromActiveConnections();
    co_return;
}

// ---- the kick ----

asio::awaitable<void> ClientHandler::KickUserAsync() {
    return KickUserAsync(Clock::now() + KickWriteTimeout);
}

asio::awaitable<void> ClientHandler::KickUserAsync(Clock::time_point writeDeadline) {
    if (socket_.is_open()) {
        WriteEntry disconnect{std::make_shared<const std::string>("Disconnect"), nullptr, true};
        co_await Enqueue(disconnect, std::max(writeDeadline - Clock::now(), Clock::duration::zero()));
    }
    try {
        Cts.request_stop();
        CloseTcp(false);
    } catch (const std::exception& e) {
        MsgOut(std::string("Error kicking user: ") + e.what());
    }
    RemoveFromActiveConnections();
}

std::future<void> ClientHandler::StartKick(Clock::time_point writeDeadline) {
    auto self = shared_from_this();
    return asio::co_spawn(
        strand_, [self, writeDeadline]() { return self->KickUserAsync(writeDeadline); }, asio::use_future);
}

void ClientHandler::GiveUpKick() {
    Cts.request_stop();
    RemoveFromActiveConnections();
}

// ---- the UDP side ----

asio::awaitable<void> ClientHandler::UdpStartListening(std::stop_token token) {
    while (!token.stop_requested() && udpOpen_) {
        // As on the TCP side, the 65,536-byte receive buffer is the thread's, taken only once a datagram waits.
        auto [waitError] = co_await udp_.async_wait(udp::socket::wait_read, kUseTuple);
        if (!udpOpen_) break;
        if (waitError == asio::error::operation_aborted) continue;
        udp::endpoint source;
        std::error_code ec;
        auto& buffer = DatagramBuffer();
        const std::size_t n = udp_.receive_from(asio::buffer(buffer), source, 0, ec);
        // Other receive errors (an ICMP port-unreachable report after a send, say) leave the socket usable.
        if (ec) continue;
        if (!AcceptDatagramFrom(source)) continue;
        {
            std::lock_guard lock(remoteUdpLock_);
            remoteUdpEndPoint_ = source;
        }
        if (n > 0) {
            QueueIncomingAudio(std::make_shared<const std::vector<std::byte>>(
                buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)));
        }
    }
}

bool ClientHandler::AcceptDatagramFrom(const udp::endpoint& source) const {
    asio::ip::address from = Unmapped(source.address());
    if (from != Unmapped(tcpRemote_.address())) return false;
    // The socket's own sends to a client on this machine that has not sent yet would come back as audio.
    if (source.port() == udpPort_ && from == Unmapped(tcpLocal_.address())) return false;
    return true;
}

void ClientHandler::QueueIncomingAudio(AudioDatagram datagram) {
    {
        std::lock_guard lock(audioLock_);
        if (incomingAudio_.size() >= MaxIncomingAudio) incomingAudio_.pop_front();
        incomingAudio_.push_back(std::move(datagram));
    }
    std::lock_guard lock(audioCallbackLock_);
    if (audioArrived_) audioArrived_();
}

std::optional<AudioDatagram> ClientHandler::TryTakeIncomingAudio() {
    std::lock_guard lock(audioLock_);
    if (incomingAudio_.empty()) return std::nullopt;
    AudioDatagram datagram = std::move(incomingAudio_.front());
    incomingAudio_.pop_front();
    return datagram;
}

void ClientHandler::SetAudioArrivedCallback(std::function<void()> callback) {
    std::function<void()> previous;  // destroyed after the lock
    std::lock_guard lock(audioCallbackLock_);
    previous = std::exchange(audioArrived_, std::move(callback));
}

udp::endpoint ClientHandler::RemoteUdpEndPoint() const {
    std::lock_guard lock(remoteUdpLock_);
    return remoteUdpEndPoint_;
}

void ClientHandler::SendAudioToMember(const AudioDatagram& datagram) {
    SendAudioBytes(datagram, RemoteUdpEndPoint());
}

void ClientHandler::SendAudioBytes(const AudioDatagram& datagram,
                                   const std::optional<udp::endpoint>& target) {
    if (!target || !datagram) return;
    udp::endpoint to(Mapped(target->address()), target->port());
    std::shared_lock lock(udpSendLock_);
    if (!udpOpen_) return;
    // Straight onto the descriptor: the receive task owns the asio socket object on the strand.
    (void)::sendto(udpFd_, datagram->data(), datagram->size(), MSG_DONTWAIT | MSG_NOSIGNAL, to.data(),
                   to.size());
}

}  // namespace Program
