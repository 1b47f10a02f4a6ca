// The voice relay against the real server over loopback UDP: who hears whom in a voice room, where audio for
// a member goes and from which port, leaving by a move or a disconnect, and datagrams that must be dropped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/e2e/harness/server_process.h"
#include "tests/e2e/harness/server_test.h"
#include "tests/e2e/harness/tcp_client.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kVoiceRoom = "General Talk";
// For checks that something is NOT relayed; never a bound on how fast anything is.
constexpr Timeout kQuiet = 300ms;
// Datagrams that only make sure a relay path is in place; every receive below skips them.
constexpr std::string_view kSync = "sync";

struct Datagram {
    std::string bytes;
    std::string fromAddress;
    int fromPort = 0;
};

// A client's UDP socket, bound to address:0.
class UdpSocket {
public:
    explicit UdpSocket(const char* address = "127.0.0.1")
        : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) throw std::runtime_error("UDP socket");
        sockaddr_in local = Address(address, 0);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            throw std::runtime_error(std::string("UDP bind to ") + address);
        int size = 1 << 21;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    ~UdpSocket() { ::close(fd_); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    int Port() const {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        return ntohs(local.sin_port);
    }

    // To the server at 127.0.0.1:port.
    void SendTo(int port, std::string_view bytes) const {
        sockaddr_in to = Address("127.0.0.1", port);
        ASSERT_EQ(::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(bytes.size()));
    }

    // The next datagram that is not a sync datagram, or nullopt when none arrives within the timeout.
    std::optional<Datagram> Receive(Timeout timeout = DefaultTimeout) {
        const auto deadline = Clock::now() + timeout;
        while (true) {
            auto datagram = ReceiveAny(deadline);
            if (!datagram || datagram->bytes != kSync) return datagram;
        }
    }
    // Every non-sync datagram that arrives within the period.
    std::vector<Datagram> ReceiveFor(Timeout period) {
        std::vector<Datagram> got;
        const auto deadline = Clock::now() + period;
        while (auto datagram = ReceiveAny(deadline))
            if (datagram->bytes != kSync) got.push_back(*datagram);
        return got;
    }
    // True once a sync datagram has arrived within the timeout.
    bool ReceiveSync(Timeout timeout) {
        const auto deadline = Clock::now() + timeout;
        while (auto datagram = ReceiveAny(deadline)) {
            if (datagram->bytes == kSync) return true;
            unread_.push_back(*datagram);
        }
        return false;
    }

private:
    static sockaddr_in Address(const char* address, int port) {
        sockaddr_in result{};
        result.sin_family = AF_INET;
        result.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address, &result.sin_addr);
        return result;
    }

    std::optional<Datagram> ReceiveAny(Clock::time_point deadline) {
        if (!unread_.empty()) {
            Datagram first = unread_.front();
            unread_.erase(unread_.begin());
            return first;
        }
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd ready{fd_, POLLIN, 0};
            const int n = ::poll(&ready, 1, static_cast<int>(std::max<long long>(0, left.count())));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            std::string buffer(65536, '\0');
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t got =
                ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (got < 0) continue;  // e.g. a port-unreachable report after a send
            buffer.resize(static_cast<std::size_t>(got));
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            return Datagram{std::move(buffer), text, ntohs(from.sin_port)};
        }
    }

    int fd_;
    std::vector<Datagram> unread_;
};

// One client of the server with its UDP socket.
struct Member {
    std::string name;
    AdmittedClient client;
    UdpSocket udp;

    Member(int port, std::string username) : name(std::move(username)), client(Admit(port, name)) {}

    void Send(std::string_view bytes) const { udp.SendTo(client.udpPort, bytes); }
};

std::vector<std::string> Bytes(const std::vector<Datagram>& datagrams) {
    std::vector<std::string> bytes;
    for (const auto& datagram : datagrams) bytes.push_back(datagram.bytes);
    return bytes;
}

class Voice : public FixedUdpPortsServerTest {
protected:
    void SetUp() override {
        config.rooms = std::vector<RoomEntry>{{"Lobby", "chat"}};
        config.voicerooms = std::vector<RoomEntry>{{kVoiceRoom, "voice"}};
        Start();
    }

