// ChatClient: one simulated chat user on a strand of its own (connect, handshake, room move, sends at a fixed
// rate, reading and scoring the relayed messages); IoRunner, the threads that run all clients; group helpers.
#include "bench/load/chat_client.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>

#include "bench/load/stats.h"

namespace bench {
namespace {

using asio::ip::tcp;
constexpr size_t kReadBuffer = 16 * 1024;
// Any valid time will do: the server relays the client's own "Sent" and the stamp carries the real one.
constexpr std::string_view kSent = "2024-01-01T00:00:00Z";

// With this token a failed operation ends its co_await normally and puts the error in ec, so
// callers test ec after each await. A successful operation clears ec again.
auto Checked(std::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// The name is pasted in without JSON escaping, which holds because ClientSetup asks for letters
// and digits only.
std::string ConnectLine(const std::string& username) {
    return "{\"Username\":\"" + username + "\",\"RequestMade\":\"" + std::string(kSent) + "\"}\n";
}

std::string MoveLine(const std::string& username, const std::string& room) {
    return "{\"Type\":\"RoomAssignment\",\"Username\":\"" + username + "\",\"RoomName\":\"" + room + "\"}\n";
}

// The stamp travels inside the message text: OnChat of whichever client receives the relayed line
// parses it back to learn step, slot, sequence number and send time.
std::string ChatLine(const std::string& username, const BenchStamp& stamp) {
    return "{\"Type\":\"IncomingMessage\",\"Username\":\"" + username + "\",\"Message\":\"" +
           FormatBenchText(stamp) + "\",\"Sent\":\"" + std::string(kSent) + "\"}\n";
}

// A client may have moved on between two polls, so the later phases count as greeted too. For the
// target Moved only that exact phase counts.
bool IsReached(ChatClient::Phase phase, ChatClient::Phase target) {
    using P = ChatClient::Phase;
    if (target == P::Greeted) return phase == P::Greeted || phase == P::Moving || phase == P::Moved;
    return phase == target;
}

bool IsFailed(ChatClient::Phase phase) {
    return phase == ChatClient::Phase::Failed || phase == ChatClient::Phase::Closed;
}

// Drives `begin` over the clients with at most `parallel` unfinished at a time until each has reached
// `target` or failed.
Progress DriveAll(const ClientList& clients, int parallel, double timeout_s, ChatClient::Phase target,
                  const std::function<void(ChatClient&)>& begin) {
    // Clients are begun in list order, so the first `next` entries are those under way. Each round
    // recounts them from their current phases instead of keeping totals, so a client that was
    // greeted and then lost its connection changes from reached to failed.
    Progress progress;
    const int64_t start = NowNs();
    const int64_t deadline = start + static_cast<int64_t>(timeout_s * 1e9);
    size_t next = 0;
    for (;;) {
        size_t reached = 0, failed = 0;
        for (size_t i = 0; i < next; ++i) {
            auto phase = clients[i]->phase();
            if (IsReached(phase, target)) {
                ++reached;
            } else if (IsFailed(phase)) {
                ++failed;
                if (progress.first_error.empty()) progress.first_error = clients[i]->error();
            }
        }
        // begin() only posts to the strand, so a client just begun may still show its old phase.
        // It is neither reached nor failed then and holds one of the parallel places. With 50
        // begun, 30 reached and 2 failed, 18 are in flight, and a limit of 20 lets two more start.
        size_t in_flight = next - reached - failed;
        while (next < clients.size() && in_flight < static_cast<size_t>(parallel)) {
            begin(*clients[next++]);
            ++in_flight;
        }
        progress.reached = reached;
        progress.failed = failed;
        // Tested before the deadline, so a group that finishes in the last round is not reported
        // as timed out. An empty list ends here in the first round.
        if (reached + failed == clients.size()) break;
        if (NowNs() > deadline) {
            for (const auto& client : clients) {
                auto phase = client->phase();
                if (!IsReached(phase, target) && !IsFailed(phase)) client->Close();
            }
            // Taken from the whole list, because clients that were not even begun have to count as
            // failed too. With 100 clients, 70 reached and 10 not begun, this gives 30.
            progress.failed = clients.size() - reached;
            if (progress.first_error.empty()) progress.first_error = "timed out";
            break;
        }
        SleepForSeconds(0.002);
    }
    progress.seconds = static_cast<double>(NowNs() - start) / 1e9;
    return progress;
}

}  // namespace

// Members are initialised in the order of their declaration: the strand comes before the socket
// and timers bound to it, and room_ copies from setup_ because the parameter has been moved from
// by then.
ChatClient::ChatClient(asio::io_context& io, ClientSetup setup)
    : strand_(asio::make_strand(io)),
      socket_(strand_),
      wake_(strand_),
      written_(strand_),
      setup_(std::move(setup)),
      room_(setup_.room) {}

// Called from threads outside the strand, hence the mutex around a string that Fail may be
// writing.
std::string ChatClient::error() const {
    std::lock_guard lock(error_mutex_);
    return error_;
}

void ChatClient::Fail(const std::string& why) {
    {
        std::lock_guard lock(error_mutex_);
        // The first reason is kept, since later failures are often just consequences of it.
        if (error_.empty()) error_ = setup_.username + ": " + why;
    }
    // The phase is stored after the error text. DriveAll reads the phase first and then error(),
    // so a client seen as Failed through this path already has its reason.
    SetPhase(Phase::Failed);
}

void ChatClient::Start() {
    Post([](ChatClient& self) {
        // Only an idle client connects. The phase changes here on the strand, before the coroutine
        // is spawned, so a second Start() posted right behind finds Connecting and does nothing.
        if (self.phase() != Phase::Idle) return;
        self.SetPhase(Phase::Connecting);
        asio::co_spawn(self.strand_, self.Run(), asio::detached);
    });
}

void ChatClient::Move() {
    Post([](ChatClient& self) {
        // Anything but a greeted client is left alone. MoveAll can therefore be run over a list
        // that contains failed clients: their phase stays Failed and is counted as such.
        if (self.phase() != Phase::Greeted || self.closing_) return;
        self.SetPhase(Phase::Moving);
        self.Enqueue(MoveLine(self.setup_.username, self.setup_.room));
    });
}

void ChatClient::Stall() {
    // A read already pending is not cancelled; its bytes are still processed, and ReadLoop sees
    // the flag before it starts the next one.
    Post([](ChatClient& self) { self.stalled_ = true; });
}

void ChatClient::Resume() {
    Post([](ChatClient& self) {
        self.stalled_ = false;
        // Wakes ReadLoop if it is parked on the timer. If it is still inside a read, the cancel
        // hits nothing and the cleared flag alone is enough.
        self.wake_.cancel();
    });
}

void ChatClient::Close() {
    Post([](ChatClient& self) {
        // The flag goes up before the socket is closed, so the coroutines resumed by the aborted
        // operations already see it and stop. A send or move loop asleep until its next due time
        // is not woken; it notices the flag when its timer fires.
        self.closing_ = true;
        std::error_code ignored;
        self.socket_.close(ignored);
        self.wake_.cancel();
    });
}

asio::awaitable<void> ChatClient::Run() {
    // The coroutine is spawned detached, so this reference keeps the client alive until it ends.
    // ReadLoop needs none of its own because Run awaits it.
    auto keep = shared_from_this();
    std::error_code ec;
    started_ns_ = NowNs();
    socket_.open(tcp::v4(), ec);
    if (!ec) {
        // Lets the kernel pick the source port per destination, so several source addresses multiply the
        // ports available.
        int one = 1;
        ::setsockopt(socket_.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        socket_.bind(tcp::endpoint(setup_.source, 0), ec);
    }
    if (!ec && setup_.rcvbuf > 0)
        socket_.set_option(asio::socket_base::receive_buffer_size(setup_.rcvbuf), ec);
    if (!ec && setup_.sndbuf > 0) socket_.set_option(asio::socket_base::send_buffer_size(setup_.sndbuf), ec);
    // Both buffer sizes are set before this point because TCP settles its window scaling during
    // the connection handshake. closing_ is tested again after the await, since Close() may have
    // run meanwhile.
    if (!ec && !closing_) co_await socket_.async_connect(setup_.server, Checked(ec));
    if (ec || closing_) {
        Fail(closing_ ? "closed while connecting" : "connect: " + ec.message());
        co_return;
    }
    connected_ns_ = NowNs();
    socket_.set_option(tcp::no_delay(true), ec);
    SetPhase(Phase::Handshake);
    buffer_.resize(kReadBuffer);
    // The phase is already Handshake when the request goes out, so the first good answer is taken
    // as the greeting in OnFrame.
    Enqueue(ConnectLine(setup_.username));
    co_await ReadLoop();
}

asio::awaitable<void> ChatClient::ReadLoop() {
    std::error_code ec;
    while (!closing_) {
        if (stalled_) {
            // Parks the loop with no end time until Resume() or Close() cancels the wait. The
            // cancelled wait leaves an error in ec, which is ignored: the loop looks at its flags
            // again, and the next read overwrites ec.
            wake_.expires_at(asio::steady_timer::time_point::max());
            co_await wake_.async_wait(Checked(ec));
            continue;
        }
        size_t n = co_await socket_.async_read_some(asio::buffer(buffer_), Checked(ec));
        if (ec) {
            // Closing our own socket ends the read with operation_aborted; any other error, end of
            // stream included, is taken as the peer ending the connection.
            if (ec != asio::error::operation_aborted) peer_closed_ = true;
            break;
        }
        bytes_read_ += n;
        splitter_.Feed(
            std::string_view(buffer_.data(), n), [this](std::string_view frame) { OnFrame(frame); },
            [this](std::string_view word) { OnWord(word); });
    }
    splitter_.Finish([this](std::string_view word) { OnWord(word); });
    // A connection that ends before the greeting is a failure with a reason, a later end is merely
    // Closed, and a failure recorded earlier, such as Banned, keeps its phase.
    auto phase = this->phase();
    if (phase == Phase::Connecting || phase == Phase::Handshake) {
        Fail(closing_ ? "closed before the greeting" : "server closed the connection before the greeting");
    } else if (phase != Phase::Failed) {
        SetPhase(Phase::Closed);
    }
    std::error_code ignored;
    socket_.close(ignored);
}

void ChatClient::Enqueue(std::string text) {
    out_.push_back(std::move(text));
    if (!writing_) {
        // Set before the coroutine is spawned, so further lines queued before it first runs join
        // the queue instead of starting a second writer. Two overlapping async_write calls on one
        // socket could interleave their bytes.
        writing_ = true;
        asio::co_spawn(strand_, WriteLoop(), asio::detached);
    }
}

asio::awaitable<void> ChatClient::WriteLoop() {
    auto keep = shared_from_this();
    std::vector<std::string> batch;
    std::vector<asio::const_buffer> buffers;
    std::error_code ec;
    while (!out_.empty() && !closing_) {
        batch.clear();
        buffers.clear();
        while (!out_.empty() && batch.size() < 256) {
            // The strings move into the batch, which owns their bytes during the write, while new
            // lines may be added to out_. With 300 lines queued, the first write takes 256 and the
            // next the remaining 44.
            batch.push_back(std::move(out_.front()));
            out_.pop_front();
        }
        // Built only once the batch is complete: growing the vector moves its strings, and a short
        // string keeps its characters inside the object, so earlier buffers would point to the old
        // place.
        for (const auto& text : batch) buffers.push_back(asio::buffer(text));
        co_await asio::async_write(socket_, buffers, Checked(ec));
        if (ec) {
            out_.clear();
            // Stays set for the rest of the client's life and ends the send and move loops.
            write_failed_ = true;
            break;
        }
    }
    writing_ = false;
    // Comes after writing_ is cleared, because SendLoop tests that flag again when the cancelled
    // wait wakes it.
    written_.cancel();
}

void ChatClient::BeginStep(const StepPlan& plan) {
    plan_ = plan;
    active_step_ = plan.id;
    // Everything counted belongs to one step, so the counters, the sequence number and the open
    // moves start afresh together. Indexes left in moves_unanswered_ would point into the list of
    // moves just emptied.
    counts_ = StepCounts{};
    counts_.received_from.assign(setup_.room_members, 0);
    counts_.room = room_;
    next_seq_ = 0;
    moves_unanswered_.clear();
    // Retires the loops of an earlier step: they compare the generation they were given with this
    // one after each wait.
    ++send_generation_;
    if (plan.send && !closing_ && plan.period_ns > 0) {
        // Set here rather than in the coroutine, so that Counts() called before SendLoop first
        // runs does not take the sender for finished.
        counts_.sending = true;
        asio::co_spawn(strand_, SendLoop(plan, send_generation_), asio::detached);
    }
    if (plan.move_period_ns > 0 && !setup_.tour.empty() && !closing_)
        asio::co_spawn(strand_, MoveLoop(plan, send_generation_), asio::detached);
}

StepCounts ChatClient::Counts() const { return counts_; }

// Arrivals are ignored from here on, and loops still waiting end at their next check of the
// generation.
void ChatClient::EndStep() {
    active_step_ = 0;
    ++send_generation_;
    counts_.sending = false;
}

// A line counts as sent once the kernel has taken all of it. While the server reads more slowly, TCP holds
// the writes back and the sender falls behind its schedule: the lines due meanwhile go out together as soon
// as the socket takes them, and those still due when sending ends are unsent, not lost.
asio::awaitable<void> ChatClient::SendLoop(StepPlan plan, uint32_t generation) {
    auto keep = shared_from_this();
    asio::steady_timer timer(strand_);
    std::error_code ec;
    BenchStamp stamp{plan.id, setup_.slot, 0, 0};
    if (plan.first_send_ns < plan.send_end_ns) {
        // Rounded up, since a line is due at the start itself. With 10 ms to send in and a period
        // of 3 ms, (10 + 3 - 1) / 3 gives 4: the lines due at 0, 3, 6 and 9 ms.
        counts_.planned = static_cast<uint32_t>((plan.send_end_ns - plan.first_send_ns + plan.period_ns - 1) /
                                                plan.period_ns);
    }
    constexpr int kMostPerWrite = 64;
    int64_t next = plan.first_send_ns;
    while (next < plan.send_end_ns) {
        timer.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(next)));
        co_await timer.async_wait(Checked(ec));
        if (generation != send_generation_ || closing_) break;
        // Stamped when written, not when planned: the wait for the socket is the sender's delay, while the
        // time its bytes spend in the kernel's buffers counts as latency.
        const int64_t now = NowNs();
        if (now >= plan.send_end_ns) break;  // what is still due is unsent
        std::string lines;
        uint32_t count = 0;
        // Takes all lines that have fallen due, up to the limit. With a period of 10 ms, next at
        // 10 ms and a wake-up at 35 ms, the lines for 10, 20 and 30 ms go out together with one
        // stamp time, and the lag is 25 ms. When the limit cuts the batch short, the next timer
        // has already expired and the loop carries on.
        for (; next <= now && next < plan.send_end_ns && count < kMostPerWrite; next += plan.period_ns) {
            stamp.sent_ns = now;
            counts_.max_lag_ns = std::max(counts_.max_lag_ns, now - next);
            lines += ChatLine(setup_.username, stamp);
            ++stamp.seq;
            ++count;
        }
        // Published together with the Enqueue, with no suspension in between, so a move queued
        // afterwards records exactly the first number that follows it in the write queue.
        next_seq_ = stamp.seq;
        Enqueue(std::move(lines));
        // Waits for the whole queue, including a move line queued meanwhile. The loop tests
        // writing_ again because the timer can be cancelled while a new writer is already running.
        while (writing_ && !closing_) {
            written_.expires_at(asio::steady_timer::time_point::max());
            co_await written_.async_wait(Checked(ec));
        }
        // Leaves before the batch is counted, so lines caught in a failed write show up as unsent.
        if (write_failed_ || closing_) break;
        counts_.sent += count;
        if (generation != send_generation_) break;
    }
    // A loop that outlived its step must not clear the flag of the step that followed.
    if (generation == send_generation_) counts_.sending = false;
}

// The move line joins the chat lines in the one write queue, so the server reads every line before it in
// the old room and every line after it in the new one.
asio::awaitable<void> ChatClient::MoveLoop(StepPlan plan, uint32_t generation) {
    auto keep = shared_from_this();
    asio::steady_timer timer(strand_);
    std::error_code ec;
    for (int64_t next = plan.first_move_ns; next < plan.send_end_ns; next += plan.move_period_ns) {
        timer.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(next)));
        co_await timer.async_wait(Checked(ec));
        if (generation != send_generation_ || closing_ || write_failed_) break;
        const int64_t now = NowNs();
        if (now >= plan.send_end_ns) break;
        // The position runs on over all steps, so a later step continues the tour where the last
        // one stopped. A tour of three rooms gives the indexes 0, 1, 2, 0 and so on.
        const auto index = static_cast<uint32_t>(tour_at_++ % setup_.tour.size());
        room_ = setup_.tour[index];
        // The index of the record appended next. An index stays valid when the vector grows, which
        // a pointer would not.
        moves_unanswered_.push_back(counts_.moves.size());
        counts_.moves.push_back({next_seq_, index, now, 0});
        Enqueue(MoveLine(setup_.username, room_));
    }
}

