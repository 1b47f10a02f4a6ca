// A voice room's limits against the real server: a move into a full voice room, or into one that cannot
// start the mover's sender threads, is refused and the client stays where it was; a full default voice room
// turns new connections away without an answer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/harness/server_process.h"
#include "tests/e2e/harness/server_test.h"
#include "tests/e2e/harness/tcp_client.h"

namespace e2e {
namespace {

constexpr const char* kVoiceRoom = "General Talk";
constexpr int kLimit = 32;
constexpr const char* kFullLine = "Voice room 'General Talk' is full: it holds at most 32 members.";

class VoiceLimit : public FixedUdpPortsServerTest {
protected:
    void Start(std::vector<RoomEntry> rooms) {
        config.rooms = std::move(rooms);
        config.voicerooms = std::vector<RoomEntry>{{kVoiceRoom, "voice"}};
        ServerTest::Start();
    }

    // The status of the answer to a move; other messages that arrive first are skipped.
    static std::string Move(AdmittedClient& client, const std::string& name, const std::string& room) {
        EXPECT_TRUE(client.tcp.SendLine(MoveLine(name, room)));
        while (auto message = client.tcp.ReadMessage()) {
            if (JsonField(*message, "Type") == "RoomMoveResponse") {
                EXPECT_EQ(JsonField(*message, "Status") == "BAD_ROOM_NAME",
                          *message == MoveResponseJson("BAD_ROOM_NAME"))
                    << "a refusal carries an empty history: " << *message;
                return JsonField(*message, "Status").value_or("");
            }
        }
        ADD_FAILURE() << name << " got no answer to its move";
        return "";
    }
    // Console lines up to now that say `line` (the room is full, by default); a console command's answer
    // marks "now", since the warning is written before the refused client hears anything.
    std::size_t FullLines(const std::string& line = kFullLine) {
        server.SendLine("showall banned");
        server.WaitForLine("No banned users.");
        const auto& lines = server.Lines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }
};

// Distinct user names, so that the server really runs a sender thread for every ordered pair.
TEST_F(VoiceLimit, TheMoveOfA33rdMemberIsRefusedAndTheClientStaysWhereItWas) {
    Start({{"Lobby", "chat"}});
    std::vector<AdmittedClient> members;
    for (int i = 0; i < kLimit; ++i) {
        const std::string name = "m" + std::to_string(i);
        members.push_back(Admit(Port(), name));
        ASSERT_EQ(Move(members.back(), name, kVoiceRoom), "GOOD") << name;
    }
    AdmittedClient lob = Admit(Port(), "lob");
    AdmittedClient late = Admit(Port(), "late");

    EXPECT_EQ(Move(late, "late", kVoiceRoom), "BAD_ROOM_NAME");
    EXPECT_EQ(FullLines(), 1u);

    // Still in the lobby: its chat reaches the lobby, itself included.
    const std::string relayed = OutgoingJson("MessageOutgoing", "late", "still here", "2024-03-05T14:07:09");
    ASSERT_TRUE(late.tcp.SendLine(ChatLine("late", "still here")));
    EXPECT_EQ(late.tcp.ReadJsonObject(), relayed);
    EXPECT_EQ(lob.tcp.ReadJsonObject(), relayed);

    // A member may move into its own full room; one that leaves frees its place for the next.
    EXPECT_EQ(Move(members[0], "m0", kVoiceRoom), "GOOD");
    EXPECT_EQ(Move(members[0], "m0", "Lobby"), "GOOD");
    EXPECT_EQ(Move(late, "late", kVoiceRoom), "GOOD");
    EXPECT_EQ(Move(members[0], "m0", kVoiceRoom), "BAD_ROOM_NAME");
    EXPECT_EQ(FullLines(), 2u);
}

// A cgroup of the v1 pids hierarchy that holds a process (all of its threads) and lets it have only
// `headroom` tasks more than it has when moved in. Its tasks go back to the test's own cgroup, and it is
// removed, on destruction. Skip() says why when this host does not permit it.
class PidsLimit {
public:
    PidsLimit(pid_t pid, int headroom) {
        const std::string parent = OwnCgroup();
        if (parent.empty()) {
            skip_ = "no cgroup v1 pids hierarchy at " + std::string(kHierarchy);
            return;
        }
        parent_ = std::string(kHierarchy) + parent;
        dir_ = parent_ + "/corvel-test-" + std::to_string(::getpid()) + "-" + std::to_string(pid);
        if (::mkdir(dir_.c_str(), 0755) != 0) {
            skip_ = "cannot make " + dir_ + ": " + std::strerror(errno);
            dir_.clear();
            return;
        }
        if (!Write(dir_ + "/cgroup.procs", std::to_string(pid))) {
            skip_ = "cannot move the server into " + dir_ + ": " + std::strerror(errno);
            return;
        }
        base_ = Current();
        if (!Write(dir_ + "/pids.max", std::to_string(base_ + headroom)))
            skip_ = "cannot set pids.max: " + std::string(std::strerror(errno));
    }
    ~PidsLimit() {
        if (dir_.empty()) return;
        std::ifstream procs(dir_ + "/cgroup.procs");
        for (std::string pid; std::getline(procs, pid);) Write(parent_ + "/cgroup.procs", pid);
        ::rmdir(dir_.c_str());
    }
    PidsLimit(const PidsLimit&) = delete;
    PidsLimit& operator=(const PidsLimit&) = delete;

