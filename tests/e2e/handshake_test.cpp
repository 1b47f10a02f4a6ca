// The handshake of a new connection against the real server: connect lines that are turned away silently,
// with a warning or with "Banned", the room layout with the client's UDP port, and the listener itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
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
using namespace std::string_literals;

class Handshake : public ServerTest {
protected:
    void Start() {
        ServerTest::Start();
        server.WaitForLine("Type 'help'");  // the console loop runs: start-up has shown all it shows
    }

    // Admits a client named `probe` and returns the console lines shown since `mark` before its user line.
    std::vector<std::string> LinesBeforeProbe(std::size_t mark) {
        Admit(Port(), "probe");
        server.WaitForLine("'probe'");
        std::vector<std::string> shown(server.Lines().begin() + static_cast<std::ptrdiff_t>(mark),
                                       server.Lines().end() - 1);
        return shown;
    }
};

TEST_F(Handshake, EmptyOrNamelessFirstLinesCloseWithoutAnswerOrConsoleLine) {
    Start();
    std::size_t mark = server.Lines().size();
    const std::vector<std::string> firstLines = {
        "\n",
        " \t \n",
        "\r",
        "null\n",
        "{}\n",
        "{\"Username\":null}\n",
        "{\"RequestMade\":\"2024-01-01T00:00:00\"}\n",
        "",  // the client closes before it sends a line
    };
    for (const auto& first : firstLines) {
        TcpClient client(Port());
        client.SendRaw(first);
        if (first.empty()) client.ShutdownWrite();
        EXPECT_TRUE(client.WaitForClose())
            << "'" << first << "' left " << client.Buffered().size() << " bytes";
    }
    EXPECT_EQ(LinesBeforeProbe(mark), std::vector<std::string>{});
}

TEST_F(Handshake, UnreadableConnectLineShowsTheReadersMessageAndCloses) {
    Start();
    std::size_t mark = server.Lines().size();
    const std::vector<std::string> firstLines = {"hello\n", "[]\n", "{\"Username\":5}\n",
                                                 "{\"Username\":\"ann\",\"RequestMade\":\"yesterday\"}\n",
                                                 "{\"Username\":\"ann\"} x\n"};
    for (const auto& first : firstLines) {
        TcpClient client(Port());
        client.SendRaw(first);
        EXPECT_TRUE(client.WaitForClose()) << first;
    }
    auto shown = LinesBeforeProbe(mark);
    ASSERT_EQ(shown.size(), firstLines.size());
    for (const auto& line : shown) {
        EXPECT_TRUE(StartsWith(line, "Invalid JSON format: ") && line.size() > 21) << line;
    }
}

TEST_F(Handshake, RefusedNameGetsExactlyBannedThenTheEndOfTheStream) {
    config.blacklist = NameList{"baduser1", std::nullopt};
    Start();
    TcpClient banned(Port());
    banned.SendLine(ConnectLine("baduser1"));
    EXPECT_EQ(banned.ReadUntilClosed(), "Banned");
    EXPECT_EQ(server.WaitForLine("Banned user"), "Banned user baduser1 attempted to connect.");

    // Names match exactly.
    AdmittedClient other = Admit(Port(), "BadUser1");
    EXPECT_EQ(other.greeting, MoveResponseJson("GOOD"));
}

