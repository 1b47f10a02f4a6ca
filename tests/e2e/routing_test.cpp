// Routing against the real server: the sender check, the fan-out to every member of the sender's room, whole
// messages under concurrent senders, clear-signed messages and the plug-in chain.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/harness/server_process.h"
#include "tests/e2e/harness/server_test.h"
#include "tests/e2e/harness/tcp_client.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSent = "2024-03-05T14:07:09";
std::string Relayed(const std::string& user, const std::string& text, const std::string& sent = kSent) {
    return OutgoingJson("MessageOutgoing", user, text, sent);
}

class Routing : public ServerTest {
protected:
    AdmittedClient Join(const std::string& name, const std::string& room) {
        AdmittedClient client = Admit(Port(), name);
        if (room != "General Discussion") {
            client.tcp.SendLine(MoveLine(name, room));
            EXPECT_EQ(client.tcp.ReadJsonObject(), MoveResponseJson("GOOD")) << name;
        }
        return client;
    }
};

TEST_F(Routing, MessageGoesToEveryMemberOfTheSendersRoomOnlyTheSenderIncluded) {
    Start();
    AdmittedClient ann = Join("ann", "General Discussion");
    AdmittedClient bob = Join("bob", "General Discussion");
    AdmittedClient carol = Join("carol", "Tech Talk");

    ann.tcp.SendLine(ChatLine("ann", "hello room"));
    EXPECT_EQ(ann.tcp.ReadJsonObject(), Relayed("ann", "hello room"));
    EXPECT_EQ(bob.tcp.ReadJsonObject(), Relayed("ann", "hello room"));
    // carol's next object is her own message, not ann's.
    carol.tcp.SendLine(ChatLine("carol", "hello tech"));
    EXPECT_EQ(carol.tcp.ReadJsonObject(), Relayed("carol", "hello tech"));

    // The client's "Sent" is kept as it was given; none gives the earliest date. Text is escaped on the way.
    ann.tcp.SendLine(
        "{\"Type\":\"IncomingMessage\",\"Username\":\"ann\",\"Message\":\"<\\u00e9 \\\"&\\\">\"}");
    EXPECT_EQ(bob.tcp.ReadJsonObject(), Relayed("ann", "<\xC3\xA9 \"&\">", "0001-01-01T00:00:00"));
}

// Berlin's clocks go back from 03:00 to 02:00 on 2024-10-27 (at 01:00 UTC): each pass of the repeated hour
// is relayed with its own offset. A date's text goes out as it is written, with a plain plus sign.
TEST_F(Routing, SentInTheRepeatedHourKeepsTheOffsetOfItsInstant) {
    server.SetEnv("TZ", "Europe/Berlin");
    Start();
    AdmittedClient ann = Join("ann", "General Discussion");
    const std::pair<const char*, const char*> cases[] = {
        {"2024-10-27T02:30:00+02:00", "2024-10-27T02:30:00+02:00"},
        {"2024-10-27T00:30:00+00:00", "2024-10-27T02:30:00+02:00"},
        {"2024-10-27T01:30:00+00:00", "2024-10-27T02:30:00+01:00"},
        {"2024-10-27T02:30:00+01:00", "2024-10-27T02:30:00+01:00"},
    };
    const std::string head =
        R"({"Type":"MessageOutgoing","Username":"ann","Message":"at the change","Sent":")";
    for (const auto& [sent, relayed] : cases) {
        ann.tcp.SendLine(ChatLine("ann", "at the change", sent));
        EXPECT_EQ(ann.tcp.ReadJsonObject(), head + relayed + "\"}") << sent;
    }
}

TEST_F(Routing, TwoConnectionsOfOneNameEachReachTheirOwnRoom) {
    Start();
    AdmittedClient general = Join("dup", "General Discussion");
    AdmittedClient tech = Join("dup", "Tech Talk");
    AdmittedClient watcher = Join("watcher", "Tech Talk");
    tech.tcp.SendLine(ChatLine("dup", "from tech"));
    EXPECT_EQ(watcher.tcp.ReadJsonObject(), Relayed("dup", "from tech"));
    general.tcp.SendLine(ChatLine("dup", "from general"));
    EXPECT_EQ(general.tcp.ReadJsonObject(), Relayed("dup", "from general"));
    EXPECT_EQ(tech.tcp.ReadJsonObject(), Relayed("dup", "from tech"));
}

