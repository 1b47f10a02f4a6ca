// Start-up of the real server: the console lines of the configuration, configurations that end the start-up,
// the control signals, and a restart on an existing database.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/harness/server_process.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Runs the server as a child process and judges it from outside, by its console and error output,
// its exit status, the files it leaves and the rows in its database. The shared path is RunToEnd,
// which starts the server, closes its input and returns the exit status, so output is examined
// once nothing more can be printed. Table-driven tests take their cases from ConfigCases or a
// local array and use a new server object for each case. Tests about leftovers or stored rows put
// them on disk while the server is not running, then compare what is there after a run.
bool Contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Starts the server, ends its console input at once and waits until it has ended; the whole output is then
// in the process object.
ExitStatus RunToEnd(ServerProcess& server, const std::string& config) {
    server.Start(config);
    // The end of console input makes a server that came up end by itself with success. Without it,
    // ExpectExit would wait on a server that keeps running.
    server.CloseStdin();
    return server.ExpectExit();
}

TEST(Startup, ConsoleShowsBannerThenTheSettingsInOrder) {
    Config config;
    config.blacklist = NameList{"mallory"};
    // The null entry counts as an entry: two names and one null give the expected "3 users" below.
    config.whitelist = NameList{"ann", std::nullopt, "bob"};
    ServerProcess server;
    ExitStatus status = RunToEnd(server, config.ToJson());
    EXPECT_TRUE(status.Success()) << status.ToString() << "\n" << server.Stderr();

    std::vector<std::string> expected = {
        "Corvel Server - a chat server",
        "",
        "Server port: " + std::to_string(*config.port),
        "Server is set to public mode.",
        "Whitelist loaded with 3 users.",
        "Blacklist loaded with 1 users.",
        "Plugins are disabled.",
    };
    // The process has ended, so a zero timeout is enough to drain the lines that are left.
    std::vector<std::string> lines;
    while (auto line = server.ReadLine(0ms)) lines.push_back(*line);
    // This has to stop the test before the resize: on a shorter output, resize would pad with
    // empty strings instead of cutting, and the comparison would show invented lines.
    ASSERT_GE(lines.size(), expected.size()) << server.Stdout();
    // What is printed after the plug-in line is outside this test, so the list is cut to the
    // expected length before the exact comparison.
    lines.resize(expected.size());
    EXPECT_EQ(lines, expected);
    EXPECT_FALSE(Contains(server.Stdout(), "Default config.json")) << "an existing file needs no default";
    EXPECT_FALSE(Contains(server.Stdout(), "\x1b")) << "no colours when the output is not a terminal";
}

// One configuration and what start-up makes of it.
struct ConfigCase {
    const char* name;
    std::string config;
    // An Ends case must also report "Fatal: " on standard error; a Starts case must end with
    // success once its input is closed.
    enum Outcome { Starts, Ends } outcome;  // Ends: start-up ends with a non-zero status
    std::vector<std::string> shown;         // lines (substrings) that appear
    std::vector<std::string> notShown;      // substrings that appear nowhere on the console
};
// GoogleTest finds this overload by argument-dependent lookup and prints the name for a failed
// parameter, not the raw bytes of the struct.
void PrintTo(const ConfigCase& c, std::ostream* out) { *out << c.name; }
constexpr auto Starts = ConfigCase::Starts;
constexpr auto Ends = ConfigCase::Ends;

