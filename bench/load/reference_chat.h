// The TCP fan-out reference: ReferenceChatServer, a plain one-thread epoll chat server inside bench_load that
// speaks just enough of the server's protocol for the fan-out, stalled-reader, many-rooms and mixed
// scenarios, and the run that repeats those scenarios against it and prints server/reference ratios.
#pragma once

#include <sys/uio.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/load/chat_scenarios.h"
#include "bench/load/options.h"
#include "bench/load/run_context.h"
#include "bench/load/stats.h"
#include "bench/load/voice_relay.h"

namespace bench {

// Cuts a client's byte stream into lines at '\n' (a '\r' before it is dropped). Lines handed to the callback
// are valid only during the call. Not thread-safe.
class LineSplitter {
public:
    template <class OnLine>
    void Feed(std::string_view bytes, OnLine&& on_line);

private:
    std::string pending_;  // the start of a line that has not ended yet
};

// What the reference does with a line after the connect line.
enum class RequestKind { Chat, Move, Other };
RequestKind ClassifyRequest(std::string_view line);
// The "RoomName" of a RoomAssignment line (room names need no escapes).
std::optional<std::string_view> RequestedRoom(std::string_view line);
// An IncomingMessage line relayed as the server relays it: the same members as a MessageOutgoing, no
// delimiter.
std::string RelayedText(std::string_view line);

// Listens on 127.0.0.1 (a free port). The connect line is answered with the room layout of the bench
// configuration and a greeting, and puts the client in the lobby; a RoomAssignment is answered and moves it;
// every IncomingMessage goes to each member of the sender's room, the sender included. Per turn of the event
// loop the lines relayed to a room are gathered into one writev per member; what a member's socket does not
// take waits in its queue, and a member whose queue passes kMaxQueued is closed.
class ReferenceChatServer {
public:
    static constexpr size_t kMaxQueued = 32 << 20;

    explicit ReferenceChatServer(const Options& options);  // throws std::runtime_error
    ~ReferenceChatServer();
    ReferenceChatServer(const ReferenceChatServer&) = delete;
    ReferenceChatServer& operator=(const ReferenceChatServer&) = delete;

    int Port() const { return port_; }
    void Start();
    void Stop();  // joins the thread and closes every connection
    // The CPU time of its thread and its descriptors (listener and epoll included); no memory figures, since
    // it shares the generator's process.
    ProcSample Sample() const;

private:
    struct Client {
        Fd fd;
        LineSplitter lines;
        bool greeted = false;
        bool dead = false;
        bool want_out = false;  // registered for EPOLLOUT
        int room = -1;
        size_t slot = 0;  // its place in the room's member list
        std::string queued;
        size_t queued_sent = 0;
    };
    struct Room {
        std::vector<Client*> members;
        std::vector<std::string> batch;  // relayed in this turn of the loop
    };

    void Loop();
    void Accept();
    void Read(Client& client);
    void OnLine(Client& client, std::string_view line);
    void Join(Client& client, int room);
    void Leave(Client& client);
    void Send(Client& client, const iovec* parts, size_t count);
    void Flush(Client& client);
    void Kill(Client& client);
    void WatchOut(Client& client, bool on);
    void FanOut();
    void Reap();

    std::string layout_;
    std::unordered_map<std::string, int> room_index_;
    std::vector<Room> rooms_;
    std::vector<int> touched_;  // rooms with a batch
    std::unordered_map<Client*, std::unique_ptr<Client>> clients_;
    std::vector<Client*> dead_;
    std::vector<char> buffer_;
    Fd listener_;
    Fd epoll_;
    int port_ = 0;
    std::string cpus_;  // as taskset -c takes them; empty: any

    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
    clockid_t clock_{};
    std::atomic<bool> running_{false};
    double cpu_s_ = 0;  // when stopped
};

// Repeats the scenarios of options.reference (those also in options.scenarios) against a ReferenceChatServer
// and prints, per scenario and rate, CPU per delivery and p99 of both and their ratios.
void RunChatReference(RunContext& ctx, const std::vector<StepResult>& fanout,
                      const std::optional<StepResult>& rooms, const std::optional<StepResult>& mixed);

template <class OnLine>
void LineSplitter::Feed(std::string_view bytes, OnLine&& on_line) {
    auto hand_out = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        on_line(line);
    };
    while (!bytes.empty()) {
        size_t end = bytes.find('\n');
        if (end == std::string_view::npos) {
            pending_.append(bytes);
            return;
        }
        if (pending_.empty()) {
            hand_out(bytes.substr(0, end));
        } else {
            pending_.append(bytes.substr(0, end));
            hand_out(pending_);
            pending_.clear();
        }
        bytes.remove_prefix(end + 1);
    }
}

}  // namespace bench
