// ChatClient: one simulated chat user on a strand of its own (connect, handshake, room move, sends at a fixed
// rate, reading and scoring the relayed messages); IoRunner, the threads that run all clients; group helpers.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/load/frame_splitter.h"

namespace bench {

struct ClientSetup {
    std::string username;  // letters and digits only
    asio::ip::address_v4 source;
    asio::ip::tcp::endpoint server;
    std::string room;           // joined by Move(); empty: the client stays in the default room
    uint32_t slot = 0;          // its place in that room, carried in every stamp it sends
    uint32_t room_members = 0;  // how many senders its per-sender counters cover
    int rcvbuf = 0;             // SO_RCVBUF set before connecting; 0 keeps the system's
    int sndbuf = 0;             // SO_SNDBUF likewise
    double rate = 0;            // messages per second of its own; 0: the step's rate
    // The rooms it moves through in turn, from its first room on, in a step with moves; and its place in
    // the order in which the movers take their turns.
    std::vector<std::string> tour;
    uint32_t move_turn = 0;
};

// One measured step: what a client sends and which arrivals it scores.
struct StepPlan {
    uint32_t id = 0;
    int64_t window_start_ns = 0;  // latency is recorded for messages stamped inside the window
    int64_t window_end_ns = 0;
    bool send = false;
    int64_t first_send_ns = 0;
    int64_t send_end_ns = 0;  // no message is scheduled at or after this time
    int64_t period_ns = 0;
    // Moves to the next room of its tour at first_move_ns and every move_period_ns after, until
    // send_end_ns; 0: no moves.
    int64_t move_period_ns = 0;
    int64_t first_move_ns = 0;
    bool log_arrivals = false;  // keeps every scored arrival (StepCounts::arrivals)
};

struct MoveRecord {
    uint32_t next_seq = 0;    // the first chat line written after the move line: it goes to the new room
    uint32_t tour_index = 0;  // the room moved to
    int64_t written_ns = 0;
    int64_t answered_ns = 0;  // the GOOD answer; 0: none yet
};

struct Arrival {
    uint32_t slot = 0;
    uint32_t seq = 0;
    int64_t sent_ns = 0;
    int64_t at_ns = 0;
};

struct StepCounts {
    uint32_t sent = 0;     // written: the kernel took every byte of the line
    uint32_t planned = 0;  // scheduled before the end of sending; the rest of them never went out
    bool sending = false;
    int64_t max_lag_ns = 0;  // how far behind its schedule a line was written, at worst
    std::vector<uint32_t> received_from;
    uint64_t window_deliveries = 0;  // arrivals inside the window, whenever sent
    std::string room;                // the room at the start of the step
    std::vector<MoveRecord> moves;
    uint32_t moves_refused = 0;
    std::vector<Arrival> arrivals;  // when the plan logs them
};

class ChatClient : public std::enable_shared_from_this<ChatClient> {
public:
    enum class Phase : int { Idle, Connecting, Handshake, Greeted, Moving, Moved, Failed, Closed };

    ChatClient(asio::io_context& io, ClientSetup setup);
    ChatClient(const ChatClient&) = delete;
    ChatClient& operator=(const ChatClient&) = delete;

    const ClientSetup& setup() const { return setup_; }

    // Thread-safe; each posts to the client's strand.
    void Start();   // connect, send the connect request, read until closed
    void Move();    // to setup().room, once greeted
    void Stall();   // stop reading (the bytes pile up in the socket buffers)
    void Resume();  // read again
    void Close();
    template <class F>
    void Post(F&& f) {
        asio::post(strand_, [self = shared_from_this(), f = std::forward<F>(f)]() mutable { f(*self); });
    }

    Phase phase() const { return static_cast<Phase>(phase_.load(std::memory_order_acquire)); }
    int udp_port() const { return udp_port_.load(); }
    std::string error() const;
    int64_t started_ns() const { return started_ns_.load(); }
    int64_t connected_ns() const { return connected_ns_.load(); }
    int64_t greeted_ns() const { return greeted_ns_.load(); }
    uint64_t bytes_read() const { return bytes_read_.load(); }
    bool peer_closed() const { return peer_closed_.load(); }
    bool got_disconnect() const { return got_disconnect_.load(); }

    // Strand only (call through Post).
    void BeginStep(const StepPlan& plan);
    StepCounts Counts() const;
    void EndStep();

private:
    asio::awaitable<void> Run();
    asio::awaitable<void> ReadLoop();
    asio::awaitable<void> WriteLoop();
    asio::awaitable<void> SendLoop(StepPlan plan, uint32_t generation);
    asio::awaitable<void> MoveLoop(StepPlan plan, uint32_t generation);
    void Enqueue(std::string text);
    void OnFrame(std::string_view frame);
    void OnWord(std::string_view word);
    void OnChat(std::string_view frame);
    void SetPhase(Phase phase) { phase_.store(static_cast<int>(phase), std::memory_order_release); }
    void Fail(const std::string& why);

    asio::strand<asio::io_context::executor_type> strand_;
    asio::ip::tcp::socket socket_;
    asio::steady_timer wake_;
    asio::steady_timer written_;  // cancelled whenever the write path has written all it held
    const ClientSetup setup_;

    std::atomic<int> phase_{static_cast<int>(Phase::Idle)};
    std::atomic<int> udp_port_{0};
    std::atomic<int64_t> started_ns_{0};
    std::atomic<int64_t> connected_ns_{0};
    std::atomic<int64_t> greeted_ns_{0};
    std::atomic<uint64_t> bytes_read_{0};
    std::atomic<bool> peer_closed_{false};
    std::atomic<bool> got_disconnect_{false};
    mutable std::mutex error_mutex_;
    std::string error_;

    // Strand only.
    FrameSplitter splitter_;
    std::vector<char> buffer_;
    std::deque<std::string> out_;
    bool writing_ = false;
    bool write_failed_ = false;
    bool closing_ = false;
    bool stalled_ = false;
    StepPlan plan_;
    uint32_t active_step_ = 0;
    uint32_t send_generation_ = 0;
    StepCounts counts_;
    std::string room_;                     // where the server has it, or will once it has read the last move
    size_t tour_at_ = 0;                   // moves made so far, over all steps
    uint32_t next_seq_ = 0;                // of the step's next chat line
    std::deque<size_t> moves_unanswered_;  // into counts_.moves
};

using ClientList = std::vector<std::shared_ptr<ChatClient>>;

// The threads that run every client's strand; stops and joins them on destruction.
class IoRunner {
public:
    explicit IoRunner(int threads);
    ~IoRunner();
    IoRunner(const IoRunner&) = delete;
    IoRunner& operator=(const IoRunner&) = delete;
    asio::io_context& io() { return io_; }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

// Runs fn(client, index) on every client's strand and returns once all have run. A strand that does not
// answer within a minute is an internal fault: the tool ends.
void ForEachOnStrand(const ClientList& clients, std::function<void(ChatClient&, size_t)> fn);

struct Progress {
    size_t reached = 0;
    size_t failed = 0;  // includes those given up at the deadline
    std::string first_error;
    double seconds = 0;
};
// Starts the clients, at most `parallel` unfinished handshakes at a time, and waits until each is greeted or
// has failed; those still pending at the deadline are closed and count as failed.
Progress ConnectAll(const ClientList& clients, int parallel, double timeout_s);
// The same for the room moves (setup().room) of greeted clients.
Progress MoveAll(const ClientList& clients, int parallel, double timeout_s);
void CloseAll(const ClientList& clients);

}  // namespace bench