std::vector<ConfigCase> ConfigCases() {
    std::vector<ConfigCase> cases;
    {
        Config c;
        c.port.reset();
        // The values in extra are raw JSON text, so the inner quotes make this a string, not a
        // number. The regular port is reset first so that the key does not come from both places.
        c.extra = {{"port", "\"3000\""}};
        // The colon in the unwanted text matters: the wanted line itself begins with "Server
        // port", and only "Server port: " marks a port that was accepted from the file.
        cases.push_back({"PortAsString",
                         c.ToJson(),
                         Starts,
                         {"Server port not set in config file. Default port: 3000"},
                         {"Server port: "}});
    }
    // The first two equal 3000 but are not written as integers; the third is 2^31, one above the
    // largest 32-bit signed value, 2147483647. A wrong type falls back to the default port, as
    // above, but a number of the wrong form ends the start.
    for (const char* number : {"3000.0", "3e3", "2147483648"}) {
        Config c;
        c.port.reset();
        c.extra = {{"port", number}};
        cases.push_back({"PortNotAnInt32", c.ToJson(), Ends, {}, {"Server port"}});
    }
    {
        Config c;
        c.port.reset();
        // 70000 fits 32 bits but lies above 65535, the highest TCP port, so the port line still
        // appears before the failure.
        c.extra = {{"port", "70000"}};
        // The configuration reads it; the listener then refuses it, which ends the start-up.
        cases.push_back({"PortOutOfTcpRangeEndsAtTheListener", c.ToJson(), Ends, {"Server port: 70000"}, {}});
    }
    {
        Config c;
        c.isPublic = false;
        cases.push_back({"PublicFalse", c.ToJson(), Starts, {"Server is set to private mode."}, {}});
    }
    {
        Config c;
        c.isPublic.reset();
        // A string is not taken for a boolean, whatever it spells: "false" in quotes leaves the
        // server in its default public mode.
        c.extra = {{"public", "\"false\""}};
        cases.push_back({"PublicAsString",
                         c.ToJson(),
                         Starts,
                         {"Server mode not set in config file. Default mode: public"},
                         {"Server is set to"}});
    }
    {
        Config c;
        // With the switch absent, neither the enabled nor the disabled line is printed, and the
        // listed plug-in is not mentioned, not even as missing.
        c.pluginsEnabled.reset();
        c.plugins = NameList{"missing"};
        cases.push_back(
            {"PluginsEnabledAbsent", c.ToJson(), Starts, {}, {"Plugins are", "plugins from", "missing"}});
    }
    {
        Config c;
        // A plug-in that cannot be found is reported but does not stop the start; the count of 1
        // is that of the configured names, not of the plug-ins loaded.
        c.pluginsEnabled = true;
        c.plugins = NameList{"missing"};
        cases.push_back(
            {"PluginsEnabledWithMissingFile",
             c.ToJson(),
             Starts,
             {"Plugins are enabled.", "Found 1 plugins from configuration.", "Plugin not found: missing"},
             {}});
    }
    {
        Config c;
        c.whitelist.reset();
        // One element that is not a string or null ends the start before the "loaded" line, in
        // contrast to the next case, where the whole value is of another kind.
        c.extra = {{"whitelist", "[\"a\",5]"}};
        cases.push_back({"WhitelistWithNumber", c.ToJson(), Ends, {}, {"Whitelist loaded"}});
    }
    {
        Config c;
        c.whitelist.reset();
        c.blacklist.reset();
        // A null or an object in place of a list is passed over: the server starts and prints no
        // count for it.
        c.extra = {{"whitelist", "null"}, {"blacklist", "{}"}};
        cases.push_back(
            {"ListsOfOtherKinds", c.ToJson(), Starts, {}, {"Whitelist loaded", "Blacklist loaded"}});
    }
    {
        Config c;
        // The number is copied out before the reset, since reading an empty optional is undefined
        // behaviour.
        int port = *c.port;
        c.port.reset();
        c.extra = {{"port", "1"}, {"port", std::to_string(port)}};
        // The newline in the unwanted text keeps it from matching the start of a longer number: a
        // port such as 12000 would contain "Server port: 1" as well.
        cases.push_back({"DuplicateKeyLastWins",
                         c.ToJson(),
                         Starts,
                         {"Server port: " + std::to_string(port)},
                         {"Server port: 1\n"}});
    }
    {
        Config c;
        // The lines expected here show that the failure comes late: the port and the plug-in
        // setting have been reported by the time the missing key ends the start.
        c.voicerooms.reset();
        cases.push_back(
            {"VoiceroomsMissing", c.ToJson(), Ends, {"Server port: ", "Plugins are disabled."}, {}});
    }
    {
        Config c;
        c.name.reset();
        cases.push_back({"NameMissing", c.ToJson(), Ends, {"Plugins are disabled."}, {}});
    }
    cases.push_back({"RootNotAnObject", "[]", Ends, {}, {"Server port"}});
    // The three bytes are the UTF-8 byte order mark. The start has to accept them, and the
    // comparison with ReadConfig in the test also requires that they remain in the file.
    cases.push_back(
        {"ByteOrderMark", "\xEF\xBB\xBF" + Config().ToJson(), Starts, {"Server is set to public mode."}, {}});
    return cases;
}

