// Tests of RoomManager: building the registry from a room layout with its stored histories, the default
// room, lookups by exact name, the history lookups and room moves.
#include "server/rooms/room_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "messages/json/value.h"
#include "server/platform/console.h"
#include "server/rooms/fake_room_member.h"
#include "server/storage/database.h"
#include "server/storage/message_store.h"
#include "server/storage/room_config_edits.h"
#include "server/storage/schema.h"
#include "server/storage/stored_row.h"

namespace Program {
namespace {

namespace Db = DatabaseManager;
using Testing::FakeRoomMember;

using Testing::StoreRow;

// One row for Layout. Both fields are plain strings, so a null entry or a missing name cannot be
// written this way; the broken-layout test adds those by hand.
struct Entry {
    std::string name;
    std::string description;
};

// Pushes through `->` without a check, so it relies on a default-constructed layout already
// holding two empty lists. A test that needs an absent list resets it afterwards.
RoomDefinedSchema Layout(const std::vector<Entry>& chat, const std::vector<Entry>& voice) {
    RoomDefinedSchema layout;
    for (const Entry& e : chat) layout.rooms->push_back(rooms{e.name, e.description});
    for (const Entry& e : voice) layout.voicerooms->push_back(voicerooms{e.name, e.description});
    return layout;
}

// InitializeRooms reads the stored history of each room it builds, so a name needs its table here
// before a layout may use it.
void CreateHistoryTables(const std::vector<std::string>& names) {
    std::vector<Json::Value> array;
    for (const std::string& name : names)
        array.push_back(Json::Value::Object({{"name", Json::Value::String(name)}}));
    Db::CreateRoomsAndMessageHistoryTables(Json::Value::Array(std::move(array)));
}

// The row number doubles as the seconds field of the time stamp, so rows are stored oldest first
// and a count has to stay below 60.
void StoreRows(const std::string& room, int count) {
    for (int i = 1; i <= count; ++i) {
        StoreRow(room, "ann", "row " + std::to_string(i), *Json::DateTime::FromFields(2024, 1, 1, 0, 0, i),
                 "IncomingMessage");
    }
}

// An absent text shows up as "<absent>", which keeps it distinct from an empty one in a failed
// comparison.
std::vector<std::string> Texts(const std::vector<MessageOutgoing>& history) {
    std::vector<std::string> texts;
    for (const MessageOutgoing& m : history) texts.push_back(m.Message.value_or("<absent>"));
    return texts;
}

// Gives each test an in-memory database with empty history tables, an empty registry and a
// captured console. The registry and the port switch are global to the process, so both are put
// back after each test.
class RoomManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Db::OpenConnection(":memory:");
        Db::FlushMessageQueue();
        // The names that the layouts below may use. "No Table" is left out on purpose: the
        // broken-layout test needs a room whose history cannot be read.
        CreateHistoryTables(
            {"General Discussion", "Secret Meeting", "Tech Talk", "General Talk", "A", "B", "V"});
        RoomManager::ResetForTests();
        // The rooms still report 5000, 5010 and so on as their port texts, but a fixed port that
        // is already taken on the host cannot fail a test.
        RoomManager::SetSystemChosenVoicePortsForTests(true);
        Platform::Console::SetOutputForTests([this](std::string_view text) { console_ += text; });
    }
    void TearDown() override {
        // The capturing lambda holds `this`, so it has to go before the fixture is destroyed.
        Platform::Console::SetOutputForTests(nullptr);
        RoomManager::ResetForTests();
        RoomManager::SetSystemChosenVoicePortsForTests(false);
        Db::StopMessageStore();
    }

    // What was printed since SetUp. Tests compare the whole string, so an unexpected extra line
    // fails them too.
    std::string console_;
};

TEST_F(RoomManagerTest, DefaultLayoutBuildsEveryRoomWithItsStoredHistory) {
    StoreRows("General Discussion", 3);
    RoomManager::InitializeRooms(
        Layout({{"General Discussion", "d1"}, {"Secret Meeting", "d2"}, {"Tech Talk", "d3"}},
               {{"General Talk", "d4"}}));

    EXPECT_EQ(RoomManager::DefaultRoom, "General Discussion");
    EXPECT_EQ(RoomManager::ChatRooms.size(), 3u);
    ASSERT_EQ(RoomManager::VoiceRooms.size(), 1u);
    const auto& talk = RoomManager::VoiceRooms.at("General Talk");
    // The first voice entry has index 0: 5000 + 10 * 0.
    EXPECT_EQ(talk->Port, "5000");
    EXPECT_EQ(talk->Kind, RoomKind::Voice);
    EXPECT_EQ(talk->Description, "d4");
    EXPECT_EQ(RoomManager::ChatRooms.at("Tech Talk")->Description, "d3");

    EXPECT_EQ(Texts(RoomManager::GetRoomMessageHistory("General Discussion", Roombase::HistoryTail)),
              (std::vector<std::string>{"row 1", "row 2", "row 3"}));
    EXPECT_TRUE(RoomManager::GetRoomMessageHistory("Tech Talk", Roombase::HistoryTail).empty());
    // A known room with no stored rows gives an empty list without the warning that an unknown
    // name causes.
    EXPECT_EQ(console_, "");
}

