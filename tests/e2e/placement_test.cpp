// Clients move to the shard of the room they move into: what a member of flooded rooms receives across its
// moves, and kicks, bans and shutdown that meet clients in the middle of one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

constexpr int kRooms = 4;

std::string RoomName(int room) { return "Room " + std::to_string(room); }
std::string Talker(int room) { return "talker" + std::to_string(room); }

// The number of a talker's line "Room R #N" in a relayed text or a history display line, or -1.
int LineNumber(const std::string& text, int room) {
    const std::string prefix = RoomName(room) + " #";
    const auto at = text.find(prefix);
    if (at == std::string::npos) return -1;
    return std::stoi(text.substr(at + prefix.size()));
}

class Placement : public ServerTest {
protected:
    void StartWithRooms() {
        for (int room = 0; room < kRooms; ++room) config.rooms->push_back({RoomName(room), "flooded"});
        Start();
    }
};

// Each room has a talker that floods it (the room lives on the talker's shard: its first member's); movers
// go from room to room, each saying a line right before every move. Every mover receives each talker line
// of its time in a room exactly once and in order: the first after the join is the one after the last in
// the move's history, and the lines that arrive before a move's answer are still the old room's. A mover's
// own line comes back before the answer to the move after it.
TEST_F(Placement, MembersMovingBetweenFloodedRoomsReceiveEachLineOfTheirTimeThereOnceInOrder) {
    StartWithRooms();
    std::atomic<bool> stop = false;
    std::vector<std::thread> talkers;
    std::vector<AdmittedClient> talking;
    for (int room = 0; room < kRooms; ++room) {
        talking.push_back(Admit(Port(), Talker(room)));
        ASSERT_TRUE(talking.back().tcp.SendLine(MoveLine(Talker(room), RoomName(room))));
        ASSERT_EQ(JsonField(talking.back().tcp.ReadJsonObject().value_or("{}"), "Status"), "GOOD");
    }
    for (int room = 0; room < kRooms; ++room) {
        // Each line waits for its echo, so the rooms stay busy at this machine's pace without a backlog.
        talkers.emplace_back([&, room] {
            TcpClient& tcp = talking[room].tcp;
            for (int n = 0; n < 200000 && !stop; ++n) {
                const std::string text = RoomName(room) + " #" + std::to_string(n);
                if (!tcp.SendLine(ChatLine(Talker(room), text))) return;
                for (;;) {
                    const auto object = tcp.ReadJsonObject();
                    if (!object) return;
                    if (JsonField(*object, "Username") == Talker(room)) break;
                }
            }
        });
    }

    constexpr int kMovers = 4;
    constexpr int kMoves = 24;
    std::vector<std::thread> movers;
    for (int m = 0; m < kMovers; ++m) {
        movers.emplace_back([&, m] {
            const std::string name = "mover" + std::to_string(m);
            AdmittedClient mover = Admit(Port(), name);
            int room = -1;      // the default room: no talker
            int expected = -1;  // the next line of the room's talker, once known
            for (int move = 0; move < kMoves; ++move) {
                const int next = (m + move) % kRooms;
                const std::string own = name + " before move " + std::to_string(move);
                ASSERT_TRUE(mover.tcp.SendLine(ChatLine(name, own)));
                ASSERT_TRUE(mover.tcp.SendLine(MoveLine(name, RoomName(next))));
                bool echoed = false;
                for (;;) {
                    const auto object = mover.tcp.ReadJsonObject();
                    ASSERT_TRUE(object) << name << " move " << move;
                    const std::string type = JsonField(*object, "Type").value_or("");
                    const std::string user = JsonField(*object, "Username").value_or("");
                    if (type == "RoomMoveResponse") {
                        ASSERT_EQ(JsonField(*object, "Status"), "GOOD");
                        EXPECT_TRUE(echoed) << name << ": the answer to move " << move << " came before "
                                            << "the line said before it";
                        room = next;
                        expected = -1;
                        const auto history = JsonStringArray(*object, "MessageHistory");
                        ASSERT_TRUE(history);
                        for (const std::string& line : *history) {
                            if (line.rfind(Talker(room) + ": ", 0) == 0)
                                expected = LineNumber(line, room) + 1;
                        }
                        break;
                    }
                    if (user == name) {
                        EXPECT_EQ(JsonField(*object, "Message"), own);
                        echoed = true;
                        continue;
                    }
                    if (user.rfind("talker", 0) != 0) continue;  // another mover
                    ASSERT_EQ(user, room >= 0 ? Talker(room) : "") << name << ": a line of another room";
                    const int number = LineNumber(JsonField(*object, "Message").value_or(""), room);
                    if (expected >= 0) {
                        ASSERT_EQ(number, expected) << name << " in " << RoomName(room);
                    }
                    expected = number + 1;
                }
                // A while in the room, reading what it hears.
                const auto until = std::chrono::steady_clock::now() + 20ms;
                while (std::chrono::steady_clock::now() < until) {
                    const auto object = mover.tcp.ReadJsonObject();
                    ASSERT_TRUE(object);
                    const std::string user = JsonField(*object, "Username").value_or("");
                    if (user != Talker(room)) continue;
                    const int number = LineNumber(JsonField(*object, "Message").value_or(""), room);
                    if (expected >= 0) {
                        ASSERT_EQ(number, expected) << name << " in " << RoomName(room);
                    }
                    expected = number + 1;
                }
            }
        });
    }
    for (auto& mover : movers) mover.join();
    stop = true;
    for (auto& talker : talkers) talker.join();
}