// Carries the parameter type and no state; the server is created in the test body, so the cases
// share nothing through the fixture.
class StartupConfig : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(StartupConfig, StartsOrEndsAsTheFileSays) {
    const ConfigCase& c = GetParam();
    ServerProcess server;
    ExitStatus status = RunToEnd(server, c.config);
    const std::string out = server.Stdout();
    if (c.outcome == Starts) {
        EXPECT_TRUE(status.Success()) << status.ToString() << "\n" << out << server.Stderr();
    } else if (c.outcome == Ends) {
        // Requiring a normal exit as well as a non-zero code keeps a crash by a signal from
        // passing as a refused configuration.
        EXPECT_TRUE(status.exited && status.code != 0) << status.ToString() << "\n" << out;
        EXPECT_TRUE(Contains(server.Stderr(), "Fatal: ")) << server.Stderr();
    }
    // The wanted texts may stand anywhere and in any order; the order of the lines is checked in
    // the banner test.
    for (const auto& line : c.shown) EXPECT_TRUE(Contains(out, line)) << line << "\n--- console ---\n" << out;
    for (const auto& text : c.notShown)
        EXPECT_FALSE(Contains(out, text)) << text << "\n--- console ---\n" << out;
    EXPECT_EQ(server.ReadConfig(), c.config) << "the start-up never rewrites an existing file";
}

// The index makes the names unique, which GoogleTest requires: the three PortNotAnInt32 cases
// stand at 1 to 3, so the first becomes PortNotAnInt321.
INSTANTIATE_TEST_SUITE_P(Cases, StartupConfig, ::testing::ValuesIn(ConfigCases()), [](const auto& info) {
    return std::string(info.param.name) + std::to_string(info.index);
});

TEST(Startup, InvalidConfigIsLeftAloneAndEndsTheStartup) {
    // The comma before the closing brace is what makes this invalid JSON.
    const std::string broken = "{\"name\": \"x\", }";
    ServerProcess server;
    server.UseSeparateWorkDir();
    ExitStatus status = RunToEnd(server, broken);
    EXPECT_TRUE(status.exited && status.code != 0) << status.ToString();
    EXPECT_EQ(server.ReadConfig(), broken);
    EXPECT_FALSE(Contains(server.Stdout(), "Default config.json"));
    EXPECT_FALSE(Contains(server.Stdout(), "Server port"));
    EXPECT_TRUE(Contains(server.Stderr(), "Fatal: ")) << server.Stderr();
}

