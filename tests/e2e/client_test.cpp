// A client's connection against the real server: the greeting, room moves, ignored lines, leaving with and
// without a notice, the kick at shutdown, the line limit and a client that stops reading.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness/server_process.h"
#include "tests/e2e/harness/server_test.h"
#include "tests/e2e/harness/tcp_client.h"

namespace e2e {
namespace {

constexpr const char* kSent = "2024-03-05T14:07:09";
// The display line of a chat message sent at kSent (older than six days, so the long date form).
std::string ChatDisplay(const std::string& user, const std::string& text) {
    return user + ": " + text + "\r\n    #March 05, 14:07";
}
std::string Relayed(const std::string& user, const std::string& text) {
    return OutgoingJson("MessageOutgoing", user, text, kSent);
}

class Client : public ServerTest {
protected:
    // Sends a chat line and waits for its own echo, so that the message is in the room's history.
    void Say(AdmittedClient& client, const std::string& user, const std::string& text) {
        ASSERT_TRUE(client.tcp.SendLine(ChatLine(user, text)));
        ASSERT_EQ(client.tcp.ReadJsonObject(), Relayed(user, text));
    }
};

TEST_F(Client, GreetingHoldsTheLastTwentyLinesOfTheDefaultRoomOldestFirst) {
    Start();
    AdmittedClient seeder = Admit(Port(), "seeder");
    EXPECT_EQ(seeder.greeting, MoveResponseJson("GOOD"));

    std::vector<std::string> lines;
    for (int i = 1; i <= 3; ++i) {
        Say(seeder, "seeder", "m" + std::to_string(i));
        lines.push_back(ChatDisplay("seeder", "m" + std::to_string(i)));
    }
    AdmittedClient three = Admit(Port(), "three");  // stays, so that no leave notice joins the history
    EXPECT_EQ(three.greeting, MoveResponseJson("GOOD", lines));

    for (int i = 4; i <= 25; ++i) {
        Say(seeder, "seeder", "m" + std::to_string(i));
        lines.push_back(ChatDisplay("seeder", "m" + std::to_string(i)));
    }
    lines.erase(lines.begin(), lines.begin() + 5);
    EXPECT_EQ(Admit(Port(), "late").greeting, MoveResponseJson("GOOD", lines));
}

TEST_F(Client, MovesAnswerWithTheRoomsLinesOrBadRoomName) {
    Start();
    AdmittedClient bob = Admit(Port(), "bob");
    bob.tcp.SendLine(MoveLine("bob", "Tech Talk"));
    ASSERT_EQ(bob.tcp.ReadJsonObject(), MoveResponseJson("GOOD"));
    Say(bob, "bob", "in tech");

    AdmittedClient ann = Admit(Port(), "ann");
    // The "Username" of a move is not used: the connection's own client moves.
    ann.tcp.SendLine(MoveLine("someone else", "Tech Talk"));
    EXPECT_EQ(ann.tcp.ReadJsonObject(), MoveResponseJson("GOOD", {ChatDisplay("bob", "in tech")}));

    // A room added to "config.json" after start-up is not in service.
    Config later = config;
    later.rooms->push_back({"Later", "not live yet"});
    server.WriteConfig(later.ToJson());
    for (const char* name : {"tech talk", "Later", "", "Tech Talk "}) {
        ann.tcp.SendLine(MoveLine("ann", name));
        EXPECT_EQ(ann.tcp.ReadJsonObject(), MoveResponseJson("BAD_ROOM_NAME")) << "'" << name << "'";
    }
    // No room name: no answer, nothing changes; the next line is handled.
    ann.tcp.SendLine("{\"Type\":\"RoomAssignment\",\"Username\":\"ann\",\"RoomName\":null}");
    ann.tcp.SendLine(ChatLine("ann", "still in tech"));
    EXPECT_EQ(ann.tcp.ReadJsonObject(), Relayed("ann", "still in tech"));
    EXPECT_EQ(bob.tcp.ReadJsonObject(), Relayed("ann", "still in tech"));

    // Moving into the room one is in is a move like any other.
    ann.tcp.SendLine(MoveLine("ann", "Tech Talk"));
    EXPECT_EQ(ann.tcp.ReadJsonObject(),
              MoveResponseJson("GOOD", {ChatDisplay("bob", "in tech"), ChatDisplay("ann", "still in tech")}));
    ann.tcp.SendLine(MoveLine("ann", "General Discussion"));
    EXPECT_EQ(ann.tcp.ReadJsonObject(), MoveResponseJson("GOOD"));
    Say(ann, "ann", "back in general");
    Say(bob, "bob", "only bob hears this");  // ann's next object would show it had she stayed
    Say(ann, "ann", "next");
}

TEST_F(Client, WithoutRoomsTheGreetingIsEmptyChatIsDroppedAndEveryMoveIsBad) {
    config.rooms = std::vector<RoomEntry>{};
    config.voicerooms = std::vector<RoomEntry>{};
    Start();
    AdmittedClient ann = Admit(Port(), "ann");
    EXPECT_EQ(ann.greeting, MoveResponseJson("GOOD"));
    EXPECT_EQ(server.WaitForLine("does not exist"), "Room '' does not exist.");
    ann.tcp.SendLine(ChatLine("ann", "into the void"));
    ann.tcp.SendLine(MoveLine("ann", ""));
    EXPECT_EQ(ann.tcp.ReadJsonObject(), MoveResponseJson("BAD_ROOM_NAME"));
}

TEST_F(Client, LinesThatAreNoKnownRequestAreSkipped) {
    Start();
    AdmittedClient ann = Admit(Port(), "ann");
    const std::vector<std::string> skipped = {
        "",
        "   \t",
        "{}",
        "[]",
        "null",
        "not json",
        "{\"Type\":5}",
        "{\"Type\":null}",
        "{\"Type\":\"incomingmessage\",\"Username\":\"ann\",\"Message\":\"x\",\"Sent\":\"2024-03-05T14:07:"
        "09\"}",
        "{\"Type\":\"Other\"}",
        "{\"type\":\"IncomingMessage\"}",
        "{\"Type\":\"IncomingMessage\",\"Username\":\"ann\",\"Message\":\"x\",\"Sent\":\"yesterday\"}",
        "{\"Type\":\"IncomingMessage\",\"Extra\":{\"a\":1}}",
        "{\"Type\":\"RoomAssignment\",\"RoomName\":7}",
    };
    for (const auto& line : skipped) ann.tcp.SendLine(line);
    Say(ann, "ann", "after the noise");
}

TEST_F(Client, LeavingRelaysTheNoticeToTheRoomAndStoresIt) {
    Start();
    AdmittedClient ann = Admit(Port(), "ann");
    AdmittedClient bob = Admit(Port(), "bob");
    AdmittedClient carol = Admit(Port(), "carol");

    // Closing without a notice: the same leave sequence runs.
    bob.tcp.Close();
    auto notice = ann.tcp.ReadJsonObject();
    ASSERT_TRUE(notice);
    EXPECT_TRUE(StartsWith(*notice,
                           "{\"Type\":\"MessageOutgoingDisconnect\",\"Username\":\"bob\",\"Message\":\"\","
                           "\"Sent\":\""))
        << *notice;
    EXPECT_EQ(carol.tcp.ReadJsonObject(), notice);

    // The explicit notice: the leaver gets its own notice, then the end of the stream (no "Disconnect").
    carol.tcp.SendLine("{\"Type\":\"IncomingMessageToDisconnect\",\"Username\":\"whoever\"}");
    auto own = carol.tcp.ReadJsonObject();
    ASSERT_TRUE(own);
    EXPECT_TRUE(
        StartsWith(*own, "{\"Type\":\"MessageOutgoingDisconnect\",\"Username\":\"carol\",\"Message\":\"\","));
    EXPECT_EQ(carol.tcp.ReadUntilClosed(), "");
    EXPECT_EQ(ann.tcp.ReadJsonObject(), own);

    // Both notices are in the history; the leavers are out of the room.
    Say(ann, "ann", "alone");
    auto history = JsonStringArray(Admit(Port(), "dave").greeting, "MessageHistory");
    ASSERT_TRUE(history);
    ASSERT_EQ(history->size(), 3u);
    EXPECT_TRUE(StartsWith((*history)[0], "    #bob disconnected ")) << (*history)[0];
    EXPECT_TRUE(StartsWith((*history)[1], "    #carol disconnected ")) << (*history)[1];
    EXPECT_EQ((*history)[2], ChatDisplay("ann", "alone"));
}

TEST_F(Client, ShutdownSendsDisconnectAsTheLastBytesToEveryClientAndRelaysNoNotice) {
    Start();
    std::vector<AdmittedClient> clients;
    for (const char* name : {"ann", "bob", "carol"}) clients.push_back(Admit(Port(), name));
    clients[1].tcp.SendLine(MoveLine("bob", "Tech Talk"));
    ASSERT_EQ(clients[1].tcp.ReadJsonObject(), MoveResponseJson("GOOD"));

    server.Signal(SIGINT);
    for (auto& client : clients) EXPECT_EQ(client.tcp.ReadUntilClosed(), "Disconnect");
    ExitStatus status = server.ExpectExit();
    EXPECT_TRUE(status.signalled && status.signal == SIGINT) << status.ToString();
}

TEST_F(Client, LineOverTheLimitClosesTheConnectionAsABrokenRead) {
    Start();
    AdmittedClient ann = Admit(Port(), "ann");
    AdmittedClient bob = Admit(Port(), "bob");

    // A line of exactly 64 KiB is still a line.
    std::string longest = ChatLine("ann", "");
    std::string text(64 * 1024 - longest.size(), 'x');
    ASSERT_EQ(ChatLine("ann", text).size(), 64u * 1024);
    Say(ann, "ann", text);
    EXPECT_EQ(bob.tcp.ReadJsonObject(), Relayed("ann", text));

    ann.tcp.SendRaw(std::string(64 * 1024 + 1, 'y'));
    EXPECT_TRUE(ann.tcp.ReadUntilClosed());
    auto notice = bob.tcp.ReadJsonObject();
    ASSERT_TRUE(notice);
    EXPECT_TRUE(StartsWith(*notice, "{\"Type\":\"MessageOutgoingDisconnect\",\"Username\":\"ann\","))
        << *notice;
}

// A new client is a room member before its layout is written; what the room says meanwhile waits until
// the greeting, so the layout and the greeting are always its first two objects.
TEST_F(Client, JoiningABusyRoomReceivesTheLayoutAndTheGreetingFirst) {
    Start();
    AdmittedClient talker = Admit(Port(), "talker");
    std::atomic<bool> stop = false;
    // The talker waits for the echo of each line before the next, so the room stays busy at whatever pace
    // this machine allows and nobody's backlog grows. Bounded: at most 100,000 lines.
    std::thread chatter([&] {
        for (int i = 0; i < 100000 && !stop; ++i) {
            const std::string text = "busy " + std::to_string(i);
            if (!talker.tcp.SendLine(ChatLine("talker", text))) return;
            const std::string echo = Relayed("talker", text);
            for (auto object = talker.tcp.ReadJsonObject(); object != echo;
                 object = talker.tcp.ReadJsonObject()) {
                if (!object) return;  // other members' leave notices are passed over
            }
        }
    });
    for (int i = 0; i < 20; ++i) {
        std::optional<AdmittedClient> joiner;
        try {
            joiner.emplace(
                Admit(Port(), "joiner" + std::to_string(i)));  // throws unless the layout comes first
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            break;
        }
        EXPECT_TRUE(StartsWith(joiner->greeting, "{\"Type\":\"RoomMoveResponse\",\"Status\":\"GOOD\""))
            << joiner->greeting.substr(0, 200);
        auto next = joiner->tcp.ReadJsonObject();
        EXPECT_TRUE(next && StartsWith(*next, "{\"Type\":\"MessageOutgoing")) << next.value_or("(nothing)");
    }
    stop = true;
    chatter.join();
}

// A member that does not read is dropped once its unsent bytes pass the bound; nobody else waits for it.
TEST_F(Client, StalledReaderIsDroppedWhileTheOthersKeepReceiving) {
    Start();
    TcpClient::Options small;
    small.receiveBuffer = 4096;
    AdmittedClient stalled = Admit(Port(), "stalled", small);
    AdmittedClient talker = Admit(Port(), "talker");
    AdmittedClient listener = Admit(Port(), "listener");

    const int count = 200;
    const std::string text(60 * 1024, 'z');
    const std::string expected = Relayed("talker", text);
    // Each reader takes the relayed messages and, at some point among them, the stalled client's notice.
    auto readAll = [&](TcpClient& tcp, int& messages, std::string& notice) {
        while (messages < count || notice.empty()) {
            auto object = tcp.ReadJsonObject();
            if (!object) return;
            if (*object == expected) {
                ++messages;
            } else if (notice.empty()) {
                notice = *object;
            } else {
                return;
            }
        }
    };
    int heard = 0, echoed = 0;
    std::string stalledNotice, talkerSawNotice;
    std::thread reader([&] { readAll(listener.tcp, heard, stalledNotice); });
    // The talker waits for its own echo before it sends the next line, so the readers that do read never
    // fall behind, however slow this machine is; only the stalled client's backlog grows.
    bool sent = true;
    for (int i = 0; i < count && sent; ++i) {
        sent = talker.tcp.SendLine(ChatLine("talker", text));
        const int before = echoed;
        while (sent && echoed == before) {
            auto object = talker.tcp.ReadJsonObject();
            if (!object) {
                sent = false;
            } else if (*object == expected) {
                ++echoed;
            } else if (talkerSawNotice.empty()) {
                talkerSawNotice = *object;
            }
        }
    }
    EXPECT_TRUE(sent);
    reader.join();
    EXPECT_EQ(heard, count);
    EXPECT_EQ(echoed, count);
    EXPECT_EQ(talkerSawNotice, stalledNotice);
    EXPECT_TRUE(
        StartsWith(stalledNotice, "{\"Type\":\"MessageOutgoingDisconnect\",\"Username\":\"stalled\","))
        << stalledNotice.substr(0, 200);
}

// A member whose leave sequence runs takes nothing more than its own notice and what came before it: what
// the room hears while the notice still waits to be written to it is not queued for it. (In a mass leave
// every leaver's notice would otherwise be queued for every other leaver still listed.) The leaver does not
// read, so its notice cannot go out and it stays listed until it reads again. One shard: with members on
// several, a line added after the notice but before the leaver's shard handed the notice to it would still
// reach it with the notice.
TEST_F(Client, ALeaverWhoseNoticeWaitsTakesNothingThatTheRoomHearsMeanwhile) {
    {
        OneCpuForChildren pin;
        Start();
    }
    TcpClient::Options small;
    small.receiveBuffer = 4096;
    small.maxSegment = 536;
    AdmittedClient leaver = Admit(Port(), "leaver", small);
    AdmittedClient talker = Admit(Port(), "talker");
    // Well past what the kernel buffers for the leaver's small window, well within the unsent bound.
    const std::string text(60 * 1024, 'z');
    for (int i = 0; i < 12; ++i) Say(talker, "talker", text);
    ASSERT_TRUE(leaver.tcp.SendLine("{\"Type\":\"IncomingMessageToDisconnect\"}"));
    const auto notice = talker.tcp.ReadJsonObject();
    ASSERT_TRUE(notice &&
                StartsWith(*notice, "{\"Type\":\"MessageOutgoingDisconnect\",\"Username\":\"leaver\","))
        << notice.value_or("(nothing)").substr(0, 200);
    Say(talker, "talker", "meanwhile");

    const auto received = leaver.tcp.ReadUntilClosed();
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->find(Relayed("talker", "meanwhile")), std::string::npos);
    EXPECT_TRUE(received->ends_with(*notice))
        << received->substr(received->size() - std::min<std::size_t>(received->size(), 300));
}

// Members of one room that close at once: each leaver's notice goes to every member still listed, but what a
// member is handed is written (or found to have nowhere to go) a gather at a time, so the notices do not pile
// up for everyone: the server's peak memory while they leave stays within twice what it holds with them.
TEST_F(Client, AMassLeaveKeepsThePeakMemoryWithinTwiceThatOfTheIdleRoom) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer's shadow memory hides the server's";
#endif
    constexpr int kMembers = 1500;
    // The address sanitizer holds freed memory back; a small quarantine keeps the figures the server's.
    const char* asan = std::getenv("ASAN_OPTIONS");
    server.SetEnv("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=16");
    Start();
    const std::string proc = "/proc/" + std::to_string(server.Pid());
    const auto status = [&](const std::string& key) {
        std::ifstream in(proc + "/status");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
        }
        return -1L;
    };
    const auto sockets = [&] {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
            std::error_code ec;
            count += std::filesystem::read_symlink(entry.path(), ec).string().rfind("socket:", 0) == 0;
        }
        return count;
    };
    const int idleSockets = sockets();
    std::vector<AdmittedClient> members;
    members.reserve(kMembers);
    for (int i = 0; i < kMembers; ++i) members.push_back(Admit(Port(), "m" + std::to_string(i)));
    const long withThem = status("VmRSS");
    // Resets the peak (VmHWM) to what is resident now.
    std::ofstream(proc + "/clear_refs") << "5";
    members.clear();
    const auto deadline = std::chrono::steady_clock::now() + DefaultTimeout;
    while (sockets() > idleSockets && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(sockets(), idleSockets) << "every member has left";
    EXPECT_LE(status("VmHWM"), 2 * withThem) << "KiB at the peak, with " << withThem << " KiB idle";
}

