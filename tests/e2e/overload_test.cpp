// A server that cannot keep up, made so by holding its one shard (a plug-in that waits for the test) while
// the senders' lines pile up: it reads more slowly instead of cutting the clients that keep up, cuts the
// one that does not read, tells the episode at the console once, and keeps each sender's order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness/server_process.h"
#include "tests/e2e/harness/server_test.h"
#include "tests/e2e/harness/tcp_client.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSaturated =
    "The server cannot keep up: it reads from its clients more slowly for now.";
constexpr const char* kCaughtUp = "The server keeps up again: it reads from its clients at full speed.";
// Eight lines of this size to each of a dozen members pass the server's budget, and one read of a socket
// takes that many.
constexpr std::size_t kPadding = 8000;

std::string Padded(int index) { return std::to_string(index) + "." + std::string(kPadding, 'p'); }

// What one member received, read by a thread of its own until it has every sender's lines (and, when
// `notices` is set, that many leave notices).
struct Received {
    std::vector<std::string> lines;    // "sender:index" of the senders' lines, in arrival order
    std::vector<std::string> notices;  // the user names of leave notices
    bool moveAnswered = false;
    std::size_t linesBeforeMove = 0;  // own lines echoed before the move's answer
    bool ended = false;               // the stream ended or a read timed out first
};

class Overload : public ServerTest {
protected:
    // On one CPU, the server has one shard; otherwise the plug-in holds the default room's shard alone.
    void StartHeld(bool oneCpu = true) {
        config.pluginsEnabled = true;
        config.plugins = NameList{"hold"};
        server.CopyPlugin("hold");
        ASSERT_EQ(::mkfifo((server.WorkDir() / "release").c_str(), 0600), 0);
        std::optional<OneCpuForChildren> pin;
        if (oneCpu) pin.emplace();
        Start();
    }