// Rows older than the tail are never read back: not even an unreadable time stamp among them stops the start.
TEST_F(RoomManagerTest, StartUpReadsOnlyTheStoredTail) {
    {
        Platform::MutexLock lock(Db::ConnectionLock());
        // Inserted before the numbered rows, which makes it the oldest. The table name is the room
        // name without its space.
        Db::Connection().Execute(
            "INSERT INTO TechTalk_MessageHistory (Username, Contents, Timestamp, Type) "
            "VALUES ('ann', 'unreadable', 'yesterday', 'IncomingMessage')");
    }
    // With the unreadable row the table holds 26 rows; the tail of 20 starts at row 6.
    StoreRows("Tech Talk", 25);
    // One row more than the tail, the smallest count at which something is left out: row 1.
    StoreRows("General Talk", 21);
    RoomManager::InitializeRooms(Layout({{"Tech Talk", ""}}, {{"General Talk", ""}}));

    // Both ends are included: rows(6, 25) gives 20 texts.
    const auto rows = [](int first, int last) {
        std::vector<std::string> texts;
        for (int i = first; i <= last; ++i) texts.push_back("row " + std::to_string(i));
        return texts;
    };
    EXPECT_EQ(Texts(RoomManager::GetRoomMessageHistory("Tech Talk", Roombase::HistoryTail)), rows(6, 25));
    EXPECT_EQ(Texts(RoomManager::GetRoomMessageHistory("General Talk", Roombase::HistoryTail)), rows(2, 21));
}

TEST_F(RoomManagerTest, DefaultRoomIsTheFirstChatRoomElseTheFirstVoiceRoom) {
    // "B" stands before "A" in the first case, so a default taken from the sorted map instead of
    // the layout's order would show.
    const struct {
        RoomDefinedSchema layout;
        std::string defaultRoom;
    } cases[] = {
        {Layout({{"B", ""}, {"A", ""}}, {{"V", ""}}), "B"},
        {Layout({}, {{"A", ""}, {"B", ""}}), "A"},
        {Layout({}, {}), ""},
    };
    for (const auto& c : cases) {
        // InitializeRooms sets the default room only while it is empty, so without the reset "B"
        // would survive into the later cases.
        RoomManager::ResetForTests();
        RoomManager::InitializeRooms(c.layout);
        EXPECT_EQ(RoomManager::DefaultRoom, c.defaultRoom);
    }
    // The last case: no room at all.
    EXPECT_EQ(RoomManager::GetRoomByName(""), nullptr);
    EXPECT_TRUE(RoomManager::GetRoomMessageHistory("", Roombase::HistoryTail).empty());
    // One line only: GetRoomByName stays silent on a miss, and the warning comes from the history
    // lookup.
    EXPECT_EQ(console_, "Room '' does not exist.\n");
}

TEST_F(RoomManagerTest, VoicePortsCountEveryEntryAndRepeatedNamesKeepTheLaterRoom) {
    StoreRows("A", 2);
    // The voice entries have the indexes 0, 1 and 2, hence the ports 5000, 5010 and 5020. The
    // second "V" replaces the first in the map and brings its own port, while the port of the
    // replaced room stays taken.
    RoomManager::InitializeRooms(
        Layout({{"A", "first"}, {"B", ""}, {"A", "second"}}, {{"V", "v0"}, {"B", "b1"}, {"V", "v2"}}));

    EXPECT_EQ(RoomManager::DefaultRoom, "A");
    EXPECT_EQ(RoomManager::ChatRooms.size(), 2u);
    const auto& a = RoomManager::ChatRooms.at("A");
    EXPECT_EQ(a->Description, "second");
    // Both rooms named "A" load the stored rows, each into its own history, so the later one shows
    // them once.
    EXPECT_EQ(Texts(a->LastMessages(Roombase::HistoryTail)), (std::vector<std::string>{"row 1", "row 2"}));

    ASSERT_EQ(RoomManager::VoiceRooms.size(), 2u);
    EXPECT_EQ(RoomManager::VoiceRooms.at("V")->Port, "5020");
    EXPECT_EQ(RoomManager::VoiceRooms.at("V")->Description, "v2");
    EXPECT_EQ(RoomManager::VoiceRooms.at("B")->Port, "5010");
}

