// The TCP fan-out reference: ReferenceChatServer, a plain one-thread epoll chat server inside bench_load that
// speaks just enough of the server's protocol for the fan-out, stalled-reader, many-rooms and mixed
// scenarios, and the run that repeats those scenarios against it and prints server/reference ratios.
#include "bench/load/reference_chat.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace bench {
namespace {

// These prefixes are compared byte for byte, so "Type" must be the first member of a line and be
// followed by a comma. The two chat prefixes both stop right after that comma, which lets
// RelayedText exchange one for the other and keep the rest of the line.
constexpr std::string_view kChatPrefix = "{\"Type\":\"IncomingMessage\",";
constexpr std::string_view kRelayPrefix = "{\"Type\":\"MessageOutgoing\",";
constexpr std::string_view kMovePrefix = "{\"Type\":\"RoomAssignment\",";
constexpr std::string_view kGood = R"({"Type":"RoomMoveResponse","Status":"GOOD","MessageHistory":[]})";
constexpr std::string_view kBad =
    R"({"Type":"RoomMoveResponse","Status":"BAD_ROOM_NAME","MessageHistory":[]})";
constexpr size_t kReadBuffer = 64 * 1024;
constexpr int kLobby = 0;  // the first room of the configuration is the default room

// Reads errno at the moment it is called, so call it straight after the system call that failed.
std::runtime_error SystemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// The layout the server sends, from the same room list as the generated config.json; no UDP socket.
std::string LayoutText(const Options& options) {
    // Names and descriptions go in as they are, without JSON escaping, so they must not contain
    // quotes or backslashes.
    auto entry = [](const RoomEntry& room) {
        return "{\"name\":\"" + room.name + "\",\"description\":\"" + room.description + "\"}";
    };
    std::string text = std::string("{\"name\":\"") + kServerName + "\",\"description\":\"" +
                       kServerDescription + "\",\"rooms\":[";
    auto rooms = TextRooms(options);
    for (size_t i = 0; i < rooms.size(); ++i) text += (i > 0 ? "," : "") + entry(rooms[i]);
    text += "],\"voicerooms\":[" + entry(VoiceRoom(options)) + "],\"udpport\":\"0\"}";
    return text;
}

// iov_base is not const, hence the cast; writev only reads through it. The text must outlive the
// iovec, which holds just a pointer and a length.
iovec Part(std::string_view text) { return {const_cast<char*>(text.data()), text.size()}; }

// No conversion is needed: one CPU second per million deliveries is one microsecond per delivery,
// so 3.5 s per million is printed as 3.5 us.
std::string Us(double seconds_per_million) { return Fixed(seconds_per_million, 2); }

// A zero or negative figure on either side gives "n/a", which also rules out a division by zero.
// With 3 against 2 the result is 1.5x.
std::string Ratio(double ours, double reference) {
    return reference > 0 && ours > 0 ? Fixed(ours / reference, 2) + "x" : "n/a";
}

}  // namespace

RequestKind ClassifyRequest(std::string_view line) {
    // The generator writes members in declaration order, like the server.
    if (line.starts_with(kChatPrefix)) return RequestKind::Chat;
    if (line.starts_with(kMovePrefix)) return RequestKind::Move;
    return RequestKind::Other;
}

// The result points into the line and lives no longer than it. A missing key or closing quote
// gives nullopt, while "RoomName":"" gives an empty view, which is then looked up like any other
// name.
std::optional<std::string_view> RequestedRoom(std::string_view line) {
    static constexpr std::string_view kKey = "\"RoomName\":\"";
    size_t start = line.find(kKey);
    if (start == std::string_view::npos) return std::nullopt;
    start += kKey.size();
    size_t end = line.find('"', start);
    if (end == std::string_view::npos) return std::nullopt;
    return line.substr(start, end - start);
}

// Call it only on a line classified as Chat, since the prefix length is cut off without a check.
// {"Type":"IncomingMessage","X":1} becomes {"Type":"MessageOutgoing","X":1}.
std::string RelayedText(std::string_view line) {
    std::string text(kRelayPrefix);
    text.append(line.substr(kChatPrefix.size()));
    return text;
}