    std::unique_ptr<Member> Join(const std::string& name) {
        auto member = std::make_unique<Member>(*config.port, name);
        Move(*member, kVoiceRoom);
        return member;
    }
    // Waits for the answer, which comes once the member has left its old room and joined the new one.
    static void Move(Member& member, const std::string& room) {
        ASSERT_TRUE(member.client.tcp.SendLine(MoveLine(member.name, room)));
        while (auto message = member.client.tcp.ReadMessage()) {
            if (JsonField(*message, "Type") == "RoomMoveResponse") {
                ASSERT_EQ(JsonField(*message, "Status"), "GOOD") << *message;
                return;
            }
        }
        FAIL() << member.name << " got no answer to its move";
    }
    // The listener sends an empty datagram (where its audio goes from now on), then the speaker sends sync
    // datagrams until one reaches the listener's socket: both members' endpoints are then in place.
    static void Link(const Member& speaker, Member& listener) {
        listener.Send("");
        for (auto deadline = Clock::now() + DefaultTimeout; Clock::now() < deadline;) {
            speaker.Send(kSync);
            if (listener.udp.ReceiveSync(100ms)) return;
        }
        FAIL() << listener.name << " never heard " << speaker.name;
    }
};

TEST_F(Voice, MembersHearEachOtherUnchangedFromTheirOwnServerPortAndNeverThemselves) {
    auto ann = Join("ann");
    auto bob = Join("bob");
    Link(*ann, *bob);
    Link(*bob, *ann);

    const std::vector<std::string> payloads = {std::string("\0\x01\xff\r\n", 5), "x",
                                               std::string(65507, '\xa5')};  // the largest IPv4 payload
    for (const auto& payload : payloads) ann->Send(payload);
    for (const auto& payload : payloads) {
        auto got = bob->udp.Receive();
        ASSERT_TRUE(got) << "bob got no audio";
        EXPECT_EQ(got->bytes, payload);
        EXPECT_EQ(got->fromPort, bob->client.udpPort);
        EXPECT_EQ(got->fromAddress, "127.0.0.1");
    }
    bob->Send("reply");
    auto got = ann->udp.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, "reply");
    EXPECT_EQ(got->fromPort, ann->client.udpPort);

    EXPECT_EQ(Bytes(ann->udp.ReceiveFor(kQuiet)), std::vector<std::string>{});
    EXPECT_EQ(Bytes(bob->udp.ReceiveFor(kQuiet)), std::vector<std::string>{});
}

// Until it has sent a datagram, a member's audio goes to its TCP address at its "udpport" number, which on
// this machine is the server's own socket; a raw socket sees it on the way.
TEST_F(Voice, AudioForAMemberThatHasNotSentGoesToItsTcpAddressAtItsUdpPort) {
    const int raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
    if (raw < 0) GTEST_SKIP() << "needs CAP_NET_RAW to watch loopback UDP";
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{raw};

    auto ann = Join("ann");
    auto bob = Join("bob");  // never sends
    const std::string payload = "for bob's tcp address";
    ann->Send(payload);

    const auto deadline = Clock::now() + DefaultTimeout;
    bool seen = false;
    while (!seen && Clock::now() < deadline) {
        pollfd ready{raw, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        char packet[70000];
        const ssize_t n = ::recv(raw, packet, sizeof packet, 0);
        if (n < static_cast<ssize_t>(sizeof(iphdr) + sizeof(udphdr))) continue;
        const auto* ip = reinterpret_cast<const iphdr*>(packet);
        const std::size_t ipLength = ip->ihl * 4u;
        const auto* udp = reinterpret_cast<const udphdr*>(packet + ipLength);
        const std::string body(packet + ipLength + sizeof(udphdr), packet + n);
        seen = body == payload && ip->daddr == htonl(INADDR_LOOPBACK) &&
               ntohs(udp->dest) == bob->client.udpPort && ntohs(udp->source) == bob->client.udpPort;
    }
    EXPECT_TRUE(seen) << "no datagram from and to bob's udpport at 127.0.0.1";
}

TEST_F(Voice, AudioGoesWhereTheMembersLatestDatagramCameFromAndEmptyDatagramsAreNotRelayed) {
    auto ann = Join("ann");
    auto bob = Join("bob");
    Link(*bob, *ann);
    Link(*ann, *bob);  // bob's audio goes to his first socket now, an ephemeral port

    UdpSocket second;
    second.SendTo(bob->client.udpPort, "");  // moves where bob's audio goes, and is not relayed
    for (auto deadline = Clock::now() + DefaultTimeout; !second.ReceiveSync(100ms);) {
        ASSERT_LT(Clock::now(), deadline) << "bob's audio never moved to his second socket";
        ann->Send(kSync);
    }
    ann->Send("to the second socket");
    auto got = second.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, "to the second socket");
    EXPECT_EQ(got->fromPort, bob->client.udpPort);
    EXPECT_EQ(Bytes(bob->udp.ReceiveFor(kQuiet)), std::vector<std::string>{});

    // Had the empty datagram been relayed, it would reach ann before this one.
    second.SendTo(bob->client.udpPort, "after the empty one");
    got = ann->udp.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, "after the empty one");
}