// What stands at config.json instead of a readable file: the start ends with a Fatal line that says what is
// wrong, whatever the file would do to a reader (block it, or never end), and nothing is written in its
// place.
TEST(Startup, ConfigThatIsNoReadableRegularFileEndsTheStartSayingWhy) {
    const std::string fatal = "Fatal: The file 'config.json' is ";
    struct Case {
        const char* name;
        // Puts the entry in place at the given path, where nothing stands yet.
        std::function<void(const fs::path& config)> make;
        std::string stderrLine;  // empty: the start succeeds
    };
    const std::string valid = Config().ToJson();
    // 16 MiB is 16777216 bytes; a file of exactly this size is accepted and one of 16777217 is
    // refused.
    const std::size_t bound = 16 * 1024 * 1024;
    // The two large files are a valid configuration padded with spaces, which JSON permits after
    // the value, so size alone decides between them. The looping link names itself, so opening it
    // fails with ELOOP, whose system text ends the expected message.
    const Case cases[] = {
        {"FIFO", [](const fs::path& config) { ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0); },
         fatal + "a FIFO, not a regular file."},
        {"link to /dev/zero", [](const fs::path& config) { fs::create_symlink("/dev/zero", config); },
         fatal + "a character device, not a regular file."},
        {"directory", [](const fs::path& config) { fs::create_directory(config); },
         fatal + "a directory, not a regular file."},
        {"one byte past the bound",
         [&](const fs::path& config) {
             std::ofstream(config, std::ios::binary) << valid << std::string(bound + 1 - valid.size(), ' ');
         },
         fatal + "larger than 16 MiB."},
        {"link in a loop", [](const fs::path& config) { fs::create_symlink(config.filename(), config); },
         "Fatal: Could not read the file 'config.json': Too many levels of symbolic links"},
        {"at the bound",
         [&](const fs::path& config) {
             std::ofstream(config, std::ios::binary) << valid << std::string(bound - valid.size(), ' ');
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerProcess server;
        c.make(server.ConfigPath());
        // Start is given no text here, so that the entry just made is what the server finds.
        server.Start();
        server.CloseStdin();
        const ExitStatus status = server.ExpectExit();
        const std::string out = server.Stdout();
        EXPECT_FALSE(Contains(out, "Default config.json")) << out;
        if (c.stderrLine.empty()) {
            EXPECT_TRUE(status.Success()) << status.ToString() << "\n" << server.Stderr();
            continue;
        }
        EXPECT_TRUE(status.exited && status.code != 0) << status.ToString();
        // Equality, not a search: the one Fatal line must be all that standard error holds.
        EXPECT_EQ(server.Stderr(), c.stderrLine + "\n");
        EXPECT_FALSE(Contains(out, "Server port")) << out;
    }
}

// A rewrite of config.json killed midway leaves its temporary file beside the file that config.json leads to;
// the next start removes such files, and only those: not one that another process still writes (it holds a
// lock on it), not a file of another name, and likewise for a key file killed while it was written.
TEST(Startup, TemporaryFilesOfAKilledRewriteAreRemovedAtTheNextStart) {
    ServerProcess server;
    const fs::path settings = server.WorkDir() / "settings";
    fs::create_directory(settings);
    fs::create_directory(server.KeysDir());
    // The temporary stream is destroyed at the end of the statement, so the file is written and
    // closed before the server looks at it.
    const auto make = [](const fs::path& path) { std::ofstream(path) << "left over"; };
    const std::vector<fs::path> stale = {server.WorkDir() / "config.json.tmp-Ab12Cd",
                                         server.KeysDir() / "NewKey.tmp-Qw34Er"};
    // Each name tests one limit of the match. InUse1 has the six-character suffix of a real
    // leftover and is spared for its lock alone; Ab12C and Ab12Cde are one character short and one
    // too long; xconfig.json differs at the front. The file in settings stays because config.json
    // does not lead there yet.
    const std::vector<fs::path> kept = {
        server.WorkDir() / "config.json.tmp-InUse1",
        server.WorkDir() / "config.json.backup",
        server.WorkDir() / "config.json.tmp-Ab12C",
        server.WorkDir() / "config.json.tmp-Ab12Cde",
        server.WorkDir() / "xconfig.json.tmp-Ab12Cd",
        settings / "real.json.tmp-Zx56Cv",
        server.KeysDir() / "NewKey.key",
    };
    for (const fs::path& path : stale) make(path);
    for (const fs::path& path : kept) make(path);
    // The lock belongs to this open file, so the descriptor stays open for the whole run.
    // O_CLOEXEC keeps it out of the server, which would otherwise inherit it. A read-only
    // descriptor is enough for flock.
    const int inUse = ::open(kept[0].c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(inUse, 0);
    ASSERT_EQ(::flock(inUse, LOCK_EX), 0);

    ASSERT_TRUE(RunToEnd(server, Config().ToJson()).Success()) << server.Stderr();
    for (const fs::path& path : stale) EXPECT_FALSE(fs::exists(path)) << path;
    for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
    ::close(inUse);

    // A linked config.json is rewritten beside the file it leads to, so that is where its leftovers are.
    fs::remove(server.ConfigPath());
    std::ofstream(settings / "real.json") << Config().ToJson();
    // A relative target is resolved from the folder of the link, not from the current directory of
    // the test.
    fs::create_symlink("settings/real.json", server.ConfigPath());
    server.Start();
    server.CloseStdin();
    ASSERT_TRUE(server.ExpectExit().Success()) << server.Stderr();
    // The same file was kept in the first run; what changed is that config.json now leads into its
    // folder.
    EXPECT_FALSE(fs::exists(settings / "real.json.tmp-Zx56Cv"));
    EXPECT_TRUE(fs::exists(server.WorkDir() / "config.json.backup"));
}

TEST(Startup, ControlSignalsEndTheProcessAsTheirDefaultAction) {
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        ServerProcess server;
        server.Start(Config().ToJson());
        // The signal is sent after this line has appeared, so it reaches a server that has read
        // its configuration.
        server.WaitForLine("Plugins are disabled.");
        server.Signal(signalNumber);
        ExitStatus status = server.ExpectExit();
        // The process must be killed by the signal itself; a handler that caught it and exited
        // with some code would fail here.
        EXPECT_TRUE(status.signalled && status.signal == signalNumber)
            << "sent " << signalNumber << ", got " << status.ToString();
    }
}

// Row counts of the tables that a test fills by hand.
struct Rows {
    // -1 means that the count could not be read, which keeps an unreadable table apart from an
    // empty one, which gives 0.
    long users = -1;
    long history = -1;
    bool operator==(const Rows&) const = default;
};

Rows CountRows(const std::filesystem::path& database) {
    sqlite3* raw = nullptr;
    Rows rows;
    // Read-only and without the create flag, so a missing database is an error and is not silently
    // made by the check itself.
    if (sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and it has to be closed too;
        // closing null does nothing.
        sqlite3_close(raw);
        return rows;
    }
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
    auto count = [&](const char* sql) {
        sqlite3_stmt* statement = nullptr;
        long n = -1;
        if (sqlite3_prepare_v2(db.get(), sql, -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            n = sqlite3_column_int64(statement, 0);
        // Finalizing null is harmless, so this also serves a failed prepare. It has to run before
        // db closes, because sqlite3_close refuses while a statement is open.
        sqlite3_finalize(statement);
        return n;
    };
    rows.users = count("SELECT COUNT(*) FROM Users");
    rows.history = count("SELECT COUNT(*) FROM GeneralDiscussion_MessageHistory");
    return rows;
}

TEST(Startup, SecondStartKeepsEveryRow) {
    ServerProcess server;
    const std::string config = Config().ToJson();
    // This first run creates the tables that the inserts below need.
    ASSERT_TRUE(RunToEnd(server, config).Success()) << server.Stderr();

    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(server.DatabasePath().c_str(), &raw), SQLITE_OK);
        // Closes the connection at the end of the block, before the rows are counted and the
        // server starts again.
        std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
        const char* fill =
            "INSERT INTO Users (Username) VALUES ('ann'), ('bob');"
            "INSERT INTO GeneralDiscussion_MessageHistory (Username, Contents, Timestamp, Type) VALUES "
            "('ann', 'hello', '2024-03-05 14:07:09', 'MessageOutgoing'),"
            "('bob', 'hi', '2024-03-05 14:07:10', 'MessageOutgoing');";
        ASSERT_EQ(sqlite3_exec(db.get(), fill, nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db.get());
    }
    const Rows before = CountRows(server.DatabasePath());
    // Fixes the starting point: without it, two failed counts of -1 would compare equal at the end
    // and the test would pass without having seen a row.
    ASSERT_EQ(before, (Rows{2, 2}));

    ASSERT_TRUE(RunToEnd(server, config).Success()) << server.Stderr();
    EXPECT_EQ(CountRows(server.DatabasePath()), before);
}

}  // namespace
}  // namespace e2e