// A client that asks to leave, closes its side and is kicked at the same moment leaves once: it receives
// either its own notice or the kick's "Disconnect", never both, and the room sees at most one notice of it.
// The last one leaves while the server shuts down.
TEST_F(Client, ALeaveRequestAPeerCloseAKickAndShutdownAtOnceLeaveOnce) {
    Start();
    AdmittedClient observer = Admit(Port(), "observer");
    constexpr int kRounds = 12;
    const auto leaveAtOnce = [&](const std::string& name, const std::string& command) {
        AdmittedClient leaver = Admit(Port(), name);
        server.SendLine(command);
        leaver.tcp.SendLine("{\"Type\":\"IncomingMessageToDisconnect\"}");
        leaver.tcp.ShutdownWrite();
        const std::optional<std::string> rest = leaver.tcp.ReadUntilClosed();
        ASSERT_TRUE(rest) << name;
        const std::string own = "{\"Type\":\"MessageOutgoingDisconnect\",\"Username\":\"" + name + "\"";
        const bool notice = StartsWith(*rest, own) && rest->find('}') == rest->size() - 1;
        EXPECT_TRUE(notice || *rest == "Disconnect") << name << ": " << *rest;
    };
    for (int round = 0; round < kRounds; ++round) {
        const std::string name = "leaver" + std::to_string(round);
        leaveAtOnce(name, "ban " + name);
    }
    // Everything relayed to the room before the observer's own line.
    ASSERT_TRUE(observer.tcp.SendLine(ChatLine("observer", "marker")));
    std::vector<std::string> notices;
    for (;;) {
        const std::optional<std::string> text = observer.tcp.ReadJsonObject();
        ASSERT_TRUE(text);
        if (JsonField(*text, "Username") == "observer") break;
        notices.push_back(JsonField(*text, "Username").value_or("?"));
    }
    for (int round = 0; round < kRounds; ++round) {
        const std::string name = "leaver" + std::to_string(round);
        EXPECT_LE(std::count(notices.begin(), notices.end(), name), 1) << name;
    }
    leaveAtOnce("last", "endall");
    EXPECT_TRUE(server.ExpectExit().Success());
    for (const std::string& name : {std::string("leaver0"), std::string("last")}) {
        const auto rows = QueryValue(server.DatabasePath(),
                                     "SELECT COUNT(*) FROM GeneralDiscussion_MessageHistory WHERE Type = "
                                     "'MessageOutgoingDisconnect' AND Username = '" +
                                         name + "'");
        ASSERT_TRUE(rows) << name;
        EXPECT_LE(std::stoi(*rows), 1) << name;
    }
}

}  // namespace
}  // namespace e2e
