// The voice scenario: K members stream stamped 20 ms frames through the server's voice relay and, in the same
// run, through ReferenceForwarder, a plain one-thread recvmmsg/sendmmsg forwarder with the same fan-out.
#include "bench/load/voice_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace bench {
namespace {

// Written and compared in host byte order, which is enough because sender and receiver are the
// same process.
constexpr uint32_t kMagic = 0x43564231;  // "CVB1"
// Offsets 0, 4, 8, 12 and 16. The time takes the last 8 bytes, and the filler that RunVoiceStream
// writes starts at 24.
constexpr size_t kHeader = 24;           // magic, sender, seq, unused, send time (ns, wall clock)
constexpr int kBatch = 64;
constexpr size_t kMaxDatagram = 2048;

// Reads errno, so it has to be called directly after the call that failed.
std::runtime_error SystemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Non-blocking, so that draining a socket ends with an error instead of a wait. The 1 MiB receive
// buffer is a request whose result isn't checked; the kernel may grant less.
Fd MakeUdpSocket() {
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) throw SystemError("UDP socket");
    int buffer = 1 << 20;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    // Port 0 lets the kernel pick a free port, which LocalPort reads back.
    sockaddr_in local = Loopback(0);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        throw SystemError("UDP bind");
    return fd;
}

// A member's socket on 127.0.0.1, connected to its relay port, with kernel receive time stamps.
Fd MakeMemberSocket(int relay_port) {
    Fd fd = MakeUdpSocket();
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    // Connecting fixes the destination, so plain send() works, and the kernel then delivers only
    // datagrams that come from this relay port.
    sockaddr_in peer = Loopback(static_cast<uint16_t>(relay_port));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0)
        throw SystemError("UDP connect");
    return fd;
}

int LocalPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// An empty datagram is not relayed, but it tells the relay where the member listens.
void SayHello(const std::vector<Fd>& sockets) {
    // Twice, because UDP may drop a datagram. A repeat does no harm in ReferenceForwarder, which
    // just stores the same address again.
    for (int round = 0; round < 2; ++round) {
        for (const auto& fd : sockets) ::send(fd.get(), "", 0, 0);
    }
}

// These four copy with memcpy, so the offset needs no alignment and no pointer cast breaks the
// aliasing rules.
void Put32(uint8_t* at, uint32_t value) { std::memcpy(at, &value, sizeof value); }
void Put64(uint8_t* at, int64_t value) { std::memcpy(at, &value, sizeof value); }
uint32_t Get32(const uint8_t* at) {
    uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}