// A name holding a title change, a screen clear, a forged line and a NUL (plus a tab, DEL and a C1 CSI):
// every console line that shows it, or a name from config.json, stays one line, each control character
// visible as \xHH.
TEST_F(Handshake, OutsideTextOnTheConsoleShowsItsControlCharactersEscaped) {
    const std::string hostile =
        "\x1B]0;owned\x07\x1B[2J\r\nServer is set to private mode.\0\t\x7F\xC2\x9B"
        "1m"s;
    const std::string shown =
        R"(\x1B]0;owned\x07\x1B[2J\x0D\x0AServer is set to private mode.\x00\x09\x7F\x9B1m)";
    const std::string banned = "x\x1B[2J\r\n"s;
    config.blacklist = NameList{banned};
    config.pluginsEnabled = true;
    config.plugins = NameList{"\x1B[2Jgone\r\n"s};
    Start();
    EXPECT_THAT(server.Lines(), ::testing::Contains(R"(Plugin not found: \x1B[2Jgone\x0D\x0A)"));

    // Each connection's console line is waited for before the next connection: lines of two connections may
    // come in either order.
    const auto expectLine = [&](const std::string& line) {
        server.WaitForLine([&](const std::string& shownLine) { return shownLine == line; }, DefaultTimeout,
                           line);
    };
    AdmittedClient first = Admit(Port(), hostile);
    expectLine("User '" + shown + "' is a new user and has been added to the record.");
    AdmittedClient again = Admit(Port(), hostile);
    expectLine("User '" + shown + "' is recognized previous user.");
    TcpClient refused(Port());
    refused.SendLine(ConnectLine(banned));
    EXPECT_EQ(refused.ReadUntilClosed(), "Banned");
    expectLine(R"(Banned user x\x1B[2J\x0D\x0A attempted to connect.)");
    TcpClient unreadable(Port());
    unreadable.SendRaw("{\"Username\":\"\\\x1B[2J\"}\n");
    EXPECT_TRUE(unreadable.WaitForClose());
    expectLine(R"(Invalid JSON format: Invalid escape \\x1B in a string. (at byte 14))");
    server.SendLine("showall active");
    expectLine("1:" + shown + "\t1:" + shown + "\t");
    // The tab is the separator of the active-user list.
    const std::string out = server.Stdout();
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto byte = static_cast<unsigned char>(out[i]);
        const bool c1 = byte == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) < 0xA0;
        EXPECT_FALSE((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F || c1)
            << "raw control byte " << int(byte) << " at " << i << " in: " << out;
    }
}

TEST_F(Handshake, PrivateModeAdmitsOnlyWhiteListedNamesNotOnTheBlackList) {
    config.isPublic = false;
    config.whitelist = NameList{"ann", "both"};
    config.blacklist = NameList{"both"};
    Start();
    for (const char* refused : {"bob", "both", "Ann"}) {
        TcpClient client(Port());
        client.SendLine(ConnectLine(refused));
        EXPECT_EQ(client.ReadUntilClosed(), "Banned") << refused;
    }
    AdmittedClient ann = Admit(Port(), "ann");
    EXPECT_EQ(ann.greeting, MoveResponseJson("GOOD"));
}

// The layout as "config.json" reads at each handshake, with the port of the client's own UDP socket.
TEST_F(Handshake, LayoutFollowsConfigFileAndCarriesTheClientsUdpPort) {
    config.rooms = std::vector<RoomEntry>{{"Lobby", "Come in"}};
    config.voicerooms = std::vector<RoomEntry>{};
    Start();
    AdmittedClient ann = Admit(Port(), "ann");
    EXPECT_EQ(ann.layout,
              "{\"name\":\"Test Server\",\"description\":\"A server under test.\",\"rooms\":[{\"name\":"
              "\"Lobby\",\"description\":\"Come in\"}],\"voicerooms\":[],\"udpport\":\"" +
                  std::to_string(ann.udpPort) + "\"}");
    AdmittedClient bob = Admit(Port(), "bob");
    EXPECT_NE(ann.udpPort, bob.udpPort);
    // The announced port is held by the server: an IPv4 bind to it fails.
    int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(ann.udpPort));
    EXPECT_NE(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(errno, EADDRINUSE);
    ::close(probe);

    Config later = config;
    later.rooms->push_back({"Later", "Added while running"});
    server.WriteConfig(later.ToJson());
    AdmittedClient carol = Admit(Port(), "carol");
    EXPECT_NE(carol.layout.find("{\"name\":\"Later\",\"description\":\"Added while running\"}"),
              std::string::npos)
        << carol.layout;

    // Without a readable "config.json" every handshake ends with no answer; admitted clients carry on.
    std::filesystem::remove(server.ConfigPath());
    TcpClient refused(Port());
    refused.SendLine(ConnectLine("dave"));
    EXPECT_EQ(refused.ReadUntilClosed(), "");
    ann.tcp.SendLine(ChatLine("ann", "still here"));
    EXPECT_EQ(ann.tcp.ReadJsonObject(),
              OutgoingJson("MessageOutgoing", "ann", "still here", "2024-03-05T14:07:09"));
}