// Clients that are moving between rooms when the console bans them (which kicks them) or ends the server:
// each leaves once, with "Disconnect" last, and the server has none of them listed afterwards.
TEST_F(Placement, ABanAndShutdownThatMeetMovesLeaveEachClientOnce) {
    StartWithRooms();
    AdmittedClient anchor = Admit(Port(), "anchor");  // keeps Room 0 on a shard of its own
    ASSERT_TRUE(anchor.tcp.SendLine(MoveLine("anchor", RoomName(0))));
    ASSERT_EQ(JsonField(anchor.tcp.ReadJsonObject().value_or("{}"), "Status"), "GOOD");
    const auto leaveWhileMoving = [&](const std::string& name, const std::string& command) {
        AdmittedClient client = Admit(Port(), name);
        for (int room = 0; room < kRooms; ++room)
            ASSERT_TRUE(client.tcp.SendLine(MoveLine(name, RoomName(room))));
        server.SendLine(command);
        const std::optional<std::string> rest = client.tcp.ReadUntilClosed();
        ASSERT_TRUE(rest) << name;
        EXPECT_EQ(rest->size() >= 10 ? rest->substr(rest->size() - 10) : *rest, "Disconnect") << name;
    };
    for (int round = 0; round < 16; ++round) {
        leaveWhileMoving("banned" + std::to_string(round), "ban banned" + std::to_string(round));
    }
    // Every room still delivers, and to its members only.
    ASSERT_TRUE(anchor.tcp.SendLine(ChatLine("anchor", "still here")));
    EXPECT_EQ(JsonField(anchor.tcp.ReadJsonObject().value_or("{}"), "Message"), "still here");
    server.SendLine("showall active");
    server.WaitForLine("active users:");
    const std::string listed = server.ReadLine().value_or("");
    EXPECT_EQ(listed.find("banned"), std::string::npos) << listed;
    EXPECT_NE(listed.find("anchor"), std::string::npos) << listed;

    std::vector<AdmittedClient> last;
    for (int i = 0; i < 4; ++i) last.push_back(Admit(Port(), "last" + std::to_string(i)));
    for (int i = 0; i < 4; ++i) {
        for (int room = 0; room < kRooms; ++room)
            ASSERT_TRUE(last[i].tcp.SendLine(MoveLine("last" + std::to_string(i), RoomName(room))));
    }
    server.SendLine("endall");
    for (auto& client : last) {
        const std::optional<std::string> rest = client.tcp.ReadUntilClosed();
        ASSERT_TRUE(rest);
        EXPECT_EQ(rest->size() >= 10 ? rest->substr(rest->size() - 10) : *rest, "Disconnect");
    }
    EXPECT_TRUE(server.ExpectExit().Success());
}

}  // namespace
}  // namespace e2e