TEST_F(Routing, LineInTheNameOfAnotherUserIsDroppedAndNotStored) {
    Start();
    AdmittedClient ann = Join("ann", "General Discussion");
    AdmittedClient bob = Join("bob", "General Discussion");
    const std::vector<std::string> forged = {
        ChatLine("bob", "as bob"),
        ChatLine("Ann", "other case"),
        ChatLine("ann ", "trailing blank"),
        "{\"Type\":\"IncomingMessage\",\"Message\":\"no name\",\"Sent\":\"2024-03-05T14:07:09\"}",
        "{\"Type\":\"IncomingMessagePGPClearSigned\",\"Username\":\"bob\",\"Message\":\"signed\"}",
    };
    for (const auto& line : forged) ann.tcp.SendLine(line);
    ann.tcp.SendLine(ChatLine("ann", "genuine"));
    EXPECT_EQ(ann.tcp.ReadJsonObject(), Relayed("ann", "genuine"));
    EXPECT_EQ(bob.tcp.ReadJsonObject(), Relayed("ann", "genuine"));
    EXPECT_EQ(JsonStringArray(Admit(Port(), "late").greeting, "MessageHistory"),
              std::vector<std::string>{"ann: genuine\r\n    #March 05, 14:07"});
}

// A chat line is a flat object of texts: a field a message does not have is ignored, a repeated one counts
// with its last value, and a line whose "Sent" is no accepted date-and-time, or whose values are not all
// texts, is dropped whole.
TEST_F(Routing, AChatLineIsReadForTheFieldsOfAMessage) {
    Start();
    AdmittedClient ann = Join("ann", "General Discussion");
    AdmittedClient bob = Join("bob", "General Discussion");
    const std::string head = "{\"Type\":\"IncomingMessage\",\"Username\":\"ann\",";
    const std::vector<std::string> dropped = {
        head + "\"Message\":\"late\",\"Sent\":\"yesterday\"}",
        head + "\"Message\":\"no date\",\"Sent\":null}",
        head + "\"Message\":\"numbered\",\"Sent\":\"2024-03-05T14:07:09\",\"Seq\":5}",
        head + "\"Message\":[\"a list\"],\"Sent\":\"2024-03-05T14:07:09\"}",
    };
    for (const auto& line : dropped) ann.tcp.SendLine(line);
    ann.tcp.SendLine(head +
                     "\"Message\":\"first\",\"Room\":\"elsewhere\",\"Message\":\"second\",\"Sent\":"
                     "\"2024-03-05T14:07:09\"}");
    EXPECT_EQ(ann.tcp.ReadJsonObject(), Relayed("ann", "second"));
    EXPECT_EQ(bob.tcp.ReadJsonObject(), Relayed("ann", "second"));
}

TEST_F(Routing, ClearSignedMessageIsRelayedAsSignedAndStoredAsClearSigned) {
    Start();
    AdmittedClient ann = Join("ann", "General Discussion");
    AdmittedClient bob = Join("bob", "General Discussion");
    ann.tcp.SendLine(
        "{\"Type\":\"IncomingMessagePGPClearSigned\",\"Username\":\"ann\",\"Message\":\"BEGIN\\nbody\","
        "\"Sent\":\"2024-03-05T14:07:09\"}");
    const std::string relayed = OutgoingJson("MessageOutgoingPGPSigned", "ann", "BEGIN\nbody", kSent);
    EXPECT_EQ(ann.tcp.ReadJsonObject(), relayed);
    EXPECT_EQ(bob.tcp.ReadJsonObject(), relayed);
    // The history line is the clear-signed display form, which only a stored clear-signed message renders.
    EXPECT_EQ(JsonStringArray(Admit(Port(), "late").greeting, "MessageHistory"),
              std::vector<std::string>{"    #ann PGP signed message:\r\nBEGIN\nbody\r\n    #Tue, 14:07:09"});
}

