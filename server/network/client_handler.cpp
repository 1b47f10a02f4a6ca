// ClientHandler: one admitted client on its shard: the ordered write path over OutboundQueue, the receive
// task, room moves, the kick and the one leave sequence.
#include "server/network/client_handler.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cassert>
#include <cerrno>
#include <climits>
#include <ctime>
#include <map>
#include <set>

#include "messages/serialization_handler.h"
#include "server/network/backpressure.h"
#include "server/network/connection_manager.h"
#include "server/network/message_router.h"
#include "server/output/msg_out.h"
#include "server/platform/ignored_failure.h"
#include "server/platform/system.h"
#include "server/rooms/room_manager.h"
#include "server/rooms/voiceroom_client.h"
#include "server/runtime/shards.h"

namespace Program {

using asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kHistoryLines = 20;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kGather = 64;  // buffers per write; well below IOV_MAX
constexpr auto kWatchPeriod = std::chrono::seconds(1);
// A room's members move only toward a shard less busy than this share of its thread's time. Checked often
// enough that a room that floods from idle is spread within a second or so.
constexpr auto kBalancePeriod = std::chrono::milliseconds(100);
constexpr double kSplitAbove = 0.8;
constexpr auto kLateTurn = std::chrono::milliseconds(10);
constexpr std::size_t kSplitInto = 4;
constexpr auto kSettle = std::chrono::milliseconds(300);
// While the server reads more slowly, lines wait in the socket: a receive buffer of its own (the kernel's
// would grow to megabytes while the server reads fast) lets TCP slow the sender soon, with seconds of lines
// in the pipe instead of minutes. Chat needs far less than it allows.
constexpr int kReceiveBuffer = 64 * 1024;

// Receive buffers belong to the shard thread, not to each client: a read fills one and hands its bytes on
// before the coroutine gives the thread up.
std::vector<char>& ReadBuffer() {
    thread_local std::vector<char> buffer(kReadChunk);
    return buffer;
}

// The clients of a shard thread that were handed texts in the current turn, flushed at its end with one
// post for all of them.
struct ShardFlushes {
    std::vector<std::shared_ptr<ClientHandler>> due;
    std::vector<std::shared_ptr<ClientHandler>> spare;  // keeps its capacity between turns
    bool posted = false;
};

ShardFlushes& Flushes() {
    thread_local ShardFlushes flushes;
    return flushes;
}

// A waited write: the completion sets the result and wakes the waiting coroutine.
struct WriteWaiter {
    explicit WriteWaiter(const asio::io_context::executor_type& executor) : timer(executor) {}
    asio::steady_timer timer;
    bool done = false;
    bool ok = false;
};

}  // namespace

// The periodic checks of one shard, one timer each for all of its clients: the write wait, and the balance
// that hands chat rooms (or a room's members) of a shard that falls behind to less busy shards.
struct ShardWatch {
    std::vector<std::weak_ptr<ClientHandler>> clients;
    asio::steady_timer timer;
    asio::steady_timer balanceTimer;
    ClientHandler::Clock::time_point lastBalance = ClientHandler::Clock::now();
    std::chrono::nanoseconds lastCpu = ThreadCpu();
    ClientHandler::Clock::time_point lastMove{};
    std::chrono::nanoseconds tickCpu = ThreadCpu();
    bool worked = false;

    explicit ShardWatch(const asio::io_context::executor_type& executor)
        : timer(executor), balanceTimer(executor) {}

    static std::chrono::nanoseconds ThreadCpu() {
        timespec now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    }

    void ArmBalance() {
        balanceTimer.expires_after(kBalancePeriod);
        balanceTimer.async_wait([this](std::error_code) {
            Balance();
            ArmBalance();
        });
    }