TEST_F(Voice, ALoneMembersAudioIsDiscarded) {
    auto ann = Join("ann");
    ann->Send("nobody hears this");
    std::this_thread::sleep_for(3s);  // generous time for the server to take and drop it
    auto bob = Join("bob");
    Link(*ann, *bob);
    ann->Send("bob hears this");
    auto got = bob->udp.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, "bob hears this");
}

TEST_F(Voice, ConnectionsOfOneUserNameDoNotHearEachOtherWhileAThirdHearsBoth) {
    auto ann = Join("ann");
    auto annToo = Join("ann");
    auto cid = Join("cid");
    Link(*cid, *ann);
    Link(*cid, *annToo);
    Link(*ann, *cid);

    ann->Send("from ann");
    annToo->Send("from the other ann");
    std::vector<std::string> atCid;
    for (int i = 0; i < 2; ++i) {
        auto got = cid->udp.Receive();
        ASSERT_TRUE(got);
        atCid.push_back(got->bytes);
    }
    std::sort(atCid.begin(), atCid.end());
    EXPECT_EQ(atCid, (std::vector<std::string>{"from ann", "from the other ann"}));
    EXPECT_EQ(Bytes(ann->udp.ReceiveFor(kQuiet)), std::vector<std::string>{});
    EXPECT_EQ(Bytes(annToo->udp.ReceiveFor(kQuiet)), std::vector<std::string>{});
}

TEST_F(Voice, LeavingByAMoveStopsAudioBothWays) {
    auto ann = Join("ann");
    auto bob = Join("bob");
    auto cid = Join("cid");
    Link(*ann, *bob);
    Link(*ann, *cid);
    Link(*bob, *ann);

    Move(*bob, "Lobby");
    ann->Send("bob has left");
    bob->Send("bob in the lobby");
    auto got = cid->udp.Receive();  // ann's audio is relayed after the move
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, "bob has left");
    EXPECT_EQ(Bytes(bob->udp.ReceiveFor(kQuiet)), std::vector<std::string>{});
    EXPECT_EQ(Bytes(ann->udp.ReceiveFor(kQuiet)), std::vector<std::string>{});
    EXPECT_EQ(Bytes(cid->udp.ReceiveFor(kQuiet)), std::vector<std::string>{});
}

std::size_t ThreadsOf(pid_t pid) {
    std::size_t n = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++n;
    return n;
}