// Texts fanned out to one member by two senders at once arrive whole, one after the other, each sender's in
// order.
TEST_F(Routing, ConcurrentSendersNeverInterleaveTheirTexts) {
    Start();
    AdmittedClient ann = Join("ann", "General Discussion");
    AdmittedClient bob = Join("bob", "General Discussion");
    AdmittedClient carol = Join("carol", "General Discussion");
    // About 400 KB reach each member: under the bound on unsent bytes even if it read nothing meanwhile.
    const int count = 100;
    auto text = [](const std::string& who, int i) {
        return who + std::to_string(i) + std::string(2000, who[0]);
    };
    std::vector<std::string> fromAnn, fromBob;
    for (int i = 0; i < count; ++i) {
        fromAnn.push_back(Relayed("ann", text("ann", i)));
        fromBob.push_back(Relayed("bob", text("bob", i)));
    }

    // Everyone reads all the time, so that nobody becomes a stalled reader.
    struct Seen {
        int ann = 0, bob = 0;
        bool broken = false;
    };
    auto readAll = [&](TcpClient& tcp, Seen& seen) {
        while (seen.ann + seen.bob < 2 * count) {
            auto object = tcp.ReadJsonObject();
            if (seen.ann < count && object == fromAnn[seen.ann]) {
                ++seen.ann;
            } else if (seen.bob < count && object == fromBob[seen.bob]) {
                ++seen.bob;
            } else {
                seen.broken = true;
                return;
            }
        }
    };
    Seen atAnn, atBob, atCarol;
    std::thread readers[] = {std::thread([&] { readAll(ann.tcp, atAnn); }),
                             std::thread([&] { readAll(bob.tcp, atBob); }),
                             std::thread([&] { readAll(carol.tcp, atCarol); })};
    std::thread annSends([&] {
        for (int i = 0; i < count; ++i) ann.tcp.SendLine(ChatLine("ann", text("ann", i)));
    });
    for (int i = 0; i < count; ++i) bob.tcp.SendLine(ChatLine("bob", text("bob", i)));
    annSends.join();
    for (auto& reader : readers) reader.join();
    for (const Seen* seen : {&atAnn, &atBob, &atCarol}) {
        EXPECT_FALSE(seen->broken);
        EXPECT_EQ(seen->ann, count);
        EXPECT_EQ(seen->bob, count);
    }
}

TEST_F(Routing, PluginChainRewritesWhatIsRelayedAndStored) {
    config.pluginsEnabled = true;
    config.plugins = NameList{"upper"};
    server.CopyPlugin("upper");
    Start();
    AdmittedClient ann = Join("ann", "General Discussion");
    ann.tcp.SendLine(ChatLine("ann", "quiet words"));
    EXPECT_EQ(ann.tcp.ReadJsonObject(), Relayed("ann", "QUIET WORDS"));
    ann.tcp.SendLine(
        "{\"Type\":\"IncomingMessagePGPClearSigned\",\"Username\":\"ann\",\"Message\":\"signed\"}");
    EXPECT_EQ(ann.tcp.ReadJsonObject(),
              OutgoingJson("MessageOutgoingPGPSigned", "ann", "SIGNED", "0001-01-01T00:00:00"));
    auto history = JsonStringArray(Admit(Port(), "late").greeting, "MessageHistory");
    ASSERT_TRUE(history);
    ASSERT_EQ(history->size(), 2u);
    EXPECT_EQ((*history)[0], "ann: QUIET WORDS\r\n    #March 05, 14:07");
}

TEST_F(Routing, FailingPluginChainDropsTheMessage) {
    config.pluginsEnabled = true;
    config.plugins = NameList{"bad_bytes"};
    server.CopyPlugin("bad_bytes");
    Start();
    AdmittedClient ann = Join("ann", "General Discussion");
    ann.tcp.SendLine(ChatLine("ann", "lost"));
    ann.tcp.SendLine("{\"Type\":\"IncomingMessageToDisconnect\"}");
    // Even the leaver's own notice fails the chain: nothing at all is relayed before the end of the stream.
    EXPECT_EQ(ann.tcp.ReadUntilClosed(), "");
    EXPECT_EQ(JsonStringArray(Admit(Port(), "late").greeting, "MessageHistory"), std::vector<std::string>{});
}