    void Balance() {
        const auto now = ClientHandler::Clock::now();
        const auto late = now - balanceTimer.expiry();
        const auto cpu = ThreadCpu();
        const double busy = std::chrono::duration<double>(cpu - lastCpu).count() /
                            std::max(std::chrono::duration<double>(now - lastBalance).count(), 1e-3);
        lastBalance = now;
        lastCpu = cpu;
        const std::size_t here = Shards::CurrentIndex();
        Shards::SetBusy(here, busy);
        // Only a shard that falls behind splits a room (spread, a room costs more CPU in all): one that had
        // more to write than its budget, or whose turns are so long that its timers run late while it is
        // busy all the time.
        const bool behind = Backpressure::SaturatedSinceAsked(here) || (late >= kLateTurn && busy >= 0.9);
        // The members it handed on last time take a while to show in the figures.
        if (!behind || now - lastMove < kSettle) return;
        std::map<std::string, std::vector<std::shared_ptr<ClientHandler>>, std::less<>> rooms;
        std::set<const ClientHandler*> seen;
        for (const auto& weak : clients) {
            auto client = weak.lock();
            if (!client || !client->HeldHere() || !client->receiving_ || !seen.insert(client.get()).second)
                continue;
            rooms[client->CurrentRoom()].push_back(std::move(client));
        }
        const std::vector<std::shared_ptr<ClientHandler>>* largest = nullptr;
        std::shared_ptr<Roombase> largestRoom;
        std::size_t chatRooms = 0;
        for (const auto& [name, members] : rooms) {
            auto room = RoomManager::GetRoomByName(name);
            if (!room || room->Kind != RoomKind::Chat) continue;
            ++chatRooms;
            if (!largest || members.size() > largest->size()) {
                largest = &members;
                largestRoom = std::move(room);
            }
        }
        if (!largest) return;
        // A room alone here spreads only to shards it does not use yet: one already spread wide gains
        // nothing from moving members between its shards (a mass leave of a large room, say).
        const std::vector<bool> used = chatRooms > 1 ? std::vector<bool>() : largestRoom->ShardsInUse();
        std::vector<std::pair<double, std::size_t>> idle;  // (busy, shard), read once: others change it
        for (std::size_t shard = 0; shard < Shards::Count(); ++shard) {
            const double share = Shards::Busy(shard);
            if (shard == here || share >= kSplitAbove || (shard < used.size() && used[shard])) continue;
            idle.emplace_back(share, shard);
        }
        std::sort(idle.begin(), idle.end());
        std::vector<std::size_t> targets;
        for (const auto& [share, shard] : idle) targets.push_back(shard);
        if (targets.empty()) return;
        lastMove = now;
        // Of several rooms, the largest moves whole to the least busy shard. A room alone here is spread at
        // once over kSplitInto shards (this one and the least busy others), so that a room that floods is
        // served again after a step or two rather than after many.
        if (chatRooms > 1) {
            for (const auto& member : *largest) member->Relocate(targets.front());
            return;
        }
        if (largest->size() < 2) return;
        targets.resize(std::min(targets.size(), kSplitInto - 1));
        for (std::size_t i = 0; i < largest->size(); ++i) {
            const std::size_t slot = i % (targets.size() + 1);
            if (slot != 0) (*largest)[i]->Relocate(targets[slot - 1]);
        }
    }

    static void Add(const std::shared_ptr<ClientHandler>& client) {
        thread_local ShardWatch* watch = nullptr;  // one per shard thread, kept until the process ends
        if (!watch) {
            watch = new ShardWatch(client->executor_);
            watch->Arm();
            watch->ArmBalance();
        }
        watch->clients.push_back(client);
    }

    void Arm() {
        timer.expires_after(kWatchPeriod);
        timer.async_wait([this](std::error_code) { Tick(); });
    }

    void Tick() {
        const auto now = ClientHandler::Clock::now();
        // A client that moved to another shard is watched there.
        std::erase_if(clients, [](const std::weak_ptr<ClientHandler>& weak) {
            auto client = weak.lock();
            return !client || !client->HeldHere();
        });
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if (auto client = clients[i].lock(); client && client->HeldHere()) client->CheckWriteWait(now);
        }
        Backpressure::Tick(now);
        ReturnMemoryWhenIdle();
        Arm();
    }

    // A shard that went quiet after work (the end of a mass leave, say) gives back what its thread keeps
    // for reuse: the allocator's cache of freed blocks and the room for clients it no longer has. Nothing
    // else would: the allocator trims a thread's cache only as that thread allocates.
    void ReturnMemoryWhenIdle() {
        const auto cpu = ThreadCpu();
        const bool quiet = cpu - tickCpu < std::chrono::nanoseconds(kWatchPeriod) / 100;
        tickCpu = cpu;
        if (!quiet) {
            worked = true;
            return;
        }
        if (!worked) return;
        worked = false;
        if (clients.capacity() > 2 * clients.size() + 64) clients.shrink_to_fit();
        if (ShardFlushes& flushes = Flushes(); flushes.due.empty()) {
            flushes.due.shrink_to_fit();
            flushes.spare = {};
        }
        Platform::ReturnThreadCache();
    }
};