TEST_F(RoomManagerTest, LookupsMatchExactNamesAndPreferTheChatRoom) {
    // "B" is in both lists, so that a lookup has to choose between the two maps.
    RoomManager::InitializeRooms(Layout({{"Tech Talk", ""}, {"B", ""}}, {{"B", ""}, {"General Talk", ""}}));

    // The expected values are the registered pointers themselves, so a match means the same room
    // object and not merely an equal name.
    const struct {
        const char* name;
        std::shared_ptr<Roombase> room;
    } cases[] = {
        {"Tech Talk", RoomManager::ChatRooms.at("Tech Talk")},
        {"B", RoomManager::ChatRooms.at("B")},
        {"General Talk", RoomManager::VoiceRooms.at("General Talk")},
        {"tech talk", nullptr},
        {"Tech Talk ", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RoomManager::GetRoomByName(c.name), c.room) << c.name;
    }
}

TEST_F(RoomManagerTest, HistoryLookupGivesAllKeptOrTheLastEntriesAndWarnsForUnknownNames) {
    StoreRows("Tech Talk", 25);
    RoomManager::InitializeRooms(Layout({{"Tech Talk", ""}}, {}));

    const auto all = Texts(RoomManager::GetRoomMessageHistory("Tech Talk", Roombase::HistoryTail));
    ASSERT_EQ(all.size(), Roombase::HistoryTail);
    EXPECT_EQ(all.front(), "row 6");
    const auto last = Texts(RoomManager::GetRoomMessageHistory("Tech Talk", 5));
    // The last five of rows 6 to 25 are rows 21 to 25, still oldest first.
    EXPECT_EQ(last, std::vector<std::string>(all.end() - 5, all.end()));
    EXPECT_EQ(console_, "");

    EXPECT_TRUE(RoomManager::GetRoomMessageHistory("tech talk", Roombase::HistoryTail).empty());
    EXPECT_TRUE(RoomManager::GetRoomMessageHistory("Nowhere", 20).empty());
    EXPECT_EQ(console_, "Room 'tech talk' does not exist.\nRoom 'Nowhere' does not exist.\n");
}

TEST_F(RoomManagerTest, BrokenLayoutsFailAndKeepTheRoomsMadeBefore) {
    // The missing chat list is found before the voice list is looked at, so the valid "V" is not
    // built either.
    RoomDefinedSchema noChatList = Layout({}, {{"V", ""}});
    noChatList.rooms.reset();
    EXPECT_THROW(RoomManager::InitializeRooms(noChatList), std::invalid_argument);
    EXPECT_TRUE(RoomManager::VoiceRooms.empty());

    RoomManager::ResetForTests();
    // Here the chat rooms are complete before the voice list is checked, so "A" and the default
    // room remain after the throw.
    RoomDefinedSchema noVoiceList = Layout({{"A", ""}}, {});
    noVoiceList.voicerooms.reset();
    EXPECT_THROW(RoomManager::InitializeRooms(noVoiceList), std::invalid_argument);
    EXPECT_EQ(RoomManager::DefaultRoom, "A");
    EXPECT_NE(RoomManager::GetRoomByName("A"), nullptr);

    RoomManager::ResetForTests();
    RoomDefinedSchema nullEntry = Layout({{"A", ""}}, {});
    nullEntry.rooms->push_back(std::nullopt);
    EXPECT_THROW(RoomManager::InitializeRooms(nullEntry), std::invalid_argument);
    EXPECT_NE(RoomManager::GetRoomByName("A"), nullptr);

    RoomManager::ResetForTests();
    RoomDefinedSchema namelessEntry = Layout({}, {{"V", ""}});
    // The entry at index 1 fails on its missing name, after "V" at index 0 has been registered.
    namelessEntry.voicerooms->push_back(voicerooms{std::nullopt, "no name"});
    EXPECT_THROW(RoomManager::InitializeRooms(namelessEntry), std::invalid_argument);
    EXPECT_NE(RoomManager::GetRoomByName("V"), nullptr);

    // A room whose history table cannot be read: it is registered, and nothing after it is built.
    RoomManager::ResetForTests();
    // A chat room enters the map before its history is read, so the throw for "No Table" leaves
    // that room behind and ends the loop before "B".
    EXPECT_ANY_THROW(RoomManager::InitializeRooms(Layout({{"A", ""}, {"No Table", ""}, {"B", ""}}, {})));
    EXPECT_NE(RoomManager::GetRoomByName("No Table"), nullptr);
    EXPECT_EQ(RoomManager::GetRoomByName("B"), nullptr);
}