ReferenceChatServer::ReferenceChatServer(const Options& options)
    : layout_(LayoutText(options)),
      buffer_(kReadBuffer),
      listener_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      cpus_(options.reference_cpus) {
    auto rooms = TextRooms(options);
    // The position in TextRooms is the room's number everywhere in this class: room_index_ gives
    // it, rooms_ is indexed by it, and kLobby relies on the lobby being number 0.
    for (size_t i = 0; i < rooms.size(); ++i) room_index_.emplace(rooms[i].name, static_cast<int>(i));
    rooms_.resize(rooms.size());
    if (listener_.get() < 0 || epoll_.get() < 0) throw SystemError("reference socket");
    int one = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0 here, so the kernel picks a free one at bind; getsockname below is what
    // finds out which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 4096) != 0) {
        throw SystemError("reference listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    epoll_event event{};
    event.events = EPOLLIN;
    // A null pointer marks the listener's events in Loop; every other registration carries the
    // address of its Client.
    event.data.ptr = nullptr;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listener_.get(), &event) != 0)
        throw SystemError("epoll_ctl");
}

ReferenceChatServer::~ReferenceChatServer() { Stop(); }

namespace {

// "0-3,6" as a CPU set; throws on a list it cannot read.
cpu_set_t CpuSet(const std::string& list) {
    cpu_set_t set;
    CPU_ZERO(&set);
    size_t at = 0;
    // For "0-3,6" the first pass takes "0-3" and sets CPUs 0 to 3, the second takes "6", and then
    // at is 6, past the length of 5, which ends the loop. A reversed range such as "3-1" sets
    // nothing, and numbers from CPU_SETSIZE up are ignored.
    while (at < list.size()) {
        size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        const std::string item = list.substr(at, end - at);
        const size_t dash = item.find('-');
        const int first = std::stoi(item.substr(0, dash));
        const int last = dash == std::string::npos ? first : std::stoi(item.substr(dash + 1));
        for (int cpu = first; cpu <= last && cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &set);
        at = end + 1;
    }
    return set;
}

}  // namespace

void ReferenceChatServer::Start() {
    stop_ = false;
    thread_ = std::thread([this] { Loop(); });
    // The affinity is set from outside on the thread that already runs. A refusal by the system
    // only prints a warning and the run goes on unpinned, whereas an unreadable list throws out of
    // Start.
    if (!cpus_.empty()) {
        const cpu_set_t set = CpuSet(cpus_);
        if (pthread_setaffinity_np(thread_.native_handle(), sizeof set, &set) != 0)
            std::fprintf(stderr, "bench_load: the reference cannot be pinned to CPUs %s\n", cpus_.c_str());
    }
    // The clock must be known before running_ turns true, because Sample reads clock_ as soon as
    // it sees that flag.
    pthread_getcpuclockid(thread_.native_handle(), &clock_);
    running_ = true;
}

void ReferenceChatServer::Stop() {
    stop_ = true;
    // The join comes before the clients are cleared, because the loop thread uses them without a
    // lock. It also makes the final cpu_s_ visible to the caller.
    if (thread_.joinable()) thread_.join();
    running_ = false;
    clients_.clear();
    connections_ = 0;
}

ProcSample ReferenceChatServer::Sample() const {
    ProcSample sample;
    sample.ok = true;
    timespec ts{};
    // A thread's CPU clock cannot be relied on once the thread has ended, so after Stop the total
    // that Loop saved on its way out is reported instead.
    if (!running_) {
        sample.cpu_s = cpu_s_;
    } else if (clock_gettime(clock_, &ts) == 0) {
        sample.cpu_s = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }
    sample.fds = connections_.load() + 2;
    sample.threads = 1;
    return sample;
}

// Each turn handles the ready sockets, then sends what the turn gathered, then frees the clients
// that failed. Chat lines read in the first phase only land in room batches. Freeing comes last
// because the events array and the member lists hold raw Client pointers until then. The 20 ms
// timeout bounds how long an idle loop takes to notice stop_.
void ReferenceChatServer::Loop() {
    epoll_event events[256];
    while (!stop_) {
        int ready = ::epoll_wait(epoll_.get(), events, 256, 20);
        for (int e = 0; e < ready; ++e) {
            auto* client = static_cast<Client*>(events[e].data.ptr);
            if (client == nullptr) {
                Accept();
                continue;
            }
            if (client->dead) continue;
            if (events[e].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) Read(*client);
            // Read may just have marked the client dead, so the flag is checked again before
            // writing.
            if (!client->dead && (events[e].events & EPOLLOUT)) Flush(*client);
        }
        FanOut();
        Reap();
    }
    // Taken by the thread itself as its last act, so the figure covers the whole loop.
    cpu_s_ = ThreadCpuSeconds();
}

