// The history store and the history in memory against the real server: a flood of long lines from one client
// leaves the server's memory bounded while every row reaches the database; a database that cannot be
// written, or a full disk, is told at the console, and rows that failed are stored once writing works again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tests/e2e/harness/mounts.h"
#include "tests/e2e/harness/server_process.h"
#include "tests/e2e/harness/tcp_client.h"

namespace e2e {
namespace {

// Resident memory of a process in bytes, from /proc.
long ResidentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) * 1024;
    }
    return -1;
}

// The address sanitizer holds freed memory back for a while; without a small quarantine a sanitizer build
// would show the lines as resident long after they were released.
void ReleaseFreedMemoryPromptly(ServerProcess& server) {
    const char* current = std::getenv("ASAN_OPTIONS");
    server.SetEnv("ASAN_OPTIONS", std::string(current != nullptr ? current : "") + ":quarantine_size_mb=16");
}

// One client alone in a room sends far more than the history in memory keeps. It reads its own relayed lines
// and waits for each burst to be stored, so that what the server holds is the history in memory and not
// unsent or unstored lines. Memory is compared after a first round of lines, once the allocator holds what it
// keeps.
TEST(Store, LongLinesFromOneClientLeaveTheServerMemoryBounded) {
    constexpr int kFirstBursts = 5;
    constexpr int kLaterBursts = 15;
    constexpr int kPerBurst = 100;
    constexpr std::size_t kTextSize = 60'000;
    constexpr long kLaterBytes = static_cast<long>(kLaterBursts) * kPerBurst * static_cast<long>(kTextSize);

    Config config;
    ServerProcess server;
    ReleaseFreedMemoryPromptly(server);
    server.Start(config.ToJson());
    server.WaitUntilListening(*config.port);
    AdmittedClient ann = Admit(*config.port, "ann");

    int sent = 0;
    const auto sendBursts = [&](int bursts) {
        for (int burst = 0; burst < bursts; ++burst) {
            for (int i = 0; i < kPerBurst; ++i) {
                std::string text = std::to_string(sent++) + ' ';
                text.resize(kTextSize, 'x');
                ASSERT_TRUE(ann.tcp.SendLine(ChatLine("ann", text)));
                ASSERT_TRUE(ann.tcp.ReadJsonObject()) << "line " << sent;
            }
            ASSERT_TRUE(WaitForValue(server.DatabasePath(),
                                     "SELECT max(ID) FROM GeneralDiscussion_MessageHistory",
                                     std::to_string(sent)))
                << "line " << sent;
        }
    };
    sendBursts(kFirstBursts);
    const long before = ResidentBytes(server.Pid());
    sendBursts(kLaterBursts);
    const long after = ResidentBytes(server.Pid());
    ASSERT_GT(before, 0);
    EXPECT_LT(after - before, kLaterBytes / 4)
        << "from " << before << " bytes resident, then " << kLaterBytes << " bytes of text sent";

    // Every row is stored, the first one too.
    EXPECT_EQ(
        QueryValue(server.DatabasePath(),
                   "SELECT substr(Contents, 1, 2) FROM GeneralDiscussion_MessageHistory ORDER BY ID LIMIT 1"),
        "0 ");
}

// The texts of the first `count` rows of the default room's history table, "<missing>" for a row not there.
std::vector<std::string> StoredTexts(const ServerProcess& server, std::size_t count) {
    std::vector<std::string> stored;
    for (std::size_t id = 1; id <= count; ++id) {
        stored.push_back(QueryValue(server.DatabasePath(),
                                    "SELECT Contents FROM GeneralDiscussion_MessageHistory WHERE ID = " +
                                        std::to_string(id))
                             .value_or("<missing>"));
    }
    return stored;
}

// Counts the console lines that contain the text, among all the server has printed so far (also those that
// no wait has read yet).
std::size_t CountLines(ServerProcess& server, std::string_view text) {
    while (server.ReadLine(Timeout::zero())) {
    }
    const std::vector<std::string>& lines = server.Lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    }));
}