void ChatClient::OnFrame(std::string_view frame) {
    switch (Classify(frame)) {
        case FrameKind::Chat:
            OnChat(frame);
            break;
        case FrameKind::Layout:
            if (auto port = LayoutUdpPort(frame)) udp_port_ = *port;
            break;
        case FrameKind::MoveGood:
            // Answers carry no number, so they are matched to the step's moves in the order
            // written, oldest first. With no such move open, the phase tells whether the answer is
            // the greeting or the reply to Move().
            if (!moves_unanswered_.empty()) {
                counts_.moves[moves_unanswered_.front()].answered_ns = NowNs();
                moves_unanswered_.pop_front();
            } else if (phase() == Phase::Handshake) {
                greeted_ns_ = NowNs();
                SetPhase(Phase::Greeted);
            } else if (phase() == Phase::Moving) {
                SetPhase(Phase::Moved);
            }
            break;
        case FrameKind::MoveBad:
            if (!moves_unanswered_.empty()) {
                // The record keeps an answer time of 0; RunStep subtracts the refused moves when
                // it counts the unanswered ones.
                ++counts_.moves_refused;
                moves_unanswered_.pop_front();
            } else if (phase() == Phase::Moving) {
                Fail("room \"" + setup_.room + "\" refused (BAD_ROOM_NAME)");
            }
            break;
        case FrameKind::Other:
            break;
    }
}