// A FIFO in place of config.json is no file to read: each handshake fails at once as with an unreadable file,
// on every shard in turn, while the listener accepts, admitted clients are served, the console answers and
// mkroom fails instead of waiting for a writer.
TEST_F(Handshake, FifoInPlaceOfTheConfigFailsHandshakesAndBlocksNothing) {
    Start();
    AdmittedClient ann = Admit(Port(), "ann");
    AdmittedClient bob = Admit(Port(), "bob");
    const std::filesystem::path saved = server.WorkDir() / "saved.json";
    std::filesystem::rename(server.ConfigPath(), saved);
    ASSERT_EQ(::mkfifo(server.ConfigPath().c_str(), 0600), 0);

    // Connections go to the shards in turn: one more than there are shards reaches each of them.
    cpu_set_t cpus;
    ASSERT_EQ(::sched_getaffinity(0, sizeof cpus, &cpus), 0);
    const int shards = CPU_COUNT(&cpus);
    for (int i = 0; i <= shards; ++i) {
        TcpClient late(Port());
        late.SendLine(ConnectLine("late" + std::to_string(i)));
        ASSERT_EQ(late.ReadUntilClosed(), "") << "handshake " << i;
    }
    ann.tcp.SendLine(ChatLine("ann", "served"));
    const std::string relayed = OutgoingJson("MessageOutgoing", "ann", "served", "2024-03-05T14:07:09");
    EXPECT_EQ(ann.tcp.ReadJsonObject(), relayed);
    EXPECT_EQ(bob.tcp.ReadJsonObject(), relayed);

    server.SendLine("mkroom Extra chat");
    server.WaitForLine("Set a custom room description?");
    server.SendLine("n");
    EXPECT_EQ(server.WaitForLine("Error creating room."), "Error creating room.");
    server.SendLine("showall active");
    const std::string active =
        server.WaitForLine([](const std::string& line) { return line.find('\t') != std::string::npos; },
                           DefaultTimeout, "the active users");
    EXPECT_TRUE(active.find("ann") != std::string::npos && active.find("bob") != std::string::npos) << active;

    std::filesystem::remove(server.ConfigPath());
    std::filesystem::rename(saved, server.ConfigPath());
    AdmittedClient carol = Admit(Port(), "carol");
    EXPECT_EQ(JsonField(carol.greeting, "Status"), "GOOD");
}

TEST_F(Handshake, DualStackListenerAdmitsIpv4AndIpv6Clients) {
    Start();
    std::vector<AdmittedClient> clients;
    for (const char* host : {"127.0.0.1", "::1"}) {
        TcpClient::Options options;
        options.host = host;
        clients.push_back(Admit(Port(), std::string("user@") + host, options));
        EXPECT_EQ(clients.back().greeting, MoveResponseJson("GOOD")) << host;
    }
}