ClientHandler::ClientHandler(tcp::socket socket, const tcp::endpoint& remote, const tcp::endpoint& local,
                             std::string username, LineReader reader, std::unique_ptr<ClientUdp> udp)
    : username_(std::move(username)),
      shard_(Shards::CurrentIndex()),
      heldBy_(Shards::CurrentIndex()),
      executor_(Shards::Context(Shards::CurrentIndex()).get_executor()),
      socket_(std::move(socket)),
      tcpRemote_(remote),
      tcpLocal_(local),
      reader_(std::move(reader)),
      readPause_(std::make_shared<asio::steady_timer>(executor_)),
      udp_(std::move(udp)) {}

// Its share of the shard's backlog went with its queue when the connection closed.
ClientHandler::~ClientHandler() { assert(backlogCounted_ == 0); }

std::shared_ptr<ClientHandler> ClientHandler::Create(tcp::socket& socket, std::string username,
                                                     LineReader reader, std::error_code& error) {
    // Opened before the connection is taken: when it cannot be, the caller still holds the connection, so
    // its descriptor is freed only once the caller has dealt with the failure. No exception: at the
    // descriptor limit even the sanitizers' look at an exception's type can fail.
    const tcp::endpoint remote = socket.remote_endpoint(error);
    const tcp::endpoint local = error ? tcp::endpoint() : socket.local_endpoint(error);
    if (error) return nullptr;
    auto udp = std::make_unique<ClientUdp>(Shards::Context(Shards::CurrentIndex()).get_executor(), remote,
                                           local, error);
    if (error) return nullptr;
    std::shared_ptr<ClientHandler> client(new ClientHandler(
        std::move(socket), remote, local, std::move(username), std::move(reader), std::move(udp)));
    // The receive task reads on where the handshake stopped, as a fresh reader of the stream would.
    client->reader_.RearmByteOrderMark();
    // Reads and writes are made only when they cannot block: a shard thread serves many clients (mostly set
    // at the accept already).
    if (!client->socket_.non_blocking()) client->socket_.non_blocking(true);
    std::error_code ignored;
    client->socket_.set_option(asio::socket_base::receive_buffer_size(kReceiveBuffer), ignored);

    if (!RoomManager::DefaultRoom.empty()) {
        auto history = RoomManager::MoveClientToRoom(client, RoomManager::DefaultRoom, kHistoryLines);
        // A full default voice room turns the new client away.
        if (!history) throw VoiceroomFull("The default room is full.");
        client->greetingHistory_ = std::move(*history);
    }
    ShardWatch::Add(client);
    return client;
}

std::string ClientHandler::CurrentRoom() const {
    std::lock_guard lock(roomLock_);
    return currentRoom_;
}

std::shared_ptr<Roombase> ClientHandler::Room() const {
    std::lock_guard lock(roomLock_);
    return room_.lock();
}

void ClientHandler::SetCurrentRoom(Roombase& room) {
    std::lock_guard lock(roomLock_);
    currentRoom_ = room.Name;
    room_ = room.weak_from_this();
}

// ---- the write path ----

void ClientHandler::SendMessageToClient(std::shared_ptr<const std::string> text) {
    if (!text) return;
    if (!HeldHere()) {
        if (Shards::CurrentIndex() == Shard()) {
            KeepForArrival(std::move(text));
        } else {
            PostHeld(
                [self = shared_from_this(), text = std::move(text)] { self->SendMessageToClient(text); });
        }
        return;
    }
    if (!TakesRoomTexts()) return;
    switch (queue_.Append(std::move(text))) {
        case OutboundQueue::Appended::Queued:
            FlushNowOrSoon();
            break;
        case OutboundQueue::Appended::Overflow:
            LoseConnectionLater();
            break;
        default:
            break;
    }
    CountBacklog();
}

void ClientHandler::SendMessagesToClient(std::span<const std::shared_ptr<const std::string>> texts) {
    if (!HeldHere()) {
        for (const auto& text : texts) SendMessageToClient(text);
        return;
    }
    if (!TakesRoomTexts()) return;
    bool queued = false;
    for (const auto& text : texts) {
        if (!text) continue;
        switch (queue_.Append(text)) {
            case OutboundQueue::Appended::Queued:
                queued = true;
                if (queue_.QueuedEntries() >= kGather) Flush();
                break;
            case OutboundQueue::Appended::Overflow:
                LoseConnectionLater();
                CountBacklog();
                return;
            default:
                break;
        }
    }
    if (queued) FlushNowOrSoon();
    CountBacklog();
}