// Relaying goes on while the disk is full; the failure is one console line, and once space is back the rows
// that failed are stored in their order.
TEST(Store, FullDiskIsOneConsoleLineAndTheRowsAreStoredWhenSpaceIsBack) {
    if (!EnterPrivateMountNamespace()) GTEST_SKIP() << "no private mount namespace (needs root)";
    Config config;
    ServerProcess server;
    const auto binary = std::filesystem::file_size(server.ExeDir() / "corvel-server");
    Mount disk = Mount::Tmpfs(server.ExeDir(), binary + 4 * 1024 * 1024);
    std::filesystem::copy_file(CORVEL_SERVER_BINARY, server.ExeDir() / "corvel-server");
    server.Start(config.ToJson());
    server.WaitUntilListening(*config.port);
    AdmittedClient ann = Admit(*config.port, "ann");
    server.WaitForLine("User 'ann' is a new user");
    // The name is written in the store's next batch: stored before the disk is full, so that the first
    // failure is one of the messages'.
    ASSERT_TRUE(
        WaitForValue(server.DatabasePath(), "SELECT COUNT(*) FROM Users WHERE Username = 'ann'", "1"));

    FillFileSystem(server.ExeDir() / "filler");
    std::vector<std::string> texts;
    const auto say = [&](const std::string& text) {
        texts.push_back(text + std::string(5000, '.'));
        ASSERT_TRUE(ann.tcp.SendLine(ChatLine("ann", texts.back())));
        EXPECT_EQ(JsonField(ann.tcp.ReadJsonObject().value_or("{}"), "Message"), texts.back());
    };
    for (int i = 0; i < 3; ++i) say("while full " + std::to_string(i));
    const std::string failed =
        "An error occurred when storing message history in " + server.DatabasePath().string() + ": ";
    server.WaitForLine(failed);
    for (int i = 0; i < 3; ++i) say("still full " + std::to_string(i));

    std::filesystem::remove(server.ExeDir() / "filler");
    server.WaitForLine("Writing to " + server.DatabasePath().string() + " works again.");
    EXPECT_EQ(StoredTexts(server, texts.size()), texts);
    EXPECT_EQ(CountLines(server, failed), 1u);
    server.CloseStdin();
    EXPECT_TRUE(server.ExpectExit().Success());
}

// A database left by an earlier run on a file system that has become read-only: a warning at start, one line
// for the failed writes (here a new user's first), and relaying as before.
TEST(Store, DatabaseThatCannotBeWrittenIsAWarningAtStartAndOneLineForItsFailures) {
    if (!EnterPrivateMountNamespace()) GTEST_SKIP() << "no private mount namespace (needs root)";
    Config config;
    ServerProcess server;
    server.Start(config.ToJson());
    server.WaitUntilListening(*config.port);
    server.CloseStdin();
    ASSERT_TRUE(server.ExpectExit().Success());

    Mount readOnly = Mount::ReadOnly(server.ExeDir());
    server.Start();
    const std::string path = server.DatabasePath().string();
    server.WaitForLine(
        "The database " + path +
        " cannot be written: attempt to write a readonly database. Messages and new users are not "
        "stored while this lasts.");
    server.WaitUntilListening(*config.port);
    AdmittedClient bob = Admit(*config.port, "bob");
    const std::string failed =
        "An error occurred when recording a new user in " + path +
        ": attempt to write a readonly database. Unstored messages are kept and retried.";
    server.WaitForLine(failed);
    for (int i = 0; i < 3; ++i) {
        const std::string text = "not stored " + std::to_string(i);
        ASSERT_TRUE(bob.tcp.SendLine(ChatLine("bob", text)));
        EXPECT_EQ(JsonField(bob.tcp.ReadJsonObject().value_or("{}"), "Message"), text);
    }
    server.CloseStdin();  // the queued rows are tried once more before the end
    EXPECT_TRUE(server.ExpectExit().Success());
    EXPECT_EQ(CountLines(server, "An error occurred when"), 1u);
    // Shown at admission; its record waits with the history rows.
    EXPECT_EQ(CountLines(server, "is a new user"), 1u);
    EXPECT_EQ(QueryValue(server.DatabasePath(), "SELECT COUNT(*) FROM GeneralDiscussion_MessageHistory"),
              "0");
}

