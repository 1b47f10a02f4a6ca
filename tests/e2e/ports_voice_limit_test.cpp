// A voice room's member limit against the real server: a move into a full voice room is refused and the
// client stays where it was; a full default voice room turns new connections away without an answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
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
    // Console lines up to now that say the room is full; a console command's answer marks "now", since the
    // warning is written before the refused client hears anything.
    std::size_t FullLines() {
        server.SendLine("showall banned");
        server.WaitForLine("No banned users.");
        const auto& lines = server.Lines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), kFullLine));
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