// True once the process runs at most `most` threads.
bool WaitForThreadsAtMost(pid_t pid, std::size_t most) {
    for (auto deadline = Clock::now() + DefaultTimeout; Clock::now() < deadline;) {
        if (ThreadsOf(pid) <= most) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A move into a voice room starts its sender threads before the join (16 of them here); a ban or a shutdown
// that meets it there, or just before or after, leaves the client out of every list with none of its
// threads left, and the members go on hearing each other.
TEST_F(Voice, ABanAndShutdownThatMeetMovesIntoTheRoomLeaveNothingBehind) {
    std::vector<std::unique_ptr<Member>> members;
    for (int i = 0; i < 8; ++i) members.push_back(Join("m" + std::to_string(i)));
    const std::size_t before = ThreadsOf(server.Pid());

    for (int round = 0; round < 12; ++round) {
        const std::string name = "mover" + std::to_string(round);
        AdmittedClient mover = Admit(*config.port, name);
        ASSERT_TRUE(mover.tcp.SendLine(MoveLine(name, kVoiceRoom)));
        if (round % 2 == 0) {
            ASSERT_TRUE(mover.tcp.SendLine(MoveLine(name, "Lobby")));
        }
        server.SendLine("ban " + name);
        const std::optional<std::string> rest = mover.tcp.ReadUntilClosed();
        ASSERT_TRUE(rest) << name;
        EXPECT_TRUE(rest->ends_with("Disconnect")) << name;
    }
    server.SendLine("showall active");
    server.WaitForLine("active users:");
    const std::string listed = server.ReadLine().value_or("");
    EXPECT_EQ(listed.find("mover"), std::string::npos) << listed;
    // Two to spare for helper threads that linger or start later; a mover's relay would leave 16.
    EXPECT_TRUE(WaitForThreadsAtMost(server.Pid(), before + 2)) << "a mover's sender threads stayed";
    Link(*members[0], *members[7]);
    Link(*members[7], *members[0]);

    std::vector<AdmittedClient> last;
    for (int i = 0; i < 4; ++i) last.push_back(Admit(*config.port, "last" + std::to_string(i)));
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(last[i].tcp.SendLine(MoveLine("last" + std::to_string(i), kVoiceRoom)));
    server.SendLine("endall");
    for (auto& client : last) {
        const std::optional<std::string> rest = client.tcp.ReadUntilClosed();
        ASSERT_TRUE(rest);
        EXPECT_TRUE(rest->ends_with("Disconnect"));
    }
    EXPECT_TRUE(server.ExpectExit().Success());
}

TEST_F(Voice, AudioSentInAChatRoomFollowsTheMoveIntoAVoiceRoomInOrder) {
    auto ann = Join("ann");
    auto bob = Join("bob");
    Link(*bob, *ann);

    Member cid(*config.port, "cid");  // in the lobby
    const std::vector<std::string> early = {"c1", "c2", "c3", "c4", "c5"};
    for (const auto& bytes : early) cid.Send(bytes);
    Move(cid, kVoiceRoom);

    std::vector<std::string> atAnn;
    for (std::size_t i = 0; i < early.size(); ++i) {
        auto got = ann->udp.Receive();
        ASSERT_TRUE(got) << "after " << i << " datagrams";
        atAnn.push_back(got->bytes);
    }
    EXPECT_EQ(atAnn, early);
}

TEST_F(Voice, LeavingByDisconnectingStopsAudioAndReleasesTheUdpPort) {
    auto ann = Join("ann");
    auto bob = Join("bob");
    auto cid = Join("cid");
    Link(*ann, *bob);
    Link(*ann, *cid);
    Link(*cid, *ann);
    const int cidPort = cid->client.udpPort;

    cid->client.tcp.Close();
    // The port is free again once the leave sequence has closed cid's socket, after cid left the room.
    bool released = false;
    for (auto deadline = Clock::now() + DefaultTimeout; !released && Clock::now() < deadline;) {
        const int probe = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int no = 0;
        ::setsockopt(probe, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_addr = in6addr_any;
        any.sin6_port = htons(static_cast<uint16_t>(cidPort));
        released = ::bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
        ::close(probe);
        if (!released) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(released) << "cid's UDP port " << cidPort << " stays bound";

    ann->Send("cid has gone");
    auto got = bob->udp.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, "cid has gone");
    EXPECT_EQ(Bytes(cid->udp.ReceiveFor(kQuiet)), std::vector<std::string>{});
    cid->Send("to a closed port");
    EXPECT_EQ(Bytes(ann->udp.ReceiveFor(kQuiet)), std::vector<std::string>{});
}

TEST_F(Voice, DatagramsFromAForeignAddressAreNeitherRelayedNorWhereAudioGoes) {
    auto ann = Join("ann");
    auto bob = Join("bob");
    Link(*ann, *bob);
    Link(*bob, *ann);

    UdpSocket foreign("127.0.0.2");
    foreign.SendTo(bob->client.udpPort, "foreign");
    foreign.SendTo(bob->client.udpPort, "");
    bob->Send("bob");  // behind the foreign ones on bob's socket: had they been queued, ann got them first
    auto got = ann->udp.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, "bob");

    // Nor does a foreign empty datagram move where bob's audio goes (no datagram of bob's follows this one).
    foreign.SendTo(bob->client.udpPort, "");
    std::this_thread::sleep_for(kQuiet);
    ann->Send("still to bob");
    got = bob->udp.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, "still to bob");
    EXPECT_EQ(Bytes(foreign.ReceiveFor(kQuiet)), std::vector<std::string>{});
}

// bob never sends: audio for him goes to his udpport number at 127.0.0.1, which is the server's own socket
// for him. That copy must not come back in as bob's audio.
TEST_F(Voice, AMemberThatHasNotSentCausesNoEchoAndNoDuplicate) {
    auto ann = Join("ann");
    auto cid = Join("cid");
    Link(*ann, *cid);
    Link(*cid, *ann);
    auto bob = Join("bob");

    const std::vector<std::string> sent = {"m1", "m2", "m3"};
    for (const auto& bytes : sent) ann->Send(bytes);
    std::vector<std::string> atCid;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        auto got = cid->udp.Receive();
        ASSERT_TRUE(got);
        atCid.push_back(got->bytes);
    }
    EXPECT_EQ(atCid, sent);
    EXPECT_EQ(Bytes(cid->udp.ReceiveFor(kQuiet)), std::vector<std::string>{});
    EXPECT_EQ(Bytes(ann->udp.ReceiveFor(kQuiet)), std::vector<std::string>{});
}