// Clients are spread over the server's shards as they connect. Three senders talk at once; every member,
// whichever shard it is on, receives the room's messages in one and the same order, each sender's in the
// order it sent them.
TEST_F(Routing, SendersOnDifferentShardsGiveEveryMemberOneOrder) {
    Start();
    constexpr int kMembers = 12;
    constexpr int kSenders = 3;
    constexpr int kEach = 200;
    std::vector<AdmittedClient> members;
    for (int i = 0; i < kMembers; ++i) members.push_back(Join("m" + std::to_string(i), "Tech Talk"));
    {
        std::vector<std::jthread> senders;
        for (int s = 0; s < kSenders; ++s) {
            senders.emplace_back([&members, s] {
                const std::string name = "m" + std::to_string(s);
                for (int i = 0; i < kEach; ++i) members[s].tcp.SendLine(ChatLine(name, std::to_string(i)));
            });
        }
    }
    std::vector<std::string> first;
    for (int m = 0; m < kMembers; ++m) {
        std::vector<std::string> seen;
        std::vector<int> next(kSenders, 0);
        for (int i = 0; i < kSenders * kEach; ++i) {
            const std::optional<std::string> text = members[m].tcp.ReadJsonObject();
            ASSERT_TRUE(text) << "member " << m << " after " << i;
            const std::string user = JsonField(*text, "Username").value_or("?");
            const std::string message = JsonField(*text, "Message").value_or("?");
            const int sender = user.size() > 1 ? std::stoi(user.substr(1)) : -1;
            ASSERT_TRUE(sender >= 0 && sender < kSenders) << *text;
            EXPECT_EQ(message, std::to_string(next[sender]++)) << "member " << m;
            seen.push_back(user + ":" + message);
        }
        if (m == 0) {
            first = seen;
        } else {
            EXPECT_EQ(seen, first) << "member " << m << " saw another order";
        }
    }
}

// A client that says something and moves at once receives its own echo before the move's answer, also while
// other members on other shards keep the room busy; and what the room said while it was there reaches it.
TEST_F(Routing, TheEchoOfALineComesBeforeTheAnswerToTheMoveAfterIt) {
    Start();
    AdmittedClient mover = Join("mover", "Tech Talk");
    std::vector<AdmittedClient> talkers;
    for (int t = 0; t < 3; ++t) talkers.push_back(Join("talker" + std::to_string(t), "Tech Talk"));
    std::atomic<bool> done{false};
    std::vector<std::jthread> talking;
    for (int t = 0; t < 3; ++t) {
        talking.emplace_back([&, t] {
            const std::string name = "talker" + std::to_string(t);
            for (int i = 0; !done && i < 20000; ++i) {
                if (!talkers[t].tcp.SendLine(ChatLine(name, "busy"))) return;
                if (i % 50 == 49) std::this_thread::sleep_for(1ms);
            }
        });
    }
    for (int round = 0; round < 40; ++round) {
        const bool away = round % 2 == 0;
        const std::string text = "mine " + std::to_string(round);
        ASSERT_TRUE(mover.tcp.SendRaw(ChatLine("mover", text) + "\n" +
                                      MoveLine("mover", away ? "Secret Meeting" : "Tech Talk") + "\n"));
        bool echoed = false;
        for (;;) {
            const std::optional<std::string> object = mover.tcp.ReadJsonObject();
            ASSERT_TRUE(object) << "round " << round;
            if (JsonField(*object, "Type") == "RoomMoveResponse") {
                EXPECT_EQ(JsonField(*object, "Status"), "GOOD");
                break;
            }
            if (JsonField(*object, "Username") == "mover") {
                EXPECT_EQ(JsonField(*object, "Message"), text);
                echoed = true;
            }
        }
        EXPECT_TRUE(echoed) << "round " << round << ": the move's answer came before the echo";
    }
    done = true;
}

}  // namespace
}  // namespace e2e