// The server ends on a database folder made read-only after a first run (which made the tables).
void StartOnAReadOnlyDatabase(ServerProcess& server, const Config& config, std::optional<Mount>& readOnly) {
    server.Start(config.ToJson());
    server.WaitUntilListening(*config.port);
    server.CloseStdin();
    ASSERT_TRUE(server.ExpectExit().Success());
    readOnly.emplace(Mount::ReadOnly(server.ExeDir()));
    server.Start();
    server.WaitForLine("The database " + server.DatabasePath().string() + " cannot be written: ");
    server.WaitUntilListening(*config.port);
}

// The engine opens a file that cannot be written read-only; once it can be written again, the server opens it
// again, stores the rows it kept meanwhile and ends the episode with the green line.
TEST(Store, ADatabaseThatCouldNotBeWrittenAtStartIsWrittenOnceItCanBe) {
    if (!EnterPrivateMountNamespace()) GTEST_SKIP() << "no private mount namespace (needs root)";
    Config config;
    ServerProcess server;
    std::optional<Mount> readOnly;
    StartOnAReadOnlyDatabase(server, config, readOnly);
    AdmittedClient bob = Admit(*config.port, "bob");
    server.WaitForLine("An error occurred when ");
    std::vector<std::string> texts;
    for (int i = 0; i < 3; ++i) {
        texts.push_back("kept " + std::to_string(i));
        ASSERT_TRUE(bob.tcp.SendLine(ChatLine("bob", texts.back())));
        EXPECT_EQ(JsonField(bob.tcp.ReadJsonObject().value_or("{}"), "Message"), texts.back());
    }

    readOnly.reset();
    server.WaitForLine("Writing to " + server.DatabasePath().string() + " works again.");
    EXPECT_EQ(StoredTexts(server, texts.size()), texts);
    EXPECT_EQ(QueryValue(server.DatabasePath(), "SELECT COUNT(*) FROM Users WHERE Username = 'bob'"), "1");
    server.CloseStdin();
    EXPECT_TRUE(server.ExpectExit().Success());
    EXPECT_EQ(CountLines(server, "An error occurred when"), 1u);
    EXPECT_EQ(CountLines(server, "unstored"), 0u);
}

// Rows that still cannot be written when the server ends are lost, and every way of ending says how many.
TEST(Store, EveryEndThatGivesUpQueuedRowsSaysHowManyAreLost) {
    if (!EnterPrivateMountNamespace()) GTEST_SKIP() << "no private mount namespace (needs root)";
    const struct {
        const char* how;
        std::function<void(ServerProcess&)> end;
    } cases[] = {
        {"endall", [](ServerProcess& server) { server.SendLine("endall"); }},
        {"SIGTERM", [](ServerProcess& server) { server.Signal(SIGTERM); }},
        {"end of console input", [](ServerProcess& server) { server.CloseStdin(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        Config config;
        ServerProcess server;
        std::optional<Mount> readOnly;
        StartOnAReadOnlyDatabase(server, config, readOnly);
        AdmittedClient bob = Admit(*config.port, "bob");
        server.WaitForLine("An error occurred when ");
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(bob.tcp.SendLine(ChatLine("bob", "lost " + std::to_string(i))));
            ASSERT_TRUE(bob.tcp.ReadJsonObject());
        }
        c.end(server);
        // bob's record and his three messages.
        server.WaitForLine("4 unstored messages are lost: the server ends before they could be written to " +
                           server.DatabasePath().string() + ".");
        server.ExpectExit();
    }
}

// A new name is written by the store in its next batch; the end on a console control event writes what is
// queued, so a name admitted just before it is known after the restart.
TEST(Store, ANameAdmittedJustBeforeTheEndIsKnownAfterTheRestart) {
    Config config;
    ServerProcess server;
    server.Start(config.ToJson());
    server.WaitUntilListening(*config.port);
    AdmittedClient late = Admit(*config.port, "late");
    server.WaitForLine("User 'late' is a new user");
    server.Signal(SIGTERM);
    server.ExpectExit();
    EXPECT_EQ(QueryValue(server.DatabasePath(), "SELECT COUNT(*) FROM Users WHERE Username = 'late'"), "1");

    server.Start();
    server.WaitUntilListening(*config.port);
    AdmittedClient again = Admit(*config.port, "late");
    EXPECT_EQ(server.WaitForLine("'late'"), "User 'late' is recognized previous user.");
}

}  // namespace
}  // namespace e2e