// Rooms take the shards in turn, so Lobby and Side live on different shards (on a machine with more than
// one CPU), and a member moving between them and the voice room moves its UDP socket along each time.
class VoiceAcrossShards : public Voice {
protected:
    void SetUp() override {
        config.rooms = std::vector<RoomEntry>{{"Lobby", "chat"}, {"Side", "chat"}};
        config.voicerooms = std::vector<RoomEntry>{{kVoiceRoom, "voice"}};
        Start();
    }
};

// Audio keeps flowing both ways after every return, and what the member sent while in a chat room on
// another shard follows it into the voice room.
TEST_F(VoiceAcrossShards, AMemberThatMovesBetweenShardsKeepsSpeakingAndHearing) {
    auto ann = Join("ann");
    auto cid = Join("cid");
    Link(*ann, *cid);
    Link(*cid, *ann);
    for (int round = 0; round < 6; ++round) {
        const std::string chatRoom = round % 2 == 0 ? "Side" : "Lobby";
        Move(*cid, chatRoom);
        const std::string early = "from " + chatRoom + " " + std::to_string(round);
        cid->Send(early);
        Move(*cid, kVoiceRoom);
        auto got = ann->udp.Receive();
        ASSERT_TRUE(got) << "round " << round;
        EXPECT_EQ(got->bytes, early);
        const std::string reply = "to cid " + std::to_string(round);
        ann->Send(reply);
        got = cid->udp.Receive();
        ASSERT_TRUE(got) << "round " << round;
        EXPECT_EQ(got->bytes, reply);
    }
    EXPECT_EQ(Bytes(cid->udp.ReceiveFor(kQuiet)), std::vector<std::string>{});
    EXPECT_EQ(Bytes(ann->udp.ReceiveFor(kQuiet)), std::vector<std::string>{});
}

}  // namespace
}  // namespace e2e