    // The holder's line reaches the plug-in, which then holds the server's only shard.
    void Hold(AdmittedClient& holder) {
        ASSERT_TRUE(holder.tcp.SendLine(ChatLine("holder", "hold")));
        const auto deadline = std::chrono::steady_clock::now() + DefaultTimeout;
        while (!std::filesystem::exists(server.WorkDir() / "held")) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the plug-in was not called";
            std::this_thread::sleep_for(5ms);
        }
    }

    void Release() {
        const auto deadline = std::chrono::steady_clock::now() + DefaultTimeout;
        for (;;) {
            // Without a reader yet (the plug-in is just about to open it) the open fails with ENXIO.
            const int fd = ::open((server.WorkDir() / "release").c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                ::close(fd);
                return;
            }
            ASSERT_EQ(errno, ENXIO);
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the plug-in does not wait";
            std::this_thread::sleep_for(1ms);
        }
    }

    // Reads chat lines from the senders ("s0", "s1", ...) until it has `expected` of them and `notices`
    // leave notices; the own lines of `self` count as well, and the move's answer is noted.
    static void ReadRoom(TcpClient& tcp, std::size_t expected, std::size_t notices, const std::string& self,
                         Received& out) {
        while (out.lines.size() < expected || out.notices.size() < notices) {
            const std::optional<std::string> object = tcp.ReadJsonObject();
            if (!object) {
                out.ended = true;
                return;
            }
            const std::string type = JsonField(*object, "Type").value_or("");
            const std::string user = JsonField(*object, "Username").value_or("");
            if (type == "RoomMoveResponse") {
                out.moveAnswered = true;
                out.linesBeforeMove = static_cast<std::size_t>(
                    std::count_if(out.lines.begin(), out.lines.end(),
                                  [&](const std::string& line) { return line.rfind(self + ":", 0) == 0; }));
            } else if (type == "MessageOutgoingDisconnect") {
                out.notices.push_back(user);
            } else if (type == "MessageOutgoing" && user.size() > 1 && user[0] == 's') {
                const std::string message = JsonField(*object, "Message").value_or("");
                out.lines.push_back(user + ":" + message.substr(0, message.find('.')));
            }
        }
    }

    // Until a sender's thread has written what one socket read of the server takes.
    static void WaitUntilWritten(const std::atomic<std::size_t>& written) {
        const auto deadline = std::chrono::steady_clock::now() + DefaultTimeout;
        while (written < 64 * 1024) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the sender is stuck";
            std::this_thread::sleep_for(1ms);
        }
    }

    // The holder, the senders "s0", "s1", ... and the readers "r0", ..., admitted in that order.
    struct Room {
        AdmittedClient holder;
        std::vector<AdmittedClient> senders, readers;

        // The holder's, the senders' and the readers' connections.
        std::vector<TcpClient*> Members() {
            std::vector<TcpClient*> members = {&holder.tcp};
            for (auto& client : senders) members.push_back(&client.tcp);
            for (auto& client : readers) members.push_back(&client.tcp);
            return members;
        }
    };
    Room Gather(int senders, int readers) {
        Room room{Admit(Port(), "holder"), {}, {}};
        for (int s = 0; s < senders; ++s) room.senders.push_back(Admit(Port(), "s" + std::to_string(s)));
        for (int r = 0; r < readers; ++r) room.readers.push_back(Admit(Port(), "r" + std::to_string(r)));
        return room;
    }

    // Holds the shard; while every member reads on a thread of its own, every sender writes `each` padded
    // lines (each has a socket read's worth waiting when the shard goes on); then releases the shard and
    // returns once each member has read every line and `notices` leave notices (or its stream ended).
    void FloodWhileHeld(AdmittedClient& holder, std::vector<AdmittedClient>& senders,
                        const std::vector<TcpClient*>& members, int each, std::size_t notices,
                        std::vector<Received>& received) {
        const std::size_t all = senders.size() * static_cast<std::size_t>(each);
        received.assign(members.size(), Received{});
        Hold(holder);
        std::vector<std::atomic<std::size_t>> written(senders.size());
        std::vector<std::jthread> threads;
        for (std::size_t m = 0; m < members.size(); ++m) {
            threads.emplace_back([&, m] { ReadRoom(*members[m], all, notices, "", received[m]); });
        }
        for (std::size_t s = 0; s < senders.size(); ++s) {
            threads.emplace_back([&, s] {
                const std::string name = "s" + std::to_string(s);
                for (int i = 0; i < each; ++i) {
                    if (!senders[s].tcp.SendLine(ChatLine(name, Padded(i)))) return;
                    written[s] += kPadding;
                }
            });
        }
        for (std::size_t s = 0; s < senders.size(); ++s) WaitUntilWritten(written[s]);
        Release();
    }

    // Every member received every line once, each sender's in order and all in the first member's order,
    // and the leave notices named.
    static void ExpectEveryLineInOneOrder(const std::vector<Received>& received, std::size_t all,
                                          const std::vector<std::string>& notices) {
        for (std::size_t m = 0; m < received.size(); ++m) {
            SCOPED_TRACE("member " + std::to_string(m));
            const Received& got = received[m];
            EXPECT_FALSE(got.ended);
            EXPECT_EQ(got.notices, notices);
            ASSERT_EQ(got.lines.size(), all);
            EXPECT_TRUE(got.lines == received[0].lines) << "another order than the holder's";
            std::map<std::string, int> next;
            for (const std::string& line : got.lines) {
                const std::string sender = line.substr(0, line.find(':'));
                EXPECT_EQ(line, sender + ":" + std::to_string(next[sender]++));
            }
        }
    }

    std::size_t ConsoleCount(const std::string& text) const {
        const auto& lines = server.Lines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
    }
};

// Every member but one reads; the senders' lines wait in their sockets while the shard is held, so the
// server passes its budget as soon as it reads again. The stalled member alone is cut; every other member
// receives every line, each sender's in order and all in one order, and the episode is one warning and one
// recovery line.
TEST_F(Overload, SaturatedServerCutsOnlyTheStalledReaderAndTheOthersReceiveEveryLineInOrder) {
    StartHeld();
    // Twenty senders' first reads come to more than the unsent bound for every member: a server that read
    // them all before writing would cut the members that do read.
    constexpr int kSenders = 20;
    constexpr int kReaders = 8;
    constexpr int kEach = 25;  // 4 MB in all: far past what the stalled member may have unsent
    constexpr std::size_t kAll = kSenders * kEach;

    TcpClient::Options small;
    small.receiveBuffer = 4096;
    AdmittedClient stalled = Admit(Port(), "stalled", small);
    Room room = Gather(kSenders, kReaders);

    std::vector<Received> received;
    FloodWhileHeld(room.holder, room.senders, room.Members(), kEach, 1, received);
    EXPECT_TRUE(stalled.tcp.ReadUntilClosed()) << "the stalled member was not cut";
    ExpectEveryLineInOneOrder(received, kAll, {"stalled"});
    server.WaitForLine(kCaughtUp);
    EXPECT_EQ(ConsoleCount(kSaturated), 1u);
    EXPECT_EQ(ConsoleCount(kCaughtUp), 1u);
    const auto& lines = server.Lines();
    EXPECT_LT(std::find(lines.begin(), lines.end(), kSaturated),
              std::find(lines.begin(), lines.end(), kCaughtUp));
}