void ReferenceChatServer::Accept() {
    for (;;) {
        int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // Any failure ends the round, normally EAGAIN once the backlog is empty. The listener is
        // level-triggered, so connections still waiting are reported again next turn.
        if (fd < 0) return;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto client = std::make_unique<Client>();
        client->fd = Fd(fd);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = client.get();
        // On failure the unique_ptr drops the client, which has not been counted or stored yet.
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) continue;
        // The key is the client's own address, so Reap can erase by raw pointer. std::move is only
        // a cast here, so client.get() is still valid whichever argument is evaluated first.
        clients_.emplace(client.get(), std::move(client));
        ++connections_;
    }
}

// One read per readiness, so that one busy sender cannot hold up the others' turn.
void ReferenceChatServer::Read(Client& client) {
    ssize_t n = ::read(client.fd.get(), buffer_.data(), buffer_.size());
    // End of stream and real errors close the client; EAGAIN and EINTR just wait for the next
    // readiness.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        Kill(client);
        return;
    }
    if (n < 0) return;
    // One buffer serves all clients because the splitter copies an unfinished line into its own
    // storage. After "ab\ncd" the line "ab" is handled now and "cd" waits for that client's next
    // read.
    client.lines.Feed(std::string_view(buffer_.data(), static_cast<size_t>(n)),
                      [&](std::string_view line) { OnLine(client, line); });
}

void ReferenceChatServer::OnLine(Client& client, std::string_view line) {
    // One read can hold many lines; if answering one of them kills the client, the rest are
    // dropped here.
    if (client.dead || line.empty()) return;
    // The first line that is not empty counts as the connect line, whatever it says.
    if (!client.greeted) {
        client.greeted = true;
        Join(client, kLobby);
        iovec parts[] = {Part(layout_), Part(kGood)};
        Send(client, parts, 2);
        return;
    }
    switch (ClassifyRequest(line)) {
        case RequestKind::Chat: {
            Room& room = rooms_[static_cast<size_t>(client.room)];
            // A room is listed when its batch gets its first line, so it appears in touched_ once
            // per turn however many lines follow.
            if (room.batch.empty()) touched_.push_back(client.room);
            room.batch.push_back(RelayedText(line));
            break;
        }
        case RequestKind::Move: {
            auto name = RequestedRoom(line);
            // A line without a room name and a name that is not in the configuration both end at
            // end(): the client gets kBad and stays where it is.
            auto it = name ? room_index_.find(std::string(*name)) : room_index_.end();
            if (it != room_index_.end()) Join(client, it->second);
            iovec part = Part(it != room_index_.end() ? kGood : kBad);
            Send(client, &part, 1);
            break;
        }
        case RequestKind::Other:
            break;
    }
}

// Removes in constant time by moving the last member into the freed slot. When A leaves [A, B, C],
// C takes slot 0 and the list is [C, B]. The moved member's slot must be updated too, or its own
// Leave would later remove someone else. The order of members is not kept.
void ReferenceChatServer::Leave(Client& client) {
    if (client.room < 0) return;
    auto& members = rooms_[static_cast<size_t>(client.room)].members;
    members[client.slot] = members.back();
    members[client.slot]->slot = client.slot;
    members.pop_back();
    client.room = -1;
}

// Leaving first keeps each client in at most one room; for a client without a room Leave does
// nothing.
void ReferenceChatServer::Join(Client& client, int room) {
    Leave(client);
    auto& members = rooms_[static_cast<size_t>(room)].members;
    client.room = room;
    client.slot = members.size();
    members.push_back(&client);
}

