// Tests of Roombase, Chatroom and Voiceroom: membership by identity, history order and its hand-over to the
// message store, the voice room's own UDP port and its member limit.
#include "server/rooms/rooms.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "messages/json/value.h"
#include "server/platform/console.h"
#include "server/rooms/fake_room_member.h"
#include "server/runtime/shards.h"
#include "server/storage/database.h"
#include "server/storage/message_store.h"
#include "server/storage/room_config_edits.h"
#include "server/storage/schema.h"

namespace Program {
namespace {

using Testing::FakeRoomMember;

std::shared_ptr<const IncomingMessage> Message(const std::string& user, const std::string& text) {
    auto message = std::make_shared<IncomingMessage>();
    message->Username = user;
    message->Message = text;
    message->Sent = *Json::DateTime::FromFields(2024, 3, 5, 7, 8, 9);
    return message;
}

std::vector<std::string> Texts(const std::vector<MessageOutgoing>& history) {
    std::vector<std::string> texts;
    for (const MessageOutgoing& m : history) texts.push_back(m.Message.value_or("<absent>"));
    return texts;
}

TEST(RoomTest, MembersJoinInOrderAndLeaveByIdentity) {
    const auto roomOwner = std::make_shared<Chatroom>("Tech Talk", "talk");
    Chatroom& room = *roomOwner;
    auto ann = std::make_shared<FakeRoomMember>("ann", "elsewhere");
    auto twin = std::make_shared<FakeRoomMember>("ann");  // same name, another connection
    auto bob = std::make_shared<FakeRoomMember>("bob");

    room.AddClient(ann);
    room.AddClient(twin);
    room.AddClient(bob);
    room.AddClient(ann);  // no duplicate test
    EXPECT_EQ(ann->CurrentRoom(), "Tech Talk");
    EXPECT_EQ(Testing::MembersOf(room), (std::vector<std::shared_ptr<RoomMember>>{ann, twin, bob, ann}));

    room.RemoveClient(ann);  // the first occurrence only, not the other "ann"
    EXPECT_EQ(Testing::MembersOf(room), (std::vector<std::shared_ptr<RoomMember>>{twin, bob, ann}));
    room.RemoveClient(std::make_shared<FakeRoomMember>("bob"));  // not a member
    EXPECT_EQ(Testing::MembersOf(room).size(), 3u);
    room.RemoveClient(ann);
    EXPECT_EQ(ann->CurrentRoom(), "Tech Talk");  // leaving does not change the current room
    EXPECT_EQ(Testing::MembersOf(room), (std::vector<std::shared_ptr<RoomMember>>{twin, bob}));
}

// A member on a shard of the test's choosing, moved as the room says.
class ShardedMember : public FakeRoomMember {
public:
    ShardedMember(std::string name, std::size_t shard) : FakeRoomMember(std::move(name)), shard_(shard) {}
    std::size_t Shard() const override { return shard_; }
    void MoveToShard(std::size_t shard) override { shard_ = shard; }

private:
    std::atomic<std::size_t> shard_;
};

// Members gather on the room's home shard; past MembersPerShard the room takes its next joiner's shard, and
// later joiners go where it has the fewest; a voice room and a member already listed keep the member where
// it is.
TEST(RoomTest, JoinersGoToTheRoomsHomeShardUntilItIsFullThenSpread) {
    if (Shards::Count() < 3) GTEST_SKIP() << "needs three shards";
    const std::size_t shards = Shards::Count();
    auto room = std::make_shared<Chatroom>("Spread", "");
    const std::size_t home = room->Home;
    const std::size_t other = (home + 1) % shards;
    const std::size_t third = (home + 2) % shards;
    std::vector<std::shared_ptr<ShardedMember>> members;
    const auto join = [&](std::size_t from) {
        auto member = std::make_shared<ShardedMember>("m" + std::to_string(members.size()), from);
        const std::size_t to = room->ShardFor(*member);
        member->MoveToShard(to);
        room->AddClient(member);
        members.push_back(member);
        return to;
    };
    EXPECT_EQ(join(other), home) << "the first member";
    for (std::size_t i = 1; i < Roombase::MembersPerShard; ++i) ASSERT_EQ(join(third), home);
    EXPECT_EQ(join(other), other) << "past a shard's share, the joiner's own shard is taken";
    EXPECT_EQ(join(third), other) << "then the used shard with the fewest members";
    EXPECT_EQ(room->ShardFor(*members.front()), home) << "a member already listed stays";

    const auto voiceOwner = std::make_shared<Voiceroom>("Voice", "", "5000", 0);
    Voiceroom& voice = *voiceOwner;
    ShardedMember speaker("speaker", third);
    EXPECT_EQ(voice.ShardFor(speaker), third);
    for (const auto& member : members) room->RemoveClient(member);
}

TEST(RoomTest, HistoryKeepsStoredRowsThenAddedMessagesInOrder) {
    const auto roomOwner = std::make_shared<Chatroom>("Tech Talk", "talk");
    Chatroom& room = *roomOwner;
    std::vector<IncomingMessage> stored(2);
    stored[0].Message = "s1";
    stored[1].Message = "s2";
    room.AppendStoredHistory(stored);
    for (int i = 1; i <= 3; ++i) room.AddMessage(Message("ann", "m" + std::to_string(i)));

    const std::vector<MessageOutgoing> history = room.LastMessages(Roombase::HistoryTail);
    EXPECT_EQ(Texts(history), (std::vector<std::string>{"s1", "s2", "m1", "m2", "m3"}));
    EXPECT_EQ(history[2].Type, "MessageOutgoing");
    EXPECT_EQ(history[2].Username, "ann");
    EXPECT_EQ(history[2].Sent, *Json::DateTime::FromFields(2024, 3, 5, 7, 8, 9));

    const struct {
        std::size_t count;
        std::vector<std::string> texts;
    } cases[] = {
        {0, {}},
        {2, {"m2", "m3"}},
        {5, {"s1", "s2", "m1", "m2", "m3"}},
        {20, {"s1", "s2", "m1", "m2", "m3"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Texts(room.LastMessages(c.count)), c.texts) << c.count;
}

// Only the newest HistoryTail messages stay in memory, whether they came from the store at start-up or were
// added since.
TEST(RoomTest, HistoryInMemoryKeepsOnlyTheNewestTail) {
    const struct {
        int stored;
        int added;
    } cases[] = {{0, 5}, {0, 21}, {25, 0}, {15, 10}, {30, 30}};
    for (const auto& c : cases) {
        const auto roomOwner = std::make_shared<Chatroom>("Tail", "");
        Chatroom& room = *roomOwner;
        std::vector<IncomingMessage> stored(static_cast<std::size_t>(c.stored));
        std::vector<std::string> all;
        for (int i = 0; i < c.stored; ++i) {
            all.push_back("s" + std::to_string(i));
            stored[static_cast<std::size_t>(i)].Message = all.back();
        }
        room.AppendStoredHistory(std::move(stored));
        for (int i = 0; i < c.added; ++i) {
            all.push_back("m" + std::to_string(i));
            room.AddMessage(Message("ann", all.back()));
        }
        const std::size_t kept = std::min(all.size(), Roombase::HistoryTail);
        const std::vector<std::string> tail(all.end() - static_cast<std::ptrdiff_t>(kept), all.end());
        EXPECT_EQ(Texts(room.LastMessages(Roombase::HistoryTail)), tail)
            << c.stored << " stored, " << c.added << " added";
        EXPECT_EQ(Texts(room.LastMessages(20)), tail);
    }
}

// A message reaches the members of that moment; a member that joins later receives only later messages, and
// its join tells which of the history it has not been sent.
TEST(RoomTest, AMessageReachesTheMembersOfItsMomentAndAJoinSplitsTheHistory) {
    const auto roomOwner = std::make_shared<Chatroom>("Tech Talk", "talk");
    Chatroom& room = *roomOwner;
    auto ann = std::make_shared<FakeRoomMember>("ann");
    auto bob = std::make_shared<FakeRoomMember>("bob");
    room.AddClient(ann);
    room.AddMessage(Message("ann", "hi"), std::make_shared<const std::string>("hi"));
    const std::uint64_t bobJoined = room.AddClient(bob);
    room.AddMessage(Message("bob", "hello"), std::make_shared<const std::string>("hello"));
    room.AddMessage(Message("ann", "quiet"));  // stored and kept, sent to no one

    EXPECT_EQ(ann->Sent(), (std::vector<std::string>{"hi", "hello"}));
    EXPECT_EQ(bob->Sent(), (std::vector<std::string>{"hello"}));
    EXPECT_EQ(Texts(room.LastMessages(Roombase::HistoryTail)),
              (std::vector<std::string>{"hi", "hello", "quiet"}));
    EXPECT_EQ(Texts(room.LastMessages(Roombase::HistoryTail, bobJoined)), (std::vector<std::string>{"hi"}));
}

// With the store not opened, queueing must still be harmless; once it is open, the rows of a room written by
// many threads at once come out in the order of the room's history in memory. Each round adds exactly one
// tail's worth, so that the whole of every round is still in memory to compare.
TEST(RoomTest, StoredRowsFollowTheHistoryOrderUnderConcurrentSenders) {
    const auto earlyOwner = std::make_shared<Chatroom>("Store Order", "");
    Chatroom& early = *earlyOwner;
    early.AddMessage(Message("ann", "before the store opened"));

    namespace Db = DatabaseManager;
    Db::OpenConnection(":memory:");
    Db::FlushMessageQueue();  // pairs of other tests and of `early` meet no table yet
    Db::CreateRoomsAndMessageHistoryTables(
        Json::Value::Array({Json::Value::Object({{"name", Json::Value::String("Store Order")}})}));

    constexpr int kThreads = 4;
    constexpr int kPerThread = static_cast<int>(Roombase::HistoryTail) / kThreads;
    static_assert(kThreads * kPerThread == Roombase::HistoryTail);
    const auto roomOwner = std::make_shared<Chatroom>("Store Order", "");
    Chatroom& room = *roomOwner;
    for (int round = 0; round < 10; ++round) {
        std::latch start(kThreads);
        std::vector<std::jthread> senders;
        for (int t = 0; t < kThreads; ++t) {
            senders.emplace_back([&room, &start, round, t] {
                start.arrive_and_wait();
                for (int i = 0; i < kPerThread; ++i) {
                    const auto message =
                        Message("user" + std::to_string(t),
                                std::to_string(round) + "/" + std::to_string(t) + "/" + std::to_string(i));
                    if (i % 2 == 0) {
                        room.AddMessage(message);
                    } else {
                        room.AddMessage(message, std::make_shared<const std::string>(*message->Message));
                    }
                }
            });
        }
        senders.clear();
        Db::FlushMessageQueue();

        std::vector<std::string> stored;
        for (const IncomingMessage& m : Db::GetMessageHistory("Store Order", Roombase::HistoryTail)) {
            stored.push_back(*m.Message);
        }
        EXPECT_EQ(stored, Texts(room.LastMessages(Roombase::HistoryTail))) << "round " << round;
    }
    {
        Platform::MutexLock lock(Db::ConnectionLock());
        auto count = Db::Connection().Prepare("SELECT COUNT(*) FROM StoreOrder_MessageHistory");
        EXPECT_TRUE(count.Step());
        EXPECT_EQ(count.ColumnInt64(0), 10 * kThreads * kPerThread);
    }
    Db::StopMessageStore();
}

// A second socket on the same port shows whether the room's socket really holds it.
bool PortIsFree(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

TEST(VoiceroomTest, HoldsItsOwnUdpPortUntilDestroyed) {
    std::uint16_t port = 0;
    {
        const auto roomOwner = std::make_shared<Voiceroom>("General Talk", "voice", "0");
        Voiceroom& room = *roomOwner;
        EXPECT_EQ(room.Kind, RoomKind::Voice);
        EXPECT_EQ(room.Port, "0");
        port = room.BoundPort();
        ASSERT_NE(port, 0);
        EXPECT_FALSE(PortIsFree(port));

        // Bound elsewhere, the port text stays the room's.
        const auto testedOwner = std::make_shared<Voiceroom>("Second", "", "5010", 0);
        Voiceroom& tested = *testedOwner;
        EXPECT_EQ(tested.Port, "5010");
        EXPECT_NE(tested.BoundPort(), 5010);
    }
    EXPECT_TRUE(PortIsFree(port));

    const auto chatOwner = std::make_shared<Chatroom>("General Discussion", "");
    Chatroom& chat = *chatOwner;
    EXPECT_EQ(chat.Kind, RoomKind::Chat);
    EXPECT_EQ(chat.Port, "0");
}

TEST(VoiceroomTest, BadOrTakenPortFailsTheConstruction) {
    for (const char* port : {"65536", "65540", "-1", "", "50x", "abc"}) {
        EXPECT_ANY_THROW(Voiceroom("V", "", port)) << port;
        EXPECT_ANY_THROW(Voiceroom("V", "", port, 0)) << port;
    }
    const auto holderOwner = std::make_shared<Voiceroom>("Holder", "", "0");
    Voiceroom& holder = *holderOwner;
    EXPECT_THROW(Voiceroom("V", "", std::to_string(holder.BoundPort())), std::system_error);
}

TEST(VoiceroomTest, MembersJoinAndLeaveLikeAnyRoom) {
    const auto roomOwner = std::make_shared<Voiceroom>("General Talk", "", "0");
    Voiceroom& room = *roomOwner;
    auto ann = std::make_shared<FakeRoomMember>("ann");
    auto bob = std::make_shared<FakeRoomMember>("bob");
    room.AddClient(ann);
    room.AddClient(bob);
    EXPECT_EQ(bob->CurrentRoom(), "General Talk");
    room.RemoveClient(ann);
    EXPECT_EQ(Testing::MembersOf(room), (std::vector<std::shared_ptr<RoomMember>>{bob}));
}

// Places held for movers count against the limit, so that a move that was let in can always complete.
TEST(VoiceroomTest, HoldsAtMost32MembersCountingPlacesHeldForMovers) {
    std::string console;
    Platform::Console::SetOutputForTests([&](std::string_view text) { console += text; });
    Platform::Console::SetTerminalForTests(true);
    struct Restore {
        ~Restore() {
            Platform::Console::SetOutputForTests(nullptr);
            Platform::Console::SetTerminalForTests(std::nullopt);
        }
    } restore;
    const std::string full =
        "\x1b[93mVoice room 'General Talk' is full: it holds at most 32 members.\n\x1b[39m";

    const auto roomOwner = std::make_shared<Voiceroom>("General Talk", "", "0");
    Voiceroom& room = *roomOwner;
    // One user name throughout: the limit counts members, and unlinked members cost no sender thread.
    auto member = [](std::string room) { return std::make_shared<FakeRoomMember>("ann", std::move(room)); };
    std::vector<std::shared_ptr<FakeRoomMember>> members;
    for (int i = 0; i < 31; ++i) {
        members.push_back(member(""));
        room.AddClient(members.back());
    }
    auto mover = member("Lobby");
    auto late = member("Lobby");
    ASSERT_TRUE(room.ReserveSeat(mover));  // the 32nd place, held while the mover leaves the lobby
    EXPECT_EQ(console, "");
    EXPECT_FALSE(room.ReserveSeat(late));
    EXPECT_EQ(console, full);
    console.clear();
    EXPECT_THROW(room.AddClient(late), VoiceroomFull);
    EXPECT_EQ(console, full);
    EXPECT_EQ(late->CurrentRoom(), "Lobby");
    room.AddClient(mover);
    EXPECT_EQ(Testing::MembersOf(room).size(), 32u);

    // A member of the full room may move into it again; its place is held meanwhile.
    console.clear();
    ASSERT_TRUE(room.ReserveSeat(members[0]));
    room.RemoveClient(members[0]);
    EXPECT_FALSE(room.ReserveSeat(late));
    room.AddClient(members[0]);
    EXPECT_EQ(Testing::MembersOf(room).size(), 32u);

    // A place that a leaver frees is there for the next.
    room.RemoveClient(members[1]);
    ASSERT_TRUE(room.ReserveSeat(late));
    room.AddClient(late);
    EXPECT_THROW(room.AddClient(members[1]), VoiceroomFull);
    EXPECT_EQ(Testing::MembersOf(room).size(), 32u);
}

}  // namespace
}  // namespace Program