void ChatClient::OnWord(std::string_view word) {
    if (word == "Disconnect") got_disconnect_ = true;
    if (word == "Banned") Fail("refused with Banned");
}

void ChatClient::OnChat(std::string_view frame) {
    // Step id 0 means that no step is running. Lines of an earlier step that arrive late carry
    // another id and are dropped below.
    if (active_step_ == 0) return;
    auto stamp = ParseBenchStamp(frame);
    if (!stamp || stamp->step != active_step_) return;
    // Counts arrivals of the whole step, warm-up and drain included, because they are compared
    // with everything the sender wrote.
    if (stamp->slot < counts_.received_from.size()) ++counts_.received_from[stamp->slot];
    int64_t now = NowNs();
    if (plan_.log_arrivals) counts_.arrivals.push_back({stamp->slot, stamp->seq, stamp->sent_ns, now});
    // Latency goes by the send time, deliveries below by the arrival time. A line stamped 1 ms
    // before the window ends and received 3 ms later gives a latency sample but no window
    // delivery.
    if (stamp->sent_ns >= plan_.window_start_ns && stamp->sent_ns < plan_.window_end_ns) {
        SampleSinks::Add(now - stamp->sent_ns);
    }
    if (now >= plan_.window_start_ns && now < plan_.window_end_ns) ++counts_.window_deliveries;
}