void ReferenceChatServer::Send(Client& client, const iovec* parts, size_t count) {
    if (client.dead) return;
    size_t first = 0;
    size_t offset = 0;
    // The socket is written directly only when nothing is waiting. Otherwise the new bytes would
    // overtake the queued ones and garble the stream.
    if (client.queued_sent == client.queued.size()) {
        ssize_t n = ::writev(client.fd.get(), parts, static_cast<int>(count));
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            Kill(client);
            return;
        }
        // Skips the parts that went out whole and keeps the remainder as an offset into the next
        // one. With parts of 100 and 50 bytes and 120 written, first becomes 1 and offset 20, so
        // 30 bytes are queued. EAGAIN counts as 0 written and queues everything.
        auto written = static_cast<size_t>(std::max<ssize_t>(n, 0));
        while (first < count && written >= parts[first].iov_len) written -= parts[first++].iov_len;
        offset = written;
    }
    if (first == count) return;
    for (size_t i = first; i < count; ++i, offset = 0) {
        client.queued.append(static_cast<const char*>(parts[i].iov_base) + offset, parts[i].iov_len - offset);
    }
    // Only unsent bytes count towards the limit of 32 MiB, not the sent part still at the front of
    // the string.
    if (client.queued.size() - client.queued_sent > kMaxQueued) {
        Kill(client);
        return;
    }
    WatchOut(client, true);
}

void ReferenceChatServer::Flush(Client& client) {
    while (client.queued_sent < client.queued.size()) {
        ssize_t n = ::write(client.fd.get(), client.queued.data() + client.queued_sent,
                            client.queued.size() - client.queued_sent);
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR) Kill(client);
            // Sent bytes are cut off only once they are more than half of the string, so each
            // erase moves fewer bytes than were sent. Cutting after every partial write would keep
            // shifting a long queue.
            if (client.queued_sent > client.queued.size() / 2) {
                client.queued.erase(0, client.queued_sent);
                client.queued_sent = 0;
            }
            return;
        }
        client.queued_sent += static_cast<size_t>(n);
    }
    client.queued.clear();
    client.queued_sent = 0;
    WatchOut(client, false);
}

// EPOLLOUT is asked for only while bytes are queued: with level triggering, a writable socket
// would otherwise wake the loop on every turn. want_out saves the system call when nothing
// changes.
void ReferenceChatServer::WatchOut(Client& client, bool on) {
    if (client.want_out == on) return;
    client.want_out = on;
    epoll_event event{};
    event.events = EPOLLIN | (on ? EPOLLOUT : 0u);
    event.data.ptr = &client;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, client.fd.get(), &event);
}

void ReferenceChatServer::FanOut() {
    std::vector<iovec> parts;
    for (int index : touched_) {
        Room& room = rooms_[static_cast<size_t>(index)];
        // writev takes at most IOV_MAX parts, so a longer batch goes out in pieces. With a limit
        // of 1024, 2500 lines make calls of 1024, 1024 and 452 for each member.
        for (size_t at = 0; at < room.batch.size(); at += IOV_MAX) {
            size_t count = std::min<size_t>(IOV_MAX, room.batch.size() - at);
            parts.clear();
            for (size_t i = 0; i < count; ++i) parts.push_back(Part(room.batch[at + i]));
            // Send may kill a member, but Kill leaves the member list alone, so this iteration
            // stays valid. Membership counts as it stands now, after all moves of the turn.
            for (Client* member : room.members) Send(*member, parts.data(), count);
        }
        room.batch.clear();
    }
    touched_.clear();
}

// Only marks and lists the client, so callers may go on using the reference. The early return
// keeps it from being listed twice, which would make Reap touch freed memory.
void ReferenceChatServer::Kill(Client& client) {
    if (client.dead) return;
    client.dead = true;
    dead_.push_back(&client);
}

void ReferenceChatServer::Reap() {
    for (Client* client : dead_) {
        // The room must forget the client before the erase frees it, since its member list holds a
        // raw pointer.
        Leave(*client);
        clients_.erase(client);  // closing the socket takes it out of the epoll set
        --connections_;
    }
    dead_.clear();
}