// One sender floods past the budget and then moves: the server stops reading it, reads it again once the
// members have taken what it owed them, and the move's answer still follows the echo of every line before it.
TEST_F(Overload, AFloodingSenderIsReadAgainOnceTheBacklogDrainsAndItsEchoesPrecedeTheMoveAnswer) {
    StartHeld();
    constexpr int kReaders = 10;
    constexpr int kLines = 100;

    AdmittedClient holder = Admit(Port(), "holder");
    AdmittedClient flooder = Admit(Port(), "s0");
    std::vector<AdmittedClient> readers;
    for (int r = 0; r < kReaders; ++r) readers.push_back(Admit(Port(), "r" + std::to_string(r)));

    Received atFlooder;
    std::vector<Received> atOthers(1 + kReaders);
    Hold(holder);
    {
        std::vector<std::jthread> threads;
        threads.emplace_back([&] { ReadRoom(holder.tcp, kLines, 0, "", atOthers[0]); });
        for (int r = 0; r < kReaders; ++r)
            threads.emplace_back([&, r] { ReadRoom(readers[r].tcp, kLines, 0, "", atOthers[1 + r]); });
        std::atomic<std::size_t> written = 0;
        threads.emplace_back([&] {
            for (int i = 0; i < kLines; ++i) {
                if (!flooder.tcp.SendLine(ChatLine("s0", Padded(i)))) return;
                written += kPadding;
            }
            EXPECT_TRUE(flooder.tcp.SendLine(MoveLine("s0", "Tech Talk")));
        });
        threads.emplace_back([&] {
            ReadRoom(flooder.tcp, kLines, 0, "s0", atFlooder);
            while (!atFlooder.moveAnswered && !atFlooder.ended) {
                const std::optional<std::string> object = flooder.tcp.ReadJsonObject();
                atFlooder.ended = !object;
                if (object && JsonField(*object, "Type") == "RoomMoveResponse") {
                    atFlooder.moveAnswered = true;
                    atFlooder.linesBeforeMove = atFlooder.lines.size();
                }
            }
        });
        // The first socket read after the hold takes a read's worth of the flooder's lines.
        WaitUntilWritten(written);
        Release();
    }

    server.WaitForLine(kSaturated);
    EXPECT_FALSE(atFlooder.ended);
    EXPECT_TRUE(atFlooder.moveAnswered);
    EXPECT_EQ(atFlooder.linesBeforeMove, static_cast<std::size_t>(kLines))
        << "the answer came before an echo";
    for (const Received& got : atOthers) {
        EXPECT_FALSE(got.ended);
        EXPECT_TRUE(got.lines == atFlooder.lines);
    }
    // Read again in the new room.
    ASSERT_TRUE(flooder.tcp.SendLine(ChatLine("s0", "moved")));
    EXPECT_EQ(flooder.tcp.ReadJsonObject(),
              OutgoingJson("MessageOutgoing", "s0", "moved", "2024-03-05T14:07:09"));
}

// The default room's members all live on its shard, which the plug-in holds while the senders' lines pile
// up; once it goes on, the shard falls behind and hands members to other shards (on a machine with more than
// one) while the lines flow. Every member still receives every line once, all in one order.
TEST_F(Overload, AShardThatFallsBehindSpreadsItsRoomWithoutLosingOrReorderingALine) {
    StartHeld(false);
    constexpr int kSenders = 12;
    constexpr int kReaders = 8;
    constexpr int kEach = 30;
    Room room = Gather(kSenders, kReaders);
    std::vector<Received> received;
    FloodWhileHeld(room.holder, room.senders, room.Members(), kEach, 0, received);
    ExpectEveryLineInOneOrder(received, kSenders * kEach, {});
}

}  // namespace
}  // namespace e2e