// Bytes after the connect line are not lost, however the line arrives.
TEST_F(Handshake, ConnectLineInPiecesOrWithPipelinedLinesIsHandledInOrder) {
    Start();
    const std::string chat = ChatLine("ann", "first");
    const std::string relayed = OutgoingJson("MessageOutgoing", "ann", "first", "2024-03-05T14:07:09");
    struct Way {
        const char* name;
        bool byteByByte;
        std::string bytes;
    };
    const std::vector<Way> ways = {
        {"one byte per write", true, ConnectLine("ann") + "\r\n" + chat + "\n"},
        {"pipelined in one write", false, ConnectLine("ann") + "\n" + chat + "\n"},
        {"pipelined after a CR", false, ConnectLine("ann") + "\r" + chat + "\r"},
    };
    for (const auto& way : ways) {
        TcpClient client(Port());
        if (way.byteByByte) {
            for (char c : way.bytes) ASSERT_TRUE(client.SendRaw(std::string(1, c)));
        } else {
            client.SendRaw(way.bytes);
        }
        auto layout = client.ReadJsonObject();
        ASSERT_TRUE(layout) << way.name;
        EXPECT_TRUE(StartsWith(*layout, "{\"name\":")) << way.name << ": " << *layout;
        auto greeting = client.ReadJsonObject();
        ASSERT_TRUE(greeting) << way.name;
        EXPECT_TRUE(StartsWith(*greeting, "{\"Type\":\"RoomMoveResponse\",\"Status\":\"GOOD\"")) << way.name;
        EXPECT_EQ(client.ReadJsonObject(), relayed) << way.name;
        // Out of the room before the next connection joins it, so its notice cannot reach that one.
        client.SendLine("{\"Type\":\"IncomingMessageToDisconnect\"}");
        EXPECT_TRUE(client.ReadUntilClosed()) << way.name;
    }
}

TEST_F(Handshake, OverLongFirstLineClosesTheConnection) {
    Start();
    std::size_t mark = server.Lines().size();
    TcpClient client(Port());
    client.SendRaw(std::string(64 * 1024 + 1, 'a'));
    auto rest = client.ReadUntilClosed();
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, "");
    EXPECT_EQ(LinesBeforeProbe(mark), std::vector<std::string>{});
}

// The server's open sockets: the listener, two for each admitted client and one for each handshake.
int OpenSockets(pid_t pid) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code gone;
        if (std::filesystem::read_symlink(entry.path(), gone).string().starts_with("socket:")) ++count;
    }
    return count;
}

// The descriptor numbers below `limit` that the server could still open (it may have inherited one above).
int FreeDescriptors(pid_t pid, int limit) {
    int free = limit;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        if (std::stoi(entry.path().filename().string()) < limit) --free;
    }
    return free;
}

void WaitForOpenSockets(pid_t pid, int expected) {
    const auto deadline = std::chrono::steady_clock::now() + DefaultTimeout;
    int open = OpenSockets(pid);
    while (open != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        open = OpenSockets(pid);
    }
    ASSERT_EQ(open, expected) << "open sockets of the server";
}

