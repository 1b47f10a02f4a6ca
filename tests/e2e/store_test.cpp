// The history store and the history in memory against the real server: a flood of long lines from one client
// leaves the server's memory bounded while every row reaches the database.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tests/e2e/harness/server_process.h"
#include "tests/e2e/harness/tcp_client.h"

namespace e2e {
namespace {

// The first column of the first row of the query on the database file, read as the test sees it.
std::optional<std::string> QueryValue(const std::filesystem::path& database, const std::string& sql) {
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(raw);
        return std::nullopt;
    }
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
    sqlite3_busy_timeout(db.get(), 5000);
    sqlite3_stmt* statement = nullptr;
    std::optional<std::string> value;
    if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(statement, 0);
        value = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    }
    sqlite3_finalize(statement);
    return value;
}

// Waits until the query gives `expected`; false at the timeout.
bool WaitForValue(const std::filesystem::path& database, const std::string& sql, const std::string& expected,
                  Timeout timeout = DefaultTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (QueryValue(database, sql) == expected) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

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
// and waits for each burst to be stored, so that what the server holds at the end is the history in memory
// and not unsent or unstored lines.
TEST(Store, LongLinesFromOneClientLeaveTheServerMemoryBounded) {
    constexpr int kBursts = 30;
    constexpr int kPerBurst = 100;
    constexpr std::size_t kTextSize = 60'000;
    constexpr long kSentBytes = static_cast<long>(kBursts) * kPerBurst * static_cast<long>(kTextSize);

    Config config;
    ServerProcess server;
    ReleaseFreedMemoryPromptly(server);
    server.Start(config.ToJson());
    server.WaitUntilListening(*config.port);
    AdmittedClient ann = Admit(*config.port, "ann");

    int sent = 0;
    for (int burst = 0; burst < kBursts; ++burst) {
        for (int i = 0; i < kPerBurst; ++i) {
            std::string text = std::to_string(sent++) + ' ';
            text.resize(kTextSize, 'x');
            ASSERT_TRUE(ann.tcp.SendLine(ChatLine("ann", text)));
            ASSERT_TRUE(ann.tcp.ReadJsonObject()) << "line " << sent;
        }
        ASSERT_TRUE(WaitForValue(server.DatabasePath(),
                                 "SELECT max(ID) FROM GeneralDiscussion_MessageHistory",
                                 std::to_string(sent)))
            << "burst " << burst;
    }
    const long resident = ResidentBytes(server.Pid());
    ASSERT_GT(resident, 0);
    EXPECT_LT(resident, kSentBytes / 3) << "sent " << kSentBytes << " bytes of text";

    // Every row is stored, the first one too.
    EXPECT_EQ(
        QueryValue(server.DatabasePath(),
                   "SELECT substr(Contents, 1, 2) FROM GeneralDiscussion_MessageHistory ORDER BY ID LIMIT 1"),
        "0 ");
}

}  // namespace
}  // namespace e2e