int64_t Get64(const uint8_t* at) {
    int64_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// The receiver thread alone writes this while it runs; RunVoiceStream reads it after the join, so
// it needs no lock. The matrix must be sized members x members before the thread starts, because
// ReceiveLoop indexes it without growing it.
struct ReceiveState {
    std::vector<std::vector<uint64_t>> received;  // [receiver][sender]
    std::vector<int64_t> latency_ns;
    uint64_t echoed = 0;
    uint64_t malformed = 0;
};

// Drains every member's socket on one thread until the steady clock passes stop_at, and counts
// each datagram by receiver and sender. The receiver is known from the socket's index, the sender
// from the datagram's header.
void ReceiveLoop(const std::vector<Fd>& sockets, ReceiveState& state, const std::atomic<int64_t>& stop_at) {
    Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
    for (uint32_t i = 0; i < sockets.size(); ++i) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u32 = i;
        ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, sockets[i].get(), &event);
    }
    // The control buffer is read through cmsghdr pointers and therefore must be aligned. It holds
    // one timespec message with 64 bytes to spare.
    struct Slot {
        alignas(8) uint8_t data[kMaxDatagram];
        alignas(8) char control[CMSG_SPACE(sizeof(timespec)) + 64];
        iovec iov;
    };
    // On the heap: 64 slots of more than 2 KiB each come to over 128 KiB.
    std::vector<Slot> slots(kBatch);
    std::array<mmsghdr, kBatch> messages{};
    const size_t members = sockets.size();
    while (NowNs() < stop_at.load()) {
        epoll_event events[64];
        // The 10 ms limit makes the loop look at stop_at again even when nothing arrives.
        int ready = ::epoll_wait(epoll.get(), events, 64, 10);
        for (int e = 0; e < ready; ++e) {
            uint32_t receiver = events[e].data.u32;
            for (;;) {
                // Rebuilt before each call, because the kernel overwrites the control length with
                // what it used. A stale, smaller value would leave no room for the next time
                // stamp.
                for (int j = 0; j < kBatch; ++j) {
                    slots[j].iov = {slots[j].data, kMaxDatagram};
                    messages[j] = mmsghdr{};
                    messages[j].msg_hdr.msg_iov = &slots[j].iov;
                    messages[j].msg_hdr.msg_iovlen = 1;
                    messages[j].msg_hdr.msg_control = slots[j].control;
                    messages[j].msg_hdr.msg_controllen = sizeof slots[j].control;
                }
                int count =
                    ::recvmmsg(sockets[receiver].get(), messages.data(), kBatch, MSG_DONTWAIT, nullptr);
                // Normally the socket is empty; an error ends the draining in the same way.
                if (count <= 0) break;
                // One reading for the whole batch, used for datagrams that carry no kernel time
                // stamp. It is later than the true arrival, so it can only make the latency look
                // longer.
                const int64_t fallback = RealtimeNs();
                for (int j = 0; j < count; ++j) {
                    const uint8_t* data = slots[j].data;
                    // The length comes first, so that the header fields are read only from bytes
                    // that arrived. The sender is checked against the member count before it
                    // serves as an index.
                    if (messages[j].msg_len < kHeader || Get32(data) != kMagic ||
                        Get32(data + 4) >= members) {
                        ++state.malformed;
                        continue;
                    }
                    uint32_t sender = Get32(data + 4);
                    // Kept out of the received counts and the latencies, since a member's own
                    // datagram isn't among the expected ones.
                    if (sender == receiver) {
                        ++state.echoed;
                        continue;
                    }
                    int64_t arrived = fallback;
                    for (cmsghdr* c = CMSG_FIRSTHDR(&messages[j].msg_hdr); c != nullptr;
                         c = CMSG_NXTHDR(&messages[j].msg_hdr, c)) {
                        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                            timespec ts;
                            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                            arrived = static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
                        }
                    }
                    ++state.received[receiver][sender];
                    // Both times are from the wall clock, which can be stepped between send and
                    // arrival; a negative difference is recorded as 0.
                    state.latency_ns.push_back(std::max<int64_t>(0, arrived - Get64(data + 16)));
                }
                // A batch that isn't full means the socket was empty, which saves one more call.
                // Epoll is level-triggered here, so a datagram that arrives after this is reported
                // by the next wait.
                if (count < kBatch) break;
            }
        }
    }
}

void PrintVoiceHeader() {
    std::printf("  %-10s %7s %8s %8s %6s %5s %8s %8s %8s %8s %8s %12s\n", "relay", "sent", "expected",
                "received", "lost", "dup", "p50 ms", "p99 ms", "p99.9 ms", "max ms", "CPU s", "CPU us/dgram");
}

void PrintVoiceRow(const char* label, const VoiceStreamResult& r, const std::string& cpu_s,
                   const std::string& cpu_per_datagram_us) {
    std::printf("  %-10s %7llu %8llu %8llu %6llu %5llu %8.3f %8.3f %8.3f %8.3f %8s %12s\n", label,
                static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.expected),
                static_cast<unsigned long long>(r.received), static_cast<unsigned long long>(r.lost),
                static_cast<unsigned long long>(r.duplicate), r.latency.p50, r.latency.p99, r.latency.p999,
                r.latency.max, cpu_s.c_str(), cpu_per_datagram_us.c_str());
    // The second line appears only when there is something to report, so a normal run prints one
    // row per relay.
    if (r.echoed > 0 || r.malformed > 0) {
        std::printf("  %-10s own datagrams echoed back %llu, malformed %llu\n", "",
                    static_cast<unsigned long long>(r.echoed), static_cast<unsigned long long>(r.malformed));
    }
    std::fflush(stdout);
}