// The work guard keeps run() from returning while no client has anything pending. A handler that
// throws makes run() throw in that thread; the loop reports it and enters run() again, so the
// other clients go on.
IoRunner::IoRunner(int threads) : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) {
        threads_.emplace_back([this] {
            for (;;) {
                try {
                    io_.run();
                    return;
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "bench_load: client handler failed: %s\n", e.what());
                }
            }
        });
    }
}

IoRunner::~IoRunner() {
    guard_.reset();
    // stop() makes run() return without waiting for pending operations. The joins must follow
    // before the members go, as destroying a joinable std::thread terminates the program.
    io_.stop();
    for (auto& thread : threads_) thread.join();
}

void ForEachOnStrand(const ClientList& clients, std::function<void(ChatClient&, size_t)> fn) {
    struct Latch {
        std::mutex mutex;
        std::condition_variable done;
        size_t left = 0;
        std::function<void(ChatClient&, size_t)> fn;
    };
    // Shared with the posted handlers, so it lives until the last of them is done with it.
    auto latch = std::make_shared<Latch>();
    latch->left = clients.size();
    latch->fn = std::move(fn);
    for (size_t i = 0; i < clients.size(); ++i) {
        clients[i]->Post([latch, i](ChatClient& client) {
            // Runs outside the mutex, so fn is called for different clients at the same time and
            // must touch only what belongs to its own index. The decrement under the mutex makes
            // its writes visible to the waiting caller.
            latch->fn(client, i);
            std::lock_guard lock(latch->mutex);
            if (--latch->left == 0) latch->done.notify_all();
        });
    }
    // Blocks the calling thread, so this is not for use on an io thread that the strands need. An
    // empty list returns at once because the count starts at zero.
    std::unique_lock lock(latch->mutex);
    if (!latch->done.wait_for(lock, std::chrono::minutes(1), [&] { return latch->left == 0; })) {
        // The callers' results would be written after they are gone; nothing sound is left to do.
        std::fprintf(stderr, "bench_load: client strands stopped answering\n");
        std::_Exit(3);
    }
}

Progress ConnectAll(const ClientList& clients, int parallel, double timeout_s) {
    return DriveAll(clients, parallel, timeout_s, ChatClient::Phase::Greeted,
                    [](ChatClient& client) { client.Start(); });
}

Progress MoveAll(const ClientList& clients, int parallel, double timeout_s) {
    return DriveAll(clients, parallel, timeout_s, ChatClient::Phase::Moved,
                    [](ChatClient& client) { client.Move(); });
}

// Only posts the requests; the connections may still be open when this returns.
void CloseAll(const ClientList& clients) {
    for (const auto& client : clients) client->Close();
}

}  // namespace bench
