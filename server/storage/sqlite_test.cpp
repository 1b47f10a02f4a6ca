// Tests of the SQLite layer: one statement per text, binding by name, the busy retry and transactions.
#include "server/storage/sqlite.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Steps once and reads column 0 of the first row, so it returns whatever number the query selects,
// a literal as in "SELECT 1" included. EXPECT_TRUE records a missing row without stopping the
// test.
std::int64_t Count(Sqlite::Connection& db, const std::string& sql) {
    auto statement = db.Prepare(sql);
    EXPECT_TRUE(statement.Step());
    return statement.ColumnInt64(0);
}

// The name is spliced into the SQL as a string literal, so it must hold no single quote. The
// comparison is case-sensitive, unlike the engine's own lookup of tables.
bool TableExists(Sqlite::Connection& db, const std::string& name) {
    return Count(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = '" + name + "'") ==
           1;
}

// Declare it before the connections that use its files: locals are destroyed in reverse order, so
// the directory is removed only after they are gone.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvel-sqlite-XXXXXX").string();
        // mkdtemp replaces the six X's in place, which is why the pattern is a writable string and
        // not a literal.
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string File(const char* name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

TEST(SqliteStatement, TextWithSecondStatementIsRejectedAndNothingRuns) {
    Sqlite::Connection db(":memory:");
    db.Execute("CREATE TABLE t (x TEXT)");
    // Every first statement here is valid by itself, so only the text after it can cause the
    // rejection. The last two put a comment in between: a check that stopped at the comment would
    // miss the DROP.
    for (const char* sql : {
             "CREATE TABLE a (x); CREATE TABLE b (y)",
             "INSERT INTO t VALUES ('1'); DROP TABLE t",
             "INSERT INTO t VALUES ('1');INSERT INTO t VALUES ('2')",
             "INSERT INTO t VALUES ('1'); -- note\nDROP TABLE t",
             "INSERT INTO t VALUES ('1'); /* note */ DROP TABLE t",
         }) {
        SCOPED_TRACE(sql);
        EXPECT_THROW(db.Execute(sql), Sqlite::Error);
    }
    EXPECT_FALSE(TableExists(db, "a"));
    EXPECT_FALSE(TableExists(db, "b"));
    // Fatal, because the count below cannot be prepared without the table. A count of 0 then shows
    // that the leading INSERT did not run either.
    ASSERT_TRUE(TableExists(db, "t"));
    EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM t"), 0);
}

TEST(SqliteStatement, TrailingWhiteSpaceCommentsAndSemicolonAreAccepted) {
    Sqlite::Connection db(":memory:");
    // An unclosed block comment runs to the end of the text, so it hides no second statement.
    for (const char* sql : {
             "SELECT 1",
             "SELECT 1;",
             "\r\n    SELECT 1\r\n    ",
             "SELECT 1; -- a comment",
             "SELECT 1 -- a comment\n ; /* another */ \t",
             "SELECT 1; /* unclosed",
         }) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(Count(db, sql), 1);
    }
    // SQLite compiles such a text to no statement without reporting an error, yet Prepare has to
    // throw.
    for (const char* sql : {"", "  -- nothing but a comment"}) {
        SCOPED_TRACE(sql);
        EXPECT_THROW(db.Prepare(sql), Sqlite::Error);
    }
}

TEST(SqliteStatement, BindsTextByNameUnchanged) {
    Sqlite::Connection db(":memory:");
    db.Execute("CREATE TABLE t (x TEXT)");
    // The explicit length 10 keeps the zero byte and the six characters after it; built from the
    // literal alone, the string would end at "nul".
    for (const std::string& value : {std::string("it's \"quoted\"; DROP TABLE t; --"), std::string(),
                                     std::string("nul\0inside", 10), std::string("\xC3\xA9t\xC3\xA9")}) {
        // Leaves one row per round, which the final Step relies on when it expects no second row.
        db.Execute("DELETE FROM t");
        auto insert = db.Prepare("INSERT INTO t (x) VALUES (@x)");
        insert.BindText("@x", value);
        insert.Run();
        auto select = db.Prepare("SELECT x, typeof(x) FROM t");
        ASSERT_TRUE(select.Step());
        EXPECT_EQ(select.ColumnText(0), value);
        EXPECT_EQ(select.ColumnText(1), "text");  // an empty text is not NULL
        EXPECT_FALSE(select.Step());
    }
    auto statement = db.Prepare("SELECT @x");
    EXPECT_THROW(statement.BindText("@y", "v"), Sqlite::Error);
}

TEST(SqliteStatement, ReportsEngineErrors) {
    Sqlite::Connection db(":memory:");
    db.Execute("CREATE TABLE t (x TEXT NOT NULL UNIQUE)");
    db.Execute("INSERT INTO t VALUES ('a')");
    // The duplicate breaks the UNIQUE constraint when the statement runs, while the next two fail
    // in preparation: an unknown table, then a hyphen that an unquoted name cannot contain. All
    // surface as the same exception type.
    EXPECT_THROW(db.Execute("INSERT INTO t VALUES ('a')"), Sqlite::Error);
    EXPECT_THROW(db.Execute("INSERT INTO missing VALUES ('a')"), Sqlite::Error);
    EXPECT_THROW(db.Execute("CREATE TABLE IF NOT EXISTS Tech-Talk (x)"), Sqlite::Error);
}

TEST(SqliteTransaction, RollsBackUnlessCommitted) {
    Sqlite::Connection db(":memory:");
    db.Execute("CREATE TABLE t (x TEXT)");
    {
        // Leaving the scope without Commit discards the row.
        Sqlite::Transaction transaction(db);
        db.Execute("INSERT INTO t VALUES ('dropped')");
    }
    {
        Sqlite::Transaction transaction(db);
        db.Execute("INSERT INTO t VALUES ('kept')");
        transaction.Commit();
    }
    auto select = db.Prepare("SELECT x FROM t");
    ASSERT_TRUE(select.Step());
    EXPECT_EQ(select.ColumnText(0), "kept");
    EXPECT_FALSE(select.Step());
}

// Another connection holds the file's exclusive lock: preparing (the schema cannot be read) and stepping
// wait for it, and give up with the engine's busy error once the limit has passed.
TEST(SqliteBusy, RetriesWhileLockedThenSucceeds) {
    TempDir dir;
    const std::string file = dir.File("busy.db");
    Sqlite::Connection holder(file);
    holder.Execute("CREATE TABLE t (x TEXT)");

    Sqlite::Connection fresh(file);  // schema not read yet: its prepare meets the lock
    Sqlite::Connection warm(file);
    EXPECT_EQ(Count(warm, "SELECT COUNT(*) FROM t"), 0);  // schema read: its step meets the lock

    for (Sqlite::Connection* waiter : {&fresh, &warm}) {
        holder.Execute("BEGIN EXCLUSIVE");
        // The jthread joins at the end of each round, so COMMIT has finished before the next BEGIN
        // EXCLUSIVE and before the holder is queried below.
        std::jthread release([&] {
            std::this_thread::sleep_for(400ms);
            holder.Execute("COMMIT");
        });
        const auto start = std::chrono::steady_clock::now();
        waiter->Execute("INSERT INTO t VALUES ('after the lock')");
        // The bound is below the 400 ms sleep because the thread may start sleeping before the
        // start time is taken.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    }
    EXPECT_EQ(Count(holder, "SELECT COUNT(*) FROM t"), 2);
}

TEST(SqliteBusy, FailsWithBusyErrorAfterLimit) {
    TempDir dir;
    const std::string file = dir.File("busy.db");
    Sqlite::Connection holder(file);
    holder.Execute("CREATE TABLE t (x TEXT)");
    Sqlite::Connection waiter(file, 400ms);
    EXPECT_EQ(Count(waiter, "SELECT COUNT(*) FROM t"), 0);

    holder.Execute("BEGIN EXCLUSIVE");
    const auto start = std::chrono::steady_clock::now();
    // A try block rather than EXPECT_THROW, since the error's code is checked too.
    try {
        waiter.Execute("INSERT INTO t VALUES ('never')");
        ADD_FAILURE() << "the insert went through a held lock";
    } catch (const Sqlite::Error& e) {
        EXPECT_EQ(e.Code(), SQLITE_BUSY);
    }
    // No slack is needed here: the clock starts before the insert, so the whole 400 ms limit falls
    // inside the measured span.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
    holder.Execute("ROLLBACK");
}

}  // namespace