void RunChatReference(RunContext& ctx, const std::vector<StepResult>& fanout,
                      const std::optional<StepResult>& rooms, const std::optional<StepResult>& mixed) {
    const Options& o = ctx.options;
    ReferenceChatServer server(o);
    server.Start();
    std::printf(
        "\n== reference: the same chat scenarios against a one-thread epoll server inside bench_load "
        "(127.0.0.1:%d, writev of each turn's lines to every member); its CPU is that of its thread\n",
        server.Port());
    std::fflush(stdout);
    RunContext ref{
        o,
        ctx.runner,
        asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(server.Port())),
        0,
        ctx.next_step,
        {},
        &server};
    // Taken before any scenario connects, so it counts just the listener and the epoll descriptor.
    ref.baseline_fds = server.Sample().fds;
    std::vector<StepResult> ref_fanout;
    std::optional<StepResult> ref_rooms;
    if (WantsReference(o, "fanout")) ref_fanout = RunFanout(ref);
    // Takes the reference's own fan-out results, which is why fan-out runs first; the list is
    // empty if fan-out was not selected.
    if (WantsReference(o, "stall")) RunStall(ref, ref_fanout);
    if (WantsReference(o, "rooms")) ref_rooms = RunRooms(ref);
    std::optional<StepResult> ref_mixed;
    if (WantsReference(o, "mixed")) ref_mixed = RunMixed(ref);
    server.Stop();
    // The reference run started from the caller's next_step, so its advanced value is handed back
    // for the steps that follow.
    ctx.next_step = ref.next_step;
    for (const auto& line : ref.summary) ctx.summary.push_back("reference " + line);

    std::printf("\n== server / reference: CPU per delivery (us) and p99 latency (ms)\n");
    std::printf("  %-18s %9s %9s %9s %9s %9s %9s\n", "scenario", "srv us", "ref us", "CPU x", "srv p99",
                "ref p99", "p99 x");
    // Either side may be null: its columns show "-" and the ratios "n/a". Without Observed() only
    // the server's CPU figure and the CPU ratio are missing, and p99 is still compared. A summary
    // line needs both sides.
    auto row = [&](const std::string& label, const StepResult* s, const StepResult* r) {
        std::string srv_us = s && ctx.Observed() ? Us(s->cpu_per_million) : "-";
        std::string ref_us = r ? Us(r->cpu_per_million) : "-";
        std::string cpu_x = s && r && ctx.Observed() ? Ratio(s->cpu_per_million, r->cpu_per_million) : "n/a";
        std::string p99_x = s && r ? Ratio(s->latency.p99, r->latency.p99) : "n/a";
        // The strings returned by Fixed are temporaries that last until the end of this statement,
        // long enough for printf to read them.
        std::printf("  %-18s %9s %9s %9s %9s %9s %9s\n", label.c_str(), srv_us.c_str(), ref_us.c_str(),
                    cpu_x.c_str(), s ? Fixed(s->latency.p99, 2).c_str() : "-",
                    r ? Fixed(r->latency.p99, 2).c_str() : "-", p99_x.c_str());
        if (s && r) {
            ctx.summary.push_back("server/reference, " + label + ": CPU per delivery " + srv_us + " / " +
                                  ref_us + " us = " + cpu_x + ", p99 " + Fixed(s->latency.p99, 2) + " / " +
                                  Fixed(r->latency.p99, 2) + " ms = " + p99_x);
        }
    };
    if (WantsReference(o, "fanout")) {
        for (double rate : o.fanout_rates) {
            auto at = [rate](const std::vector<StepResult>& steps) -> const StepResult* {
                // Rates are matched by exact equality. A rate for which a run has no step gives
                // nullptr, and a rate missing from both runs gets no row.
                auto it = std::find_if(steps.begin(), steps.end(),
                                       [rate](const StepResult& step) { return step.rate == rate; });
                return it == steps.end() ? nullptr : &*it;
            };
            const StepResult* s = at(fanout);
            const StepResult* r = at(ref_fanout);
            // A whole rate is labelled without decimals and any other with one: 50 gives "50/s",
            // 0.5 gives "0.5/s".
            if (s || r) row("fan-out " + Fixed(rate, rate == static_cast<int>(rate) ? 0 : 1) + "/s", s, r);
        }
    }
    if (WantsReference(o, "rooms") && (rooms || ref_rooms)) {
        row("many rooms " + Fixed(o.rooms_rate, o.rooms_rate == static_cast<int>(o.rooms_rate) ? 0 : 1) +
                "/s",
            rooms ? &*rooms : nullptr, ref_rooms ? &*ref_rooms : nullptr);
    }
    if (WantsReference(o, "mixed") && (mixed || ref_mixed))
        row("mixed rooms", mixed ? &*mixed : nullptr, ref_mixed ? &*ref_mixed : nullptr);
    std::fflush(stdout);
}

}  // namespace bench