// A gather's worth of texts is written at once rather than at the end of the turn: a turn can hand many
// texts to every member (every leaver's notice in a mass leave), which would otherwise all wait in each
// member's queue, and a member whose connection is gone shows it at its first write.
void ClientHandler::FlushNowOrSoon() {
    if (queue_.QueuedEntries() >= kGather) {
        Flush();
    } else {
        FlushSoon();
    }
}

// Room texts are written at the end of the shard's current turn: what one read or one hand-over delivers to
// this client goes out in one write. The queue keeps their order either way.
void ClientHandler::FlushSoon() {
    if (std::exchange(flushDue_, true)) return;
    ShardFlushes& flushes = Flushes();
    flushes.due.push_back(shared_from_this());
    if (!std::exchange(flushes.posted, true)) asio::post(executor_, &ClientHandler::FlushDue);
}

void ClientHandler::FlushDue() {
    ShardFlushes& flushes = Flushes();
    flushes.posted = false;
    std::vector<std::shared_ptr<ClientHandler>> due;
    due.swap(flushes.spare);
    due.swap(flushes.due);
    for (const auto& client : due) {
        // One that moved on was flushed where it arrived.
        if (!client->HeldHere()) continue;
        client->flushDue_ = false;
        client->Flush();
    }
    due.clear();
    flushes.spare.swap(due);
}

void ClientHandler::Flush() {
    if (writeWaiting_ || !socket_.is_open()) return;
    std::array<iovec, kGather> buffers;
    for (;;) {
        std::size_t count = queue_.Gather(buffers);
        if (count == 0) {
            queue_.Consume(0);  // markers and empty texts at the front complete here
            count = queue_.Gather(buffers);
            if (count == 0) break;
        }
        msghdr message{};
        message.msg_iov = buffers.data();
        message.msg_iovlen = count;
        const ssize_t sent = ::sendmsg(socket_.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            queue_.Consume(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            SetWriteWaiting(true);
            socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](std::error_code ec) {
                // A wait that its client's move ended: the new shard writes.
                if (!self->HeldHere()) return;
                self->SetWriteWaiting(false);
                if (!ec || ec == asio::error::operation_aborted) self->Flush();
                self->CountBacklog();
            });
            break;
        }
        queue_.Close();
        LoseConnectionLater();
        break;
    }
    CountBacklog();
}

void ClientHandler::SetWriteWaiting(bool waiting) {
    writeWaiting_ = waiting;
    queue_.SetBehind(waiting);
}

void ClientHandler::CountBacklog() {
    const std::size_t bytes = writeWaiting_ ? 0 : queue_.QueuedBytes();
    if (bytes == backlogCounted_) return;
    Backpressure::Change(Shards::CurrentIndex(),
                         static_cast<std::ptrdiff_t>(bytes) - static_cast<std::ptrdiff_t>(backlogCounted_));
    backlogCounted_ = bytes;
}

void ClientHandler::LoseConnectionLater() {
    PostHeld([self = shared_from_this()] { self->Stop(StopReason::ConnectionLost); });
}

// Only a client whose socket pushes back is waited for; bytes that wait for the shard's own turn are not
// the client's delay.
void ClientHandler::CheckWriteWait(Clock::time_point now) {
    const auto since = queue_.PendingSince();
    if (leaving_ || !writeWaiting_ || !since || now - *since < WriteTimeout) return;
    queue_.Close();
    CountBacklog();
    Stop(StopReason::ConnectionLost);
}