// Ratio(0.6, 0.3) gives "2.00x", meaning twice the reference; a reference of 0 gives "n/a" instead
// of a division by zero.
std::string Ratio(double ours, double reference) {
    return reference > 0 ? Fixed(ours / reference, 2) + "x" : "n/a";
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
    // Without this check, moving an object to itself would close its descriptor and leave it
    // empty.
    if (this != &other) {
        Reset();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void Fd::Reset() {
    // Descriptor 0 is valid, so -1 marks the empty state. Setting it after the close keeps a
    // second Reset from closing a number the system has since given to something else.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// The calling thread sends on schedule while a second thread runs ReceiveLoop on the same sockets.
// `bytes` must be at least kHeader, because the header is written without a check, and at most
// kMaxDatagram, the size of the receive slots; `pps` must not be 0.
VoiceStreamResult RunVoiceStream(const std::vector<Fd>& sockets, int pps, int bytes, double seconds,
                                 double drain_s) {
    const size_t members = sockets.size();
    ReceiveState state;
    state.received.assign(members, std::vector<uint64_t>(members, 0));
    std::vector<uint64_t> sent(members, 0);
    // The largest value keeps the receiver going until the real end is known, after the last send.
    std::atomic<int64_t> stop_at{std::numeric_limits<int64_t>::max()};
    std::thread receiver([&] { ReceiveLoop(sockets, state, stop_at); });

    // 50 datagrams per second give a period of 20,000,000 ns, that is 20 ms.
    const int64_t period = 1'000'000'000 / pps;
    // The first send is 50 ms away, which gives the receiver thread time to set up its epoll.
    const int64_t start = NowNs() + 50'000'000;
    const int64_t frames = std::llround(seconds * pps);
    std::vector<uint8_t> datagram(static_cast<size_t>(bytes));
    for (size_t i = kHeader; i < datagram.size(); ++i) datagram[i] = static_cast<uint8_t>(i);
    Put32(datagram.data(), kMagic);
    for (int64_t frame = 0; frame < frames; ++frame) {
        // Every send time is computed from `start`, so a late send doesn't push back the ones
        // after it. With 4 members and a 20 ms period, member 1 sends frame 2 at 40 + 5 = 45 ms.
        for (size_t member = 0; member < members; ++member) {
            // Members spread over the frame period, as independent speakers would be.
            SleepUntilNs(start + frame * period +
                         period * static_cast<int64_t>(member) / static_cast<int64_t>(members));
            Put32(datagram.data() + 4, static_cast<uint32_t>(member));
            Put32(datagram.data() + 8, static_cast<uint32_t>(frame));
            // Stamped last, just before the send, so that the wait for the slot isn't part of the
            // latency.
            Put64(datagram.data() + 16, RealtimeNs());
            // Only a complete send counts. One that the local socket refused is therefore neither
            // expected nor reported as lost.
            if (::send(sockets[member].get(), datagram.data(), datagram.size(), 0) == bytes) ++sent[member];
        }
    }
    // The receiver sees the new limit after its current wait of at most 10 ms and then reads on
    // until the drain time is over.
    stop_at = NowNs() + static_cast<int64_t>(drain_s * 1e9);
    // Must come before the counts are read: until then the receiver still writes to `state`.
    receiver.join();

    VoiceStreamResult result;
    // Goes through each pair of different members. With 3 members that sent 100 each, sent is 300
    // and expected 600, as every datagram should reach two others.
    for (size_t r = 0; r < members; ++r) {
        result.sent += sent[r];
        for (size_t s = 0; s < members; ++s) {
            if (s == r) continue;
            uint64_t got = state.received[r][s];
            result.expected += sent[s];
            result.received += got;
            // Net figures for a pair: of 100 sent, 98 received count as 2 lost, and 101 received
            // as 1 duplicate.
            if (got < sent[s]) result.lost += sent[s] - got;
            if (got > sent[s]) result.duplicate += got - sent[s];
        }
    }
    result.echoed = state.echoed;
    result.malformed = state.malformed;
    result.latency = Summarize(state.latency_ns);
    return result;
}

// Binds every port before any thread runs, so the kernel already queues what arrives before Start.
// If a step throws, the Fd members built so far close their descriptors.
ReferenceForwarder::ReferenceForwarder(int members) : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_.get() < 0) throw SystemError("epoll");
    for (int i = 0; i < members; ++i) {
        sockets_.push_back(MakeUdpSocket());
        epoll_event event{};
        event.events = EPOLLIN;
        // Loop gets this index back with the event and so knows which member spoke.
        event.data.u32 = static_cast<uint32_t>(i);
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, sockets_.back().get(), &event) != 0)
            throw SystemError("epoll_ctl");
    }
}