TEST_F(RoomManagerTest, MoveClientToRoomKeepsTheMemberInExactlyOneRoom) {
    RoomManager::InitializeRooms(Layout({{"A", ""}, {"B", ""}}, {{"V", ""}}));
    const auto a = RoomManager::GetRoomByName("A");
    const auto b = RoomManager::GetRoomByName("B");
    const auto v = RoomManager::GetRoomByName("V");
    // Each count sends a probe message into the room and so adds to its history. A member that
    // joined twice is listed twice, so a result of 1 rules out a duplicate as well as a loss.
    auto count = [](const std::shared_ptr<Roombase>& room, const std::shared_ptr<RoomMember>& member) {
        const auto clients = Testing::MembersOf(*room);
        return std::count(clients.begin(), clients.end(), member);
    };

    // A new client: its current room already names the default room, of which it is not a member.
    auto ann = std::make_shared<FakeRoomMember>("ann", RoomManager::DefaultRoom);
    // The fake was given only the room's name, so its Room() is null and the move joins without
    // leaving anything.
    RoomManager::MoveClientToRoom(ann, RoomManager::DefaultRoom);
    EXPECT_EQ(count(a, ann), 1);

    // Target and current room are the same here, so the move skips RemoveClient, which would
    // otherwise take the member out of the room it has just joined.
    RoomManager::MoveClientToRoom(ann, "A");  // the same room again
    EXPECT_EQ(count(a, ann), 1);

    RoomManager::MoveClientToRoom(ann, "V");
    EXPECT_EQ(count(a, ann), 0);
    EXPECT_EQ(count(v, ann), 1);
    EXPECT_EQ(ann->CurrentRoom(), "V");

    // Names are case-sensitive, so the lookup finds nothing and the move returns before it touches
    // the client.
    RoomManager::MoveClientToRoom(ann, "b");  // no such room: nothing changes
    EXPECT_EQ(count(v, ann), 1);
    EXPECT_EQ(ann->CurrentRoom(), "V");

    auto lost = std::make_shared<FakeRoomMember>("lost", "Gone Room");  // its room is no live room
    RoomManager::MoveClientToRoom(lost, "B");
    EXPECT_EQ(count(b, lost), 1);
    EXPECT_EQ(lost->CurrentRoom(), "B");
}

TEST_F(RoomManagerTest, ConcurrentMovesLoseAndDuplicateNoMember) {
    RoomManager::InitializeRooms(Layout({{"A", ""}, {"B", ""}}, {{"V", ""}}));
    const char* names[] = {"A", "B", "V"};
    std::vector<std::shared_ptr<FakeRoomMember>> members;
    for (int i = 0; i < 8; ++i) {
        members.push_back(std::make_shared<FakeRoomMember>("m" + std::to_string(i), "A"));
        // Makes the fake a real member of "A"; the name passed to its constructor alone does not.
        RoomManager::MoveClientToRoom(members.back(), "A");
    }
    {
        // The threads join when this block ends, so counting starts only after the last move.
        std::vector<std::jthread> movers;
        for (int i = 0; i < 8; ++i) {
            // `i` is copied because the loop goes on changing it; the vectors and names outlive
            // the threads. Each thread moves only its own member, so the contention is on the
            // rooms: thread 0 goes A, B, V, A and so on, thread 1 starts at B.
            movers.emplace_back([&, i] {
                for (int step = 0; step < 300; ++step)
                    RoomManager::MoveClientToRoom(members[i], names[(i + step) % 3]);
            });
        }
    }
    std::size_t total = 0;
    for (const char* name : names) {
        for (const auto& member : Testing::MembersOf(*RoomManager::GetRoomByName(name))) {
            // The room that lists the member and the room the member believes it is in have to
            // agree.
            EXPECT_EQ(member->CurrentRoom(), name);
            ++total;
        }
    }
    // The last step is 299, so member i ends in names[(i + 299) % 3]: three in "A", two in "B" and
    // three in "V", 8 in all. A lost member would lower the total and a duplicate would raise it.
    EXPECT_EQ(total, members.size());
}

}  // namespace
}  // namespace Program