// Connections past the descriptor limit cannot be served for a while, and each episode shows one warning:
// for silent connections accepting fails; a connection that sends its connect line is accepted once a
// descriptor is free, and its handshake then fails to open the client's UDP socket and closes it, which frees
// the descriptor for the next accept. Once the burst is gone a client is admitted again, which ends the
// episode: the next burst has a warning of its own.
TEST_F(Handshake, BurstPastTheDescriptorLimitPausesAcceptingWithOneWarningAndRecovers) {
    constexpr int kLimit = 64;
    const std::string warning = "Not accepting connections for now (Too many open files); retrying.";
    server.SetOpenFileLimit(kLimit);
    Start();
    // The sanitizer builds check an object's dynamic type with the help of a pipe, which they cannot make at
    // the descriptor limit; one connection before the bursts has those checks made and remembered.
    TcpClient{Port()};
    // Every warning the server wrote so far, read or not.
    const auto warnings = [&] {
        const std::string out = server.Stdout();
        std::size_t count = 0;
        for (std::size_t at = out.find(warning); at != std::string::npos; at = out.find(warning, at + 1))
            ++count;
        return count;
    };
    // The store writes a new name and so opens and closes its journal; that must not free a descriptor in a
    // burst. The bursts' connections use a name it has written already, the later clients wait for theirs.
    const auto admitAndStore = [&](const std::string& name) {
        AdmittedClient client = Admit(Port(), name);
        server.WaitForLine("'" + name + "'");
        EXPECT_TRUE(WaitForValue(server.DatabasePath(),
                                 "SELECT COUNT(*) FROM Users WHERE Username = '" + name + "'", "1"));
        return client;
    };
    std::vector<AdmittedClient> admitted;
    admitted.push_back(admitAndStore("burst"));
    struct Burst {
        const char* what;
        bool sendsConnectLine;
    };
    std::vector<Burst> bursts = {{"silent", false}, {"with connect lines", true}};
#if defined(__SANITIZE_ADDRESS__)
    // The address-sanitizer build runs the undefined-behaviour sanitizer too, which checks an object's type
    // with a pipe whenever its small cache of types misses: at the limit that fails, and is reported as a
    // wrong type. Handshakes that fail at the limit meet such checks at random.
    bursts.pop_back();
#endif
    int episode = 0;
    for (const Burst& kind : bursts) {
        SCOPED_TRACE(kind.what);
        // Every earlier connection is closed or admitted: no descriptor comes free during the burst.
        WaitForOpenSockets(server.Pid(), 1 + 2 * static_cast<int>(admitted.size()));
        const std::size_t before = warnings();
        // An admitted client takes two descriptors: with an odd number free, one stays free for the churn of
        // failing handshakes, so that every connection of the burst is taken in the end.
        std::optional<TcpClient> parity;
        if (kind.sendsConnectLine && FreeDescriptors(server.Pid(), kLimit) % 2 == 0) {
            parity.emplace(Port());
            WaitForOpenSockets(server.Pid(), 2 + 2 * static_cast<int>(admitted.size()));
        }
        // Past the limit by a few, so that accepting fails for as long as the burst lasts.
        const int burst = FreeDescriptors(server.Pid(), kLimit) + 16;
        std::size_t admittedInBurst = 0;
        {
            std::vector<TcpClient> clients;
            for (int i = 0; i < burst; ++i) {
                clients.emplace_back(Port());
                if (kind.sendsConnectLine) clients.back().SendLine(ConnectLine("burst"));
            }
            if (kind.sendsConnectLine) {
                // Each is admitted or closed by its failed handshake; then every connection has been taken.
                for (TcpClient& client : clients) {
                    if (client.ReadMessage()) {
                        ++admittedInBurst;
                    } else {
                        ASSERT_TRUE(client.PeerClosed());
                    }
                }
            } else {
                const auto deadline = std::chrono::steady_clock::now() + DefaultTimeout;
                while (warnings() == before && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(10ms);
                // Accepting keeps failing while the burst lasts; the episode has shown its one line.
                std::this_thread::sleep_for(500ms);
            }
        }
        parity.reset();
        // Once the burst's descriptors are free (its admitted clients have left), a client is admitted again.
        WaitForOpenSockets(server.Pid(), 1 + 2 * static_cast<int>(admitted.size()));
        admitted.push_back(admitAndStore("after" + std::to_string(++episode)));
        // Counted once the console has shown that client's line, which follows every warning of the burst: a
        // connection's close can reach the test before the line the server wrote first. A client of the burst
        // admitted with no shortage since its accept ends the episode, so the next shortage may begin
        // another: never more lines than that, where each failed handshake once made one.
        EXPECT_GE(warnings(), before + 1) << server.Stdout();
        EXPECT_LE(warnings(), before + 1 + admittedInBurst) << server.Stdout();
    }
}

TEST_F(Handshake, TakenPortShowsTheCriticalErrorAndTheServerRunsOn) {
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(Port()));
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    server.Start(config.ToJson());
    EXPECT_EQ(server.WaitForLine("listening port"),
              "Critical error occurred when attempting to open listening port.");
    server.WaitForLine("Type 'help'");
    EXPECT_TRUE(server.Running());
    ::close(holder);
}

TEST_F(Handshake, PortOutsideTheTcpRangeEndsTheStartUp) {
    config.port.reset();
    config.extra = {{"port", "70000"}};
    server.Start(config.ToJson());
    ExitStatus status = server.ExpectExit();
    EXPECT_TRUE(status.exited && status.code != 0) << status.ToString();
    EXPECT_NE(server.Stderr().find("Fatal: "), std::string::npos) << server.Stderr();
}

}  // namespace
}  // namespace e2e