ReferenceForwarder::~ReferenceForwarder() { Stop(); }

// In member order, so a caller that connects its socket i to port i gets the pairing Loop relies
// on.
std::vector<int> ReferenceForwarder::Ports() const {
    std::vector<int> ports;
    for (const auto& fd : sockets_) ports.push_back(LocalPort(fd.get()));
    return ports;
}

// The flag is cleared before the thread exists, or Loop could see the old value and end at once. A
// previous thread must have been joined with Stop, because assigning to a joinable std::thread
// terminates the program.
void ReferenceForwarder::Start() {
    stop_ = false;
    thread_ = std::thread([this] { Loop(); });
}

// Can be called again, as the destructor does after an explicit Stop; the second call finds
// nothing to join. The thread notices the flag after a wait of at most 20 ms once it has drained
// its sockets.
void ReferenceForwarder::Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

// Reads a batch from one member's port and sends it to every other known member before reading the
// next. The CPU time is measured inside the thread and stored as its last act, hence the need to
// join before reading it.
void ReferenceForwarder::Loop() {
    const double cpu_start = ThreadCpuSeconds();
    const size_t members = sockets_.size();
    std::vector<sockaddr_in> peer(members);
    std::vector<bool> known(members, false);
    std::vector<std::array<uint8_t, kMaxDatagram>> data(kBatch);
    std::array<sockaddr_in, kBatch> sources{};
    std::array<iovec, kBatch> in_iov{}, out_iov{};
    std::array<mmsghdr, kBatch> in{}, out{};
    while (!stop_) {
        epoll_event events[64];
        int ready = ::epoll_wait(epoll_.get(), events, 64, 20);
        for (int e = 0; e < ready; ++e) {
            const uint32_t speaker = events[e].data.u32;
            for (;;) {
                for (int j = 0; j < kBatch; ++j) {
                    in_iov[j] = {data[j].data(), kMaxDatagram};
                    in[j] = mmsghdr{};
                    in[j].msg_hdr.msg_name = &sources[j];
                    // The kernel writes the actual address length here, so it is set again for
                    // each call.
                    in[j].msg_hdr.msg_namelen = sizeof sources[j];
                    in[j].msg_hdr.msg_iov = &in_iov[j];
                    in[j].msg_hdr.msg_iovlen = 1;
                }
                int count = ::recvmmsg(sockets_[speaker].get(), in.data(), kBatch, MSG_DONTWAIT, nullptr);
                if (count <= 0) break;
                // The newest datagram of the batch gives the address, and an empty hello counts as
                // well. count is at least 1 here.
                peer[speaker] = sources[count - 1];
                known[speaker] = true;
                // The lengths are those received, not the buffer size. All listeners share these
                // entries, so the payload is never copied per listener.
                for (int j = 0; j < count; ++j) out_iov[j] = {data[j].data(), in[j].msg_len};
                for (size_t listener = 0; listener < members; ++listener) {
                    // A listener that hasn't sent anything yet has no address to send to.
                    if (listener == speaker || !known[listener]) continue;
                    int queued = 0;
                    for (int j = 0; j < count; ++j) {
                        // Empty datagrams have done their work by registering the address above.
                        // Skipping them makes `queued` smaller than `count`, hence the separate
                        // index.
                        if (in[j].msg_len == 0) continue;
                        out[queued] = mmsghdr{};
                        out[queued].msg_hdr.msg_name = &peer[listener];
                        out[queued].msg_hdr.msg_namelen = sizeof peer[listener];
                        out[queued].msg_hdr.msg_iov = &out_iov[j];
                        out[queued].msg_hdr.msg_iovlen = 1;
                        ++queued;
                    }
                    for (int done = 0; done < queued;) {
                        // Sent from the listener's own port, because the listener's socket is
                        // connected to it and ignores other sources. The call may take only part
                        // of the batch: if 40 of 64 go out, the next round starts at 40. On an
                        // error the rest for this listener is dropped, as the socket doesn't
                        // block.
                        int n = ::sendmmsg(sockets_[listener].get(), out.data() + done, queued - done, 0);
                        if (n <= 0) break;
                        done += n;
                        forwarded_ += static_cast<uint64_t>(n);
                    }
                }
                if (count < kBatch) break;
            }
        }
    }
    cpu_s_ = ThreadCpuSeconds() - cpu_start;
}