asio::awaitable<bool> ClientHandler::SendMessageAndWait(std::shared_ptr<const std::string> text,
                                                        Clock::duration limit, bool last) {
    auto waiter = std::make_shared<WriteWaiter>(executor_);
    const auto appended = queue_.AppendWaited(
        std::move(text),
        [waiter](bool ok) {
            waiter->done = true;
            waiter->ok = ok;
            waiter->timer.cancel();
        },
        last);
    if (appended == OutboundQueue::Appended::Refused) co_return false;
    Flush();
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

void ClientHandler::CloseTcp(bool shutdownFirst) {
    queue_.Close();
    CountBacklog();
    std::error_code ignored;
    if (shutdownFirst) socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

// ---- the receive task ----

asio::awaitable<void> ClientHandler::OpenCommunication() {
    auto self = shared_from_this();
    // Read first: the receive task may hand the client to another shard before it first waits.
    const auto executor = executor_;
    QueueGreeting();
    asio::co_spawn(
        executor, [self]() { return self->StartListening(); }, asio::detached);
    asio::steady_timer pause(executor, std::chrono::milliseconds(100));
    co_await pause.async_wait(kUseTuple);
    RunHeld([self] { self->StartUdpReceive(); });
}

void ClientHandler::StartUdpReceive() {
    if (leaving_ || std::exchange(udpReceiving_, true)) return;
    asio::co_spawn(
        executor_, [self = shared_from_this()]() { return self->udp_->Receive(); }, asio::detached);
}

// ---- moving between shards ----

bool ClientHandler::HeldHere() const {
    return heldBy_.load(std::memory_order_acquire) == Shards::CurrentIndex();
}

void ClientHandler::RunHeld(std::function<void()> task) {
    const std::size_t here = Shards::CurrentIndex();
    const std::size_t holder = heldBy_.load(std::memory_order_acquire);
    if (holder == here) {
        task();
    } else if (holder == InFlight && here == Shard()) {
        arrivalTasks_.push_back(std::move(task));
    } else {
        // To the holder; one that has meanwhile handed the client on passes it further.
        const std::size_t to = holder == InFlight ? Shard() : holder;
        Shards::Post(to, [self = shared_from_this(), task = std::move(task)]() mutable {
            self->RunHeld(std::move(task));
        });
    }
}

void ClientHandler::PostHeld(std::function<void()> task) {
    Shards::Post(Shard(), [self = shared_from_this(), task = std::move(task)]() mutable {
        self->RunHeld(std::move(task));
    });
}

void ClientHandler::Relocate(std::size_t shard) {
    // A client already on its way elsewhere (its receive task has not handed it over yet) stays on it.
    if (leaving_ || !receiving_ || Shard() != Shards::CurrentIndex() || shard == Shard()) return;
    auto room = Room();
    if (!room || room->Kind != RoomKind::Chat) return;
    const std::size_t from = Shard();
    MoveToShard(shard);
    if (!room->Relist(shared_from_this())) {
        MoveToShard(from);
        return;
    }
    // The receive task wakes and hands the client over.
    std::error_code ignored;
    socket_.cancel(ignored);
    if (readPause_) readPause_->cancel();
}

void ClientHandler::KeepForArrival(std::shared_ptr<const std::string> text) {
    if (arrivalOverflow_) return;
    if (greeted_.load(std::memory_order_acquire)) {
        // Its move is the server's own delay (the shard that holds it may be too busy to hand it on at
        // once): the bytes count in this shard's backlog, as queued ones do, and never toward its bound.
        arrivalCounted_ += text->size();
        Backpressure::Change(Shards::CurrentIndex(), static_cast<std::ptrdiff_t>(text->size()));
    } else {
        // Still in its handshake on another shard: a client that does not take the layout does not take
        // the server's memory either.
        arrivalBytes_ += text->size();
        if (arrivalBytes_ > MaxUnsentBytes) {
            arrivalOverflow_ = true;
            arrivalTexts_.clear();
            return;
        }
    }
    arrivalTexts_.push_back(std::move(text));
}

void ClientHandler::DropKeptForArrival() {
    arrivalTexts_.clear();
    arrivalBytes_ = 0;
    if (arrivalCounted_ != 0) {
        Backpressure::Change(Shards::CurrentIndex(), -static_cast<std::ptrdiff_t>(arrivalCounted_));
        arrivalCounted_ = 0;
    }
}

void ClientHandler::Depart() {
    const std::size_t to = Shard();
    std::error_code error;
    const auto tcpHandle = socket_.release(error);
    if (error) {
        // It cannot be handed over: it leaves from here.
        Stop(StopReason::ConnectionLost);
        return;
    }
    // Its queued bytes count on the shard that writes them.
    SetWriteWaiting(false);
    if (backlogCounted_ != 0) {
        Backpressure::Change(Shards::CurrentIndex(), -static_cast<std::ptrdiff_t>(backlogCounted_));
        backlogCounted_ = 0;
    }
    udp_->Detach();
    readPause_.reset();
    flushDue_ = false;
    heldBy_.store(InFlight, std::memory_order_release);
    Shards::Post(to, [self = shared_from_this(), tcpHandle] { self->Arrive(tcpHandle); });
}

void ClientHandler::Arrive(tcp::socket::native_handle_type tcpHandle) {
    auto self = shared_from_this();
    const std::size_t here = Shards::CurrentIndex();
    heldBy_.store(here, std::memory_order_release);
    executor_ = Shards::Context(here).get_executor();
    std::error_code error;
    socket_ = tcp::socket(executor_);
    socket_.assign(tcpLocal_.protocol(), tcpHandle, error);
    if (error) {
        ::close(tcpHandle);
    } else {
        socket_.non_blocking(true, error);
    }
    udp_->Attach(executor_);
    readPause_ = std::make_shared<asio::steady_timer>(executor_);
    ShardWatch::Add(self);

    std::vector<std::shared_ptr<const std::string>> texts;
    texts.swap(arrivalTexts_);
    DropKeptForArrival();
    if (!texts.empty()) SendMessagesToClient(texts);
    if (error || std::exchange(arrivalOverflow_, false)) {
        queue_.Close();
        CountBacklog();
        Stop(StopReason::ConnectionLost);
    } else {
        Flush();
        if (std::exchange(udpReceiving_, false)) StartUdpReceive();
    }
    std::vector<std::function<void()>> tasks;
    tasks.swap(arrivalTasks_);
    for (auto& task : tasks) task();
    // Last: the receive task starts at once and may hand the client on again before it waits.
    if (!leaving_) {
        asio::co_spawn(
            executor_, [self]() { return self->StartListening(); }, asio::detached);
    }
}

std::shared_ptr<const std::string> ClientHandler::RoomMoveResponseText(
    const std::string& status, const std::vector<MessageOutgoing>& history) {
    RoomMoveResponse response;
    response.Status = status;
    response.MessageHistory = std::make_shared<RoomMoveResponse::History>();
    for (const auto& message : history) response.MessageHistory->push_back(message.ToString());
    return std::make_shared<const std::string>(SerializationHandler::Serialize(response));
}

void ClientHandler::QueueGreeting() {
    std::shared_ptr<const std::string> greeting;
    try {
        // Without a default room there was no join: the look-up shows the warning for the empty name.
        if (!greetingHistory_)
            greetingHistory_ = RoomManager::GetRoomMessageHistory(RoomManager::DefaultRoom, kHistoryLines);
        greeting = RoomMoveResponseText("GOOD", *greetingHistory_);
    } catch (...) {
        Platform::IgnoreFailure("the greeting");
    }
    greetingHistory_.reset();
    queue_.QueueGreeting(std::move(greeting));
    greeted_.store(true, std::memory_order_release);
    Flush();
}

asio::awaitable<void> ClientHandler::StartListening() {
    receiving_ = true;
    while (!leaving_) {
        // A move to another shard ends this task here, between two lines; it goes on there.
        if (Shard() != Shards::CurrentIndex()) {
            receiving_ = false;
            Depart();
            co_return;
        }
        // Lines already read wait in the reader; new ones wait in the socket, so TCP slows the sender.
        if (Backpressure::Saturated()) {
            co_await WaitWhileSaturated();
            continue;
        }
        std::optional<std::string> line = reader_.NextLine();
        if (!line) {
            // A line past the cap counts as a broken read.
            if (readEnded_ || reader_.Overflowed() || !socket_.is_open()) break;
            // An idle client holds no read buffer: wait until bytes are there, then read them into the
            // thread's buffer, which the reader copies from before anything else runs on this thread.
            auto [waitError] = co_await socket_.async_wait(tcp::socket::wait_read, kUseTuple);
            if (Shard() != Shards::CurrentIndex()) continue;
            if (waitError || leaving_) break;
            std::error_code ec;
            const std::size_t n = socket_.read_some(asio::buffer(ReadBuffer()), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                continue;
            } else if (ec == asio::error::eof) {
                reader_.Finish();
                readEnded_ = true;
            } else if (ec) {
                break;
            } else {
                reader_.Feed(std::string_view(ReadBuffer().data(), n));
            }
            continue;
        }
        readSinceWait_ = true;
        if (HandleLine(*line)) {
            receiving_ = false;
            Stop(StopReason::LeaveRequest);
            co_return;
        }
        if (voiceMove_) co_await MoveToVoiceRoom(std::exchange(voiceMove_, nullptr));
    }
    receiving_ = false;
    Stop(StopReason::ConnectionLost);
}

asio::awaitable<void> ClientHandler::WaitWhileSaturated() {
    const std::shared_ptr<asio::steady_timer> pause = readPause_;
    pause->expires_at(Clock::time_point::max());
    Backpressure::Park(Shards::CurrentIndex(), pause, *pause, std::exchange(readSinceWait_, false));
    if (Backpressure::Saturated()) co_await pause->async_wait(kUseTuple);
}

// The line is read once, as a flat object of texts; the records are made from its fields as their own
// readers would make them from the line (a field the record does not have is ignored, a missing one keeps its
// default, and a date-and-time must be an accepted text).
namespace {

std::optional<std::string> TextField(const CustomDict& fields, std::string_view name,
                                     std::optional<std::string> otherwise = std::nullopt) {
    const std::optional<std::string>* value = fields.Find(name);
    return value ? *value : otherwise;
}

IncomingMessage MessageFromFields(const CustomDict& fields) {
    IncomingMessage message;
    message.Type = TextField(fields, "Type", message.Type);
    message.Username = TextField(fields, "Username");
    message.Message = TextField(fields, "Message");
    if (const std::optional<std::string>* sent = fields.Find("Sent")) {
        const std::optional<Json::DateTime> parsed = *sent ? Json::ParseIso(**sent) : std::nullopt;
        if (!parsed) throw std::invalid_argument("the message's Sent is not an accepted date-and-time text");
        message.Sent = *parsed;
    }
    return message;
}

RoomAssignment AssignmentFromFields(const CustomDict& fields) {
    RoomAssignment request;
    request.Type = TextField(fields, "Type", request.Type);
    request.Username = TextField(fields, "Username");
    request.RoomName = TextField(fields, "RoomName");
    return request;
}

}  // namespace

bool ClientHandler::HandleLine(const std::string& line) {
    if (IsBlankLine(line)) return false;
    try {
        auto fields = SerializationHandler::Deserialize<CustomDict>(line);
        if (!fields) return false;
        const std::optional<std::string>* type = fields->Find("Type");
        if (!type || !*type) return false;
        const std::string& kind = **type;
        if (kind == "RoomAssignment") {
            RouteRoomAssignment(AssignmentFromFields(*fields));
        } else if (kind == "IncomingMessage") {
            MessageRouter::RouteMessage(*this, MessageFromFields(*fields));
        } else if (kind == "IncomingMessagePGPClearSigned") {
            const IncomingMessage message = MessageFromFields(*fields);
            std::optional<MessageOutgoing> signed_(std::in_place);
            signed_->Type = "MessageOutgoingPGPSigned";
            signed_->Username = message.Username;
            signed_->Message = message.Message;
            signed_->Sent = message.Sent;
            MessageRouter::RouteMessage(*this, signed_);
        } else if (kind == "IncomingMessageToDisconnect") {
            return true;
        }
    } catch (...) {
        // A line that is no readable record, or a failed move: skipped without output.
        Platform::IgnoreFailure("a client line");
    }
    return false;
}

void ClientHandler::RouteRoomAssignment(const RoomAssignment& request) {
    if (!request.RoomName) return;
    const std::string& target = *request.RoomName;
    // A voice join first starts its sender threads off the shard; the receive task waits for that.
    if (auto room = RoomManager::GetRoomByName(target); room && room->Kind == RoomKind::Voice) {
        voiceMove_ = std::move(room);
        return;
    }
    MoveAndAnswer(target);
}

bool ClientHandler::MoveAndAnswer(const std::string& target) {
    // A full voice room is refused with the protocol's only refusal; the client stays where it was.
    auto history = RoomManager::MoveClientToRoom(shared_from_this(), target, kHistoryLines);
    SendMessageToClient(history ? RoomMoveResponseText("GOOD", *history)
                                : RoomMoveResponseText("BAD_ROOM_NAME", {}));
    return history.has_value();
}

asio::awaitable<void> ClientHandler::MoveToVoiceRoom(std::shared_ptr<Roombase> room) {
    auto self = shared_from_this();
    try {
        if (!room->ReserveSeat(self)) {
            SendMessageToClient(RoomMoveResponseText("BAD_ROOM_NAME", {}));
            co_return;
        }
        // Not relocated while it waits: the move decides where it lives. Members who joined while it was
        // prepared need a round more; past a few, the join starts what is left itself.
        receiving_ = false;
        for (int round = 0; round < 4 && (round == 0 || !room->JoinIsPrepared(self)); ++round) {
            auto prepared = std::make_shared<asio::steady_timer>(executor_, Clock::time_point::max());
            RunOffTheShards([room, self, prepared, executor = executor_] {
                try {
                    room->PrepareJoin(self);
                } catch (...) {
                    Platform::IgnoreFailure("preparing a voice join");
                }
                asio::post(executor, [prepared] { prepared->cancel(); });
            });
            co_await prepared->async_wait(kUseTuple);
            if (leaving_) {
                room->CancelJoin(self);
                co_return;
            }
        }
        receiving_ = true;
        if (!MoveAndAnswer(room->Name)) {
            // The thread that tried is gone too once the client hears of the refusal.
            WaitForOffShardWork();
        }
    } catch (...) {
        receiving_ = !leaving_;
        Platform::IgnoreFailure("a client line");
    }
}

void ClientHandler::LeaveRoom() {
    if (auto room = Room()) room->RemoveClient(shared_from_this());
}

// ---- the leave sequence ----

void ClientHandler::Stop(StopReason reason) {
    if (std::exchange(leaving_, true)) return;
    if (readPause_) readPause_->cancel();  // a receive task waiting for the server to read again ends
    asio::co_spawn(
        executor_, [self = shared_from_this(), reason]() { return self->Leave(reason); }, asio::detached);
}

asio::awaitable<void> ClientHandler::Leave(StopReason reason) {
    auto self = shared_from_this();
    switch (reason) {
        case StopReason::LeaveRequest:
        case StopReason::ConnectionLost: {
            // Relayed while the client is still a member; the client receives its own notice before its
            // connection closes.
            try {
                std::optional<MessageOutgoing> leaving(std::in_place);
                leaving->Type = "MessageOutgoingDisconnect";
                leaving->Username = username_;
                leaving->Message = "";
                leaving->Sent = Json::DateTime::Now();
                // The client's own shard hands the notice to it at once, with what was pending before it.
                relayingOwnNotice_ = true;
                MessageRouter::RouteMessage(*this, leaving);
                relayingOwnNotice_ = false;
            } catch (...) {
                relayingOwnNotice_ = false;
                Platform::IgnoreFailure("the disconnect notice");
            }
            co_await SendMessageAndWait(nullptr, WriteTimeout);
            break;
        }
        case StopReason::Kicked: {
            if (socket_.is_open()) {
                const auto left = std::max(kickDeadline_ - Clock::now(), Clock::duration::zero());
                // Nothing is written after it.
                co_await SendMessageAndWait(std::make_shared<const std::string>("Disconnect"),
                                            std::min(left, KickWriteTimeout), true);
            }
            break;
        }
        case StopReason::HandshakeFailed:
            break;
    }
    try {
        LeaveRoom();
    } catch (...) {
        Platform::IgnoreFailure("leaving the room");
    }
    // Leaving before it moved on: what the shard it was going to kept for it goes, and out of its backlog.
    // Its room no longer lists it there, so nothing more is kept.
    if (const std::size_t to = Shard(); to != Shards::CurrentIndex() && to < Shards::Count()) {
        Shards::Post(to, [self] { self->DropKeptForArrival(); });
    }
    // Unlisted before the close, so that once its peer sees the connection end the client is listed nowhere.
    ConnectionManager::ActiveConnections.Remove(this);
    CloseTcp(reason == StopReason::LeaveRequest || reason == StopReason::ConnectionLost);
    udp_->Close();
    left_ = true;
    for (auto& waiter : leaveWaiters_) waiter.set_value();
    leaveWaiters_.clear();
}

void ClientHandler::Kick() { StartKick(Clock::now() + KickWriteTimeout); }

std::future<void> ClientHandler::StartKick(Clock::time_point writeDeadline) {
    std::promise<void> done;
    std::future<void> future = done.get_future();
    PostHeld([self = shared_from_this(), writeDeadline,
              done = std::make_shared<std::promise<void>>(std::move(done))] {
        if (self->left_) {
            done->set_value();
            return;
        }
        self->leaveWaiters_.push_back(std::move(*done));
        self->kickDeadline_ = writeDeadline;
        self->Stop(StopReason::Kicked);
    });
    return future;
}

void ClientHandler::GiveUpKick() { ConnectionManager::ActiveConnections.Remove(this); }

}  // namespace Program