    const std::string& Skip() const { return skip_; }
    // Tasks past those the process had when moved in.
    int Extra() const { return Current() - base_; }
    // A joined thread may be counted a moment longer; waits until at most `extra` are.
    bool WaitForExtraAtMost(int extra) const {
        const auto deadline = std::chrono::steady_clock::now() + DefaultTimeout;
        while (Extra() > extra) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

private:
    static constexpr const char* kHierarchy = "/sys/fs/cgroup/pids";

    // The path of this process's pids cgroup in the hierarchy, or "" when there is none.
    static std::string OwnCgroup() {
        struct stat info {};
        if (::stat((std::string(kHierarchy) + "/cgroup.procs").c_str(), &info) != 0) return "";
        std::ifstream cgroups("/proc/self/cgroup");
        for (std::string line; std::getline(cgroups, line);) {
            // "8:pids:/some/path"
            const auto first = line.find(':');
            const auto second = line.find(':', first + 1);
            if (first == std::string::npos || second == std::string::npos) continue;
            if (line.substr(first + 1, second - first - 1) != "pids") continue;
            const std::string path = line.substr(second + 1);
            return path == "/" ? "/." : path;
        }
        return "";
    }
    static bool Write(const std::string& file, const std::string& text) {
        std::ofstream out(file);
        out << text << std::flush;
        return static_cast<bool>(out);
    }
    int Current() const {
        std::ifstream in(dir_ + "/pids.current");
        int current = 0;
        in >> current;
        return current;
    }

    std::string skip_;
    std::string parent_;
    std::string dir_;
    int base_ = 0;
};

// Member n (from 0) needs 2n sender threads: one toward and one from each member there. With 13 threads to
// spare, four members take 12 of them, and the fifth's relay fails at its second thread.
TEST_F(VoiceLimit, AMoveWhoseSenderThreadsCannotStartIsRefusedAndTheClientStaysWhereItWas) {
    const std::string noThreadLine =
        "Voice room 'General Talk' cannot take members for now: an audio sender thread cannot be started "
        "(Resource temporarily unavailable).";
    Start({{"Lobby", "chat"}});
    std::vector<AdmittedClient> members;
    for (int i = 0; i < 6; ++i) members.push_back(Admit(Port(), "m" + std::to_string(i)));
    AdmittedClient lob = Admit(Port(), "lob");
    PidsLimit limit(server.Pid(), 13);
    if (!limit.Skip().empty()) GTEST_SKIP() << limit.Skip();

    for (int i = 0; i < 4; ++i) ASSERT_EQ(Move(members[i], "m" + std::to_string(i), kVoiceRoom), "GOOD");
    EXPECT_EQ(Move(members[4], "m4", kVoiceRoom), "BAD_ROOM_NAME");
    EXPECT_EQ(Move(members[5], "m5", kVoiceRoom), "BAD_ROOM_NAME");
    EXPECT_EQ(FullLines(noThreadLine), 1u) << "one line for the episode";
    EXPECT_EQ(limit.Extra(), 12) << "the threads of the refused relays are gone";

    // Still in the lobby: its chat reaches the lobby, and not the voice room.
    const std::string relayed = OutgoingJson("MessageOutgoing", "m4", "still here", "2024-03-05T14:07:09");
    ASSERT_TRUE(members[4].tcp.SendLine(ChatLine("m4", "still here")));
    EXPECT_EQ(members[4].tcp.ReadJsonObject(), relayed);
    EXPECT_EQ(lob.tcp.ReadJsonObject(), relayed);
    const std::string voice = OutgoingJson("MessageOutgoing", "m0", "voice", "2024-03-05T14:07:09");
    ASSERT_TRUE(members[0].tcp.SendLine(ChatLine("m0", "voice")));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(members[i].tcp.ReadJsonObject(), voice) << i;

    // A member that leaves frees its threads; a join that gets all of its threads ends the episode.
    EXPECT_EQ(Move(members[0], "m0", "Lobby"), "GOOD");
    ASSERT_TRUE(limit.WaitForExtraAtMost(6));
    EXPECT_EQ(Move(members[4], "m4", kVoiceRoom), "GOOD");
    EXPECT_EQ(Move(members[5], "m5", kVoiceRoom), "BAD_ROOM_NAME");
    EXPECT_EQ(FullLines(noThreadLine), 2u);
}

// With no chat room the voice room is the default room, which a new client joins during its handshake.
TEST_F(VoiceLimit, AFullDefaultVoiceRoomTurnsANewConnectionAwayWithoutAnAnswer) {
    Start({});
    std::vector<AdmittedClient> members;
    for (int i = 0; i < kLimit; ++i) {
        members.push_back(Admit(Port(), "m" + std::to_string(i)));
        ASSERT_EQ(JsonField(members.back().greeting, "Status"), "GOOD");
    }

    TcpClient refused(Port());
    ASSERT_TRUE(refused.SendLine(ConnectLine("late")));
    EXPECT_EQ(refused.ReadUntilClosed(), "");
    EXPECT_EQ(FullLines(), 1u);

    // The connection is closed only after the member has left its room.
    ASSERT_TRUE(members[0].tcp.SendLine("{\"Type\":\"IncomingMessageToDisconnect\"}"));
    EXPECT_TRUE(members[0].tcp.ReadUntilClosed().has_value());
    AdmittedClient late = Admit(Port(), "late");
    EXPECT_EQ(JsonField(late.greeting, "Status"), "GOOD");
}

}  // namespace
}  // namespace e2e