// A chat client in the server's default room that says a line and waits for its echo, again and again, on a
// thread of its own: what a chat room's members see of the server while the voice room's members join.
class EchoProbe {
public:
    EchoProbe(const std::string& host, int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (fd_.get() < 0) throw SystemError("echo probe socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
        // Limits each recv to 5 s, so a server that falls silent makes ReadUntil return false
        // instead of hanging the run.
        timeval limit{5, 0};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // Each line goes out at once; otherwise Nagle's algorithm could hold back a small one and
        // add to the measured echo time.
        int one = 1;
        ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw SystemError("echo probe connect");
        Send("{\"Username\":\"echo-probe\",\"RequestMade\":\"2024-01-01T00:00:00Z\"}\n");
        // Once this has been seen, the constructor returns and Start can send chat lines.
        if (!ReadUntil("RoomMoveResponse")) throw std::runtime_error("echo probe: no greeting");
    }
    ~EchoProbe() { Stop(); }
    EchoProbe(const EchoProbe&) = delete;
    EchoProbe& operator=(const EchoProbe&) = delete;

    void Start() {
        // No thread runs at this point, since the previous round was joined in Stop, so the list
        // can be cleared without a lock.
        samples_.clear();
        running_ = true;
        thread_ = std::thread([this] {
            for (uint64_t n = 0; running_; ++n) {
                // The number ties an echo to its line, and the closing quote in the marker below
                // keeps "echo 1" from matching "echo 10".
                const std::string text = "echo " + std::to_string(n);
                const int64_t sent = NowNs();
                Send("{\"Type\":\"IncomingMessage\",\"Username\":\"echo-probe\",\"Message\":\"" + text +
                     "\",\"Sent\":\"2024-01-01T00:00:00Z\"}\n");
                if (!ReadUntil("\"" + text + "\"")) {
                    failed_ = true;
                    return;
                }
                samples_.push_back(NowNs() - sent);
                // The pause keeps the probe below 2000 lines per second, so that it adds little
                // load of its own.
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
    }
    // Ends the round; its echo times, and whether an echo failed to come.
    Percentiles Stop(bool* failed = nullptr) {
        running_ = false;
        // samples_ and failed_ are plain members written by the thread, so they are read only
        // after the join. It may take as long as the echo being waited for.
        if (thread_.joinable()) thread_.join();
        if (failed) *failed = failed_;
        return Summarize(samples_);
    }

private:
    void Send(const std::string& line) {
        for (std::string_view rest = line; !rest.empty();) {
            const ssize_t n = ::send(fd_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
            // A failed send isn't reported here; the caller notices when ReadUntil doesn't find
            // the reply.
            if (n <= 0) return;
            rest.remove_prefix(static_cast<size_t>(n));
        }
    }
    bool ReadUntil(const std::string& marker) {
        while (true) {
            // The whole buffer is searched each time, because a marker may be split between two
            // reads. What follows the marker stays for the next call.
            if (const auto at = buffer_.find(marker); at != std::string::npos) {
                buffer_.erase(0, at + marker.size());
                return true;
            }
            char chunk[4096];
            const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    Fd fd_;
    std::string buffer_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    bool failed_ = false;
    std::vector<int64_t> samples_;
};

// Measures the server first and the reference forwarder afterwards, with the same rate, size and
// duration, so that the ratios compare like with like. Each early return calls Settle first, so
// the next scenario doesn't start beside this one's clients.
void RunVoice(RunContext& ctx) {
    const Options& o = ctx.options;
    const int k = o.voice_members;
    std::printf(
        "\n== voice: %d members in voice room %s, each sending %d datagrams/s of %d bytes for %s s; then the "
        "same through a one-thread recvmmsg/sendmmsg reference forwarder\n",
        k, o.voice_room.c_str(), o.voice_pps, o.voice_bytes, Fixed(o.voice_s, 1).c_str());
    // The server takes a member's datagrams only from the address of its TCP connection.
    auto clients = MakeClients(ctx, "v", k, [&](ClientSetup& setup, int) {
        setup.room = o.voice_room;
        setup.source = asio::ip::make_address_v4("127.0.0.1");
    });
    // k is also the number of connects allowed in parallel, so all members may greet at the same
    // time.
    Progress greeted = ConnectAll(clients, k, o.connect_timeout_s);
    if (greeted.failed > 0) {
        std::printf("  %zu members failed to connect (%s)\n", greeted.failed, greeted.first_error.c_str());
        ctx.summary.push_back("voice: members could not connect");
        Settle(ctx, clients);
        return;
    }
    std::vector<Fd> sockets;
    for (const auto& client : clients) {
        if (client->udp_port() <= 0) {
            std::printf("  %s: the room layout carried no udpport\n", client->setup().username.c_str());
            ctx.summary.push_back("voice: no udpport in the room layout");
            Settle(ctx, clients);
            return;
        }
        sockets.push_back(MakeMemberSocket(client->udp_port()));
    }
    // Before a member's first datagram the relay would send its audio to the member's TCP address at the
    // udpport number, which on one host is the relay's own socket.
    SayHello(sockets);
    // Time for the hellos to arrive before the first member joins.
    SleepForSeconds(0.3);
    // Each join starts the sender threads toward and from every member there (k x (k - 1) in all): the chat
    // room's echo shows whether that holds up the shards.
    std::optional<EchoProbe> probe;
    Percentiles idleEcho;
    // The probe is an extra: if it fails, the scenario goes on without the echo figures.
    try {
        probe.emplace(o.host, o.port);
        probe->Start();
        SleepForSeconds(0.3);
        // The round before the joins is the baseline; the second one, started next, runs through
        // the whole of MoveAll.
        idleEcho = probe->Stop();
        probe->Start();
    } catch (const std::exception& e) {
        std::printf("  the chat echo probe could not start (%s)\n", e.what());
        probe.reset();
    }
    const int64_t joinStart = NowNs();
    Progress moved = MoveAll(clients, k, o.connect_timeout_s);
    const double joinSeconds = static_cast<double>(NowNs() - joinStart) / 1e9;
    if (probe) {
        bool failed = false;
        Percentiles echo = probe->Stop(&failed);
        std::printf(
            "  the joins took %s s; a chat line's echo meanwhile: p50/p99/max %s/%s/%s ms over %llu lines%s "
            "(before them: %s/%s/%s ms)\n",
            Fixed(joinSeconds, 3).c_str(), Fixed(echo.p50, 3).c_str(), Fixed(echo.p99, 3).c_str(),
            Fixed(echo.max, 3).c_str(), static_cast<unsigned long long>(echo.count),
            failed ? ", an echo never came" : "", Fixed(idleEcho.p50, 3).c_str(),
            Fixed(idleEcho.p99, 3).c_str(), Fixed(idleEcho.max, 3).c_str());
        ctx.summary.push_back("voice joins: chat echo p99/max " + Fixed(echo.p99, 3) + "/" +
                              Fixed(echo.max, 3) + " ms during them, " + Fixed(idleEcho.p99, 3) + "/" +
                              Fixed(idleEcho.max, 3) + " ms before");
        // Closes the probe's connection before the idle and streaming CPU samples are taken.
        probe.reset();
    }
    if (moved.failed > 0) {
        std::printf("  %zu members could not join %s (%s)\n", moved.failed, o.voice_room.c_str(),
                    moved.first_error.c_str());
        ctx.summary.push_back("voice: members could not join the voice room");
        Settle(ctx, clients);
        return;
    }
    SleepForSeconds(0.3);
    ProcSample idle_before = ctx.Probe();
    SleepForSeconds(1.0);
    ProcSample idle_after = ctx.Probe();
    std::printf("  server CPU with the %d members idle in the voice room: %s %% of one core\n", k,
                IfObserved(ctx, Fixed((idle_after.cpu_s - idle_before.cpu_s) * 100, 1)).c_str());

    PrintVoiceHeader();
    ProcSample before = ctx.Probe();
    VoiceStreamResult ours = RunVoiceStream(sockets, o.voice_pps, o.voice_bytes, o.voice_s, o.voice_drain_s);
    ProcSample after = ctx.Probe();
    double our_cpu = after.cpu_s - before.cpu_s;
    // 0.6 CPU seconds for 30,000 received datagrams are 20 us each. Dividing by received rather
    // than sent counts the fan-out, and the CPU window includes the drain time.
    double our_per = ours.received > 0 ? our_cpu / static_cast<double>(ours.received) * 1e6 : 0;
    PrintVoiceRow("server", ours, IfObserved(ctx, Fixed(our_cpu, 2)), IfObserved(ctx, Fixed(our_per, 1)));
    sockets.clear();
    // The server has to calm down before the reference runs, or its remaining work would compete
    // for the CPU and distort the comparison.
    Settle(ctx, clients);

    ReferenceForwarder forwarder(k);
    std::vector<Fd> reference_sockets;
    for (int port : forwarder.Ports()) reference_sockets.push_back(MakeMemberSocket(port));
    forwarder.Start();
    // The order matters: the forwarder learns every address from the hellos, and the pause lets it
    // do so before the first stamped frame. A frame for a listener it doesn't know yet would be
    // skipped and counted as lost.
    SayHello(reference_sockets);
    SleepForSeconds(0.1);
    VoiceStreamResult ref =
        RunVoiceStream(reference_sockets, o.voice_pps, o.voice_bytes, o.voice_s, o.voice_drain_s);
    // Comes before CpuSeconds, which Loop sets only when it ends.
    forwarder.Stop();
    double ref_per = ref.received > 0 ? forwarder.CpuSeconds() / static_cast<double>(ref.received) * 1e6 : 0;
    PrintVoiceRow("reference", ref, Fixed(forwarder.CpuSeconds(), 3), Fixed(ref_per, 2));
    std::string p99_ratio = Ratio(ours.latency.p99, ref.latency.p99);
    // Without an observed server our_per rests on no real sample, so no ratio is formed.
    std::string cpu_ratio = ctx.Observed() ? Ratio(our_per, ref_per) : "n/a";
    std::printf("  server / reference: p99 latency %s, CPU per relayed datagram %s\n", p99_ratio.c_str(),
                cpu_ratio.c_str());
    std::fflush(stdout);
    ctx.summary.push_back(
        "voice, " + std::to_string(k) + " members x " + std::to_string(o.voice_pps) +
        "/s: relay latency p50/p99/max " + Fixed(ours.latency.p50, 3) + "/" + Fixed(ours.latency.p99, 3) +
        "/" + Fixed(ours.latency.max, 3) + " ms, lost " + std::to_string(ours.lost) + " of " +
        std::to_string(ours.expected) + ", " + IfObserved(ctx, Fixed(our_per, 1)) +
        " us CPU per relayed datagram; vs reference: p99 " + p99_ratio + ", CPU " + cpu_ratio);
}

}  // namespace bench
