// Tests of DatabaseManager's storage side: the schema texts, user records, the history rows and the
// message-store queue with its worker.
#include "server/storage/database.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include "server/platform/console.h"
#include "server/storage/message_store.h"
#include "server/storage/schema.h"
#include "server/storage/stored_row.h"
#include "server/storage/users.h"

namespace {

namespace Db = Program::DatabaseManager;
using namespace std::chrono_literals;
using Rows = std::vector<std::vector<std::string>>;

using Program::Testing::StoreRow;

// GetMessageHistory clamps its limit to the largest signed 64-bit value before writing it into the
// LIMIT clause, so this maximum means "no limit" and does not become a number the engine cannot
// take as an integer.
constexpr std::size_t AllRows = std::numeric_limits<std::size_t>::max();

// "Tech Talk" and "TechTalk" are the same once blanks are removed, so these four entries give
// three pairs of tables; with the six fixed tables a start makes twelve.
const char* const DefaultRooms =
    R"({"rooms": [{"name": "General Discussion", "description": "a"}, {"name": "Tech Talk", "description": "b"},)"
    R"( {"name": "TechTalk", "description": "c"}], "voicerooms": [{"name": "General Talk", "description": "v"}]})";

// A fresh directory that lives as long as the object and is removed with its contents at the end.
// Hand it on by reference: a copy would remove the same directory when it goes out of scope.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the chosen letters over the six X in place, so the pattern must be a
        // writable string and not a literal.
        std::string pattern = (std::filesystem::temp_directory_path() / "corvel-db-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Runs StartDatabaseConnection with this text as the "config.json" of the working directory.
void StartWithConfig(const TempDir& dir, const std::string& configText) {
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before the start reads it.
    std::ofstream(dir.Path() / "config.json", std::ios::binary) << configText;
    const auto previous = std::filesystem::current_path();
    // The working directory belongs to the whole process. It is put back on both ways out, since
    // later tests would otherwise run in a directory that TempDir has removed.
    std::filesystem::current_path(dir.Path());
    try {
        Db::StartDatabaseConnection();
    } catch (...) {
        std::filesystem::current_path(previous);
        // Passed on after the directory is restored, because the tests of bad configurations
        // expect the exception.
        throw;
    }
    std::filesystem::current_path(previous);
}

// Reads the given number of columns as text, so a count arrives as "3" and is compared with
// strings. Do not call it with the connection lock held, as it takes the lock itself.
Rows Query(const std::string& sql, int columns) {
    Platform::MutexLock lock(Db::ConnectionLock());
    // Declared after the lock and so destroyed before it: the statement is released while the lock
    // is still held, as the connection's rule demands.
    auto statement = Db::Connection().Prepare(sql);
    Rows rows;
    while (statement.Step()) {
        std::vector<std::string> row;
        for (int i = 0; i < columns; ++i) row.push_back(statement.ColumnText(i));
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> values;
    for (auto& row : Query(sql, 1)) values.push_back(row[0]);
    return values;
}

// The engine keeps the text of a CREATE statement as it was given, but without IF NOT EXISTS and
// anything before CREATE, so a change of one blank or line end shows here. A missing table gives a
// marker text that a test can compare, not an access to an empty list.
std::string StoredSchema(const std::string& table) {
    const auto texts = Column("SELECT sql FROM sqlite_master WHERE name = '" + table + "'");
    return texts.empty() ? "(no table " + table + ")" : texts[0];
}

// sqlite_sequence is left out because the engine makes it by itself as soon as a table with
// AUTOINCREMENT exists.
std::vector<std::string> Tables() {
    return Column(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name <> 'sqlite_sequence' ORDER BY name");
}

// The stamp is the same for each pair, so tests that check the order of queued rows must read them
// back by ID and not by time.
Db::room_msg_pair Pair(const std::string& room, const std::string& user, const std::string& text) {
    auto message = std::make_shared<IncomingMessage>();
    message->Type = "MessageOutgoing";
    message->Username = user;
    message->Message = text;
    message->Sent = *Json::DateTime::FromFields(2024, 3, 5, 7, 8, 9);
    return {std::move(message), room};
}

// Gives each test its own in-memory database with the tables of DefaultRooms and a running worker.
// The worker may write at any moment of a test, so a test that reads queued rows first flushes,
// stops the store or polls.
class DatabaseManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come first: the start fetches the shared connection, which throws until one is
        // open.
        Db::OpenConnection(":memory:");
        // Whatever other tests left queued meets an empty database and is dropped.
        Db::FlushMessageQueue();
        StartWithConfig(dir_, DefaultRooms);
    }
    // Joins the worker and writes what is left before dir_ is destroyed, so no worker thread runs
    // on into the next test or into the removal of the directory.
    void TearDown() override { Db::StopMessageStore(); }

    TempDir dir_;
};

TEST_F(DatabaseManagerTest, CreatesEveryTableWithItsExactText) {
    EXPECT_EQ(Tables(), (std::vector<std::string>{
                            "Admins", "Blacklist", "GeneralDiscussion", "GeneralDiscussion_MessageHistory",
                            "GeneralTalk", "GeneralTalk_MessageHistory", "MessageHistory", "Moderators",
                            "TechTalk", "TechTalk_MessageHistory", "Users", "Whitelist"}));
    // The fixed statements hold two forms of Users. The first, on several lines, makes the table,
    // and the one-line form then finds it present and changes nothing, so their order decides this
    // text.
    EXPECT_EQ(StoredSchema("Users"),
              "CREATE TABLE Users (\r\n"
              "                        ID INTEGER PRIMARY KEY AUTOINCREMENT,\r\n"
              "                        Username TEXT NOT NULL UNIQUE\r\n"
              "                    )");
    EXPECT_EQ(StoredSchema("Moderators"),
              "CREATE TABLE Moderators (ID INTEGER PRIMARY KEY AUTOINCREMENT, UserID INTEGER NOT NULL, "
              "FOREIGN KEY (UserID) REFERENCES Users(ID))");
    EXPECT_EQ(StoredSchema("MessageHistory"),
              "CREATE TABLE MessageHistory (\r\n"
              "                    ID INTEGER PRIMARY KEY AUTOINCREMENT,\r\n"
              "                    Username TEXT NOT NULL,\r\n"
              "                    Contents TEXT NOT NULL,\r\n"
              "                    Timestamp DATETIME DEFAULT CURRENT_TIMESTAMP,\r\n"
              "                    FOREIGN KEY (Username) REFERENCES Users(Username)\r\n"
              "                )");
    EXPECT_EQ(StoredSchema("GeneralDiscussion"),
              "CREATE TABLE GeneralDiscussion (\r\n"
              "                    ID INTEGER PRIMARY KEY AUTOINCREMENT,\r\n"
              "                    RoomID INTEGER NOT NULL,\r\n"
              "                    FOREIGN KEY (RoomID) REFERENCES Rooms(ID)\r\n"
              "                )");
    // The SQL comment after Type runs to the end of its line and is stored with the statement.
    // Joined into one line, the text would lose the foreign key and the closing bracket to that
    // comment.
    EXPECT_EQ(StoredSchema("GeneralDiscussion_MessageHistory"),
              "CREATE TABLE GeneralDiscussion_MessageHistory (\r\n"
              "                    ID INTEGER PRIMARY KEY AUTOINCREMENT,\r\n"
              "                    Username TEXT NOT NULL,\r\n"
              "                    Contents TEXT NOT NULL,\r\n"
              "                    Timestamp DATETIME DEFAULT CURRENT_TIMESTAMP,\r\n"
              "                    Type TEXT NOT NULL,  -- Adding the 'Type' column\r\n"
              "                    FOREIGN KEY (Username) REFERENCES Users(Username)\r\n"
              "                )");
    for (const char* table : {"Admins", "Whitelist", "Blacklist"}) {
        EXPECT_EQ(StoredSchema(table), std::string("CREATE TABLE ") + table +
                                           " (ID INTEGER PRIMARY KEY AUTOINCREMENT, UserID INTEGER NOT NULL, "
                                           "FOREIGN KEY (UserID) REFERENCES Users(ID))");
    }
}

TEST_F(DatabaseManagerTest, LaterStartKeepsTablesAndRowsAndAddsNewRooms) {
    // AddUser prints a console line; it is captured here just to keep it out of the test output.
    testing::internal::CaptureStdout();
    Db::AddUser("ann");
    testing::internal::GetCapturedStdout();
    StoreRow("Tech Talk", "ann", "kept", Json::DateTime{}, "MessageOutgoing");
    // Taken after rows were stored, so the comparison below shows that a second start leaves the
    // table texts untouched.
    const Rows schemaBefore = Query("SELECT name, sql FROM sqlite_master ORDER BY name", 2);

    StartWithConfig(dir_, DefaultRooms);
    EXPECT_EQ(Query("SELECT name, sql FROM sqlite_master ORDER BY name", 2), schemaBefore);

    StartWithConfig(dir_, R"({"rooms": [{"name": "Late Room"}], "voicerooms": []})");
    // Twelve tables from the first start plus LateRoom and its history table. Rooms that the new
    // configuration no longer lists keep their tables and rows.
    EXPECT_EQ(Tables().size(), 14u);
    EXPECT_NE(StoredSchema("LateRoom_MessageHistory").find("Type TEXT NOT NULL"), std::string::npos);
    EXPECT_EQ(Column("SELECT Username FROM Users"), std::vector<std::string>{"ann"});
    EXPECT_EQ(Column("SELECT Contents FROM TechTalk_MessageHistory"), std::vector<std::string>{"kept"});
}

TEST_F(DatabaseManagerTest, ConfigWithoutRoomListsCreatesTheFixedTables) {
    // Replaces the fixture's database: a new ":memory:" connection begins empty, so the room
    // tables made in SetUp are gone.
    Db::OpenConnection(":memory:");
    StartWithConfig(dir_, R"({"name": "no rooms here"})");
    EXPECT_EQ(Tables(), (std::vector<std::string>{"Admins", "Blacklist", "MessageHistory", "Moderators",
                                                  "Users", "Whitelist"}));
}

TEST_F(DatabaseManagerTest, BadConfigOrRoomNameFailsTheStart) {
    for (const char* config : {
             R"({"rooms": )",
             R"({"rooms": {"name": "General"}})",
             R"({"rooms": ["General"]})",
             R"({"rooms": [{"description": "no name"}]})",
             R"({"rooms": [{"name": null}]})",
             R"({"rooms": [{"name": 7}]})",
             R"({"rooms": [{"name": "Tech-Talk"}]})",
             R"({"voicerooms": [{"name": "2nd Room"}]})",
             R"({"rooms": [{"name": "X(a);DROP/**/TABLE/**/Users;--"}]})",
         }) {
        SCOPED_TRACE(config);
        EXPECT_ANY_THROW(StartWithConfig(dir_, config));
    }
    // Neither half of the injected name may have run: no table X was made, and Users, which SetUp
    // created, still exists.
    EXPECT_EQ(StoredSchema("X"), "(no table X)");
    EXPECT_NE(StoredSchema("Users"), "(no table Users)");
}

// A room named as another room's history table would make that table with the wrong columns: the start
// fails with a line that names both rooms, before any table is made. A name that only ends so is a room.
TEST_F(DatabaseManagerTest, RoomsOfConfigJsonThatWouldShareATableFailTheStartNamingBoth) {
    // Names are compared as the engine sees table names, without blanks and without regard to
    // case: "lobby _Message history" becomes lobby_Messagehistory, which is the same table as
    // Lobby_MessageHistory. In the third case "Hall_MessageHistory" itself is allowed, as no room
    // "Hall" is listed; the longer name is what collides with its history table.
    const struct {
        const char* config;
        const char* error;  // nullptr: the start succeeds
    } cases[] = {
        {R"({"rooms": [{"name": "Foo_MessageHistory"}, {"name": "Foo"}]})",
         R"(config.json: the room "Foo_MessageHistory" has the name of the history table of the room "Foo".)"},
        {R"({"rooms": [{"name": "Lobby"}], "voicerooms": [{"name": "lobby _Message history"}]})",
         R"(config.json: the room "lobby _Message history" has the name of the history table of the room )"
         R"("Lobby".)"},
        {R"({"rooms": [{"name": "Hall_MessageHistory"}, {"name": "Hall_MessageHistory_MessageHistory"}]})",
         R"(config.json: the room "Hall_MessageHistory_MessageHistory" has the name of the history table of )"
         R"(the room "Hall_MessageHistory".)"},
        {R"({"rooms": [{"name": "Alone_MessageHistory"}, {"name": "Foo"}]})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        // Starts from an empty database, so that the last check of the loop can prove that not
        // even the fixed tables were made before the failure.
        Db::OpenConnection(":memory:");
        if (c.error == nullptr) {
            EXPECT_NO_THROW(StartWithConfig(dir_, c.config));
            continue;
        }
        try {
            StartWithConfig(dir_, c.config);
            // Without this line a start that wrongly succeeds would pass the error check
            // unnoticed, since no exception reaches the handler.
            ADD_FAILURE() << "the start succeeded";
        } catch (const std::exception& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
        EXPECT_TRUE(Tables().empty());
    }
}

TEST_F(DatabaseManagerTest, AddUserRecordsEachExactNameOnce) {
    // The cases build on each other and their order matters: a name is new the first time and
    // known the second. "Bob" and "bob" differ because text equality in the engine respects case.
    const struct {
        const char* name;
        const char* line;
    } cases[] = {
        {"Bob", "User 'Bob' is a new user and has been added to the record.\n"},
        {"Bob", "User 'Bob' is recognized previous user.\n"},
        {"bob", "User 'bob' is a new user and has been added to the record.\n"},
        {"O'Brien; --", "User 'O'Brien; --' is a new user and has been added to the record.\n"},
        {"O'Brien; --", "User 'O'Brien; --' is recognized previous user.\n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        Db::AddUser(std::string(c.name));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    }
    Db::FlushMessageQueue();  // new names are written with the store's next batch
    EXPECT_EQ(Column("SELECT Username FROM Users ORDER BY ID"),
              (std::vector<std::string>{"Bob", "bob", "O'Brien; --"}));
    // An absent name is refused with an exception, unlike the absent texts of a history row, which
    // are stored as empty ones.
    EXPECT_ANY_THROW(Db::AddUser(std::nullopt));
}

TEST_F(DatabaseManagerTest, HistoryRowsRoundTripTextUnchangedAndStampWithoutFraction) {
    // Quotes, a semicolon and a comment sign would break or change a statement pasted together
    // from text; they come back unchanged because the values are bound as parameters.
    const std::string tricky = "it's \"quoted\"; DROP TABLE Users; --";
    const Json::DateTime sent =
        *Json::DateTime::FromFields(2024, 3, 5, 7, 8, 9, 7'500'000, Json::DateTimeKind::Local);
    // Users holds no such name: a history row must be stored even when its sender has no user
    // record.
    StoreRow("General Discussion", "never-recorded", tricky, sent, "MessageOutgoingPGPSigned");
    // The columns are NOT NULL, so absent values go in as empty texts. They are therefore read
    // back as "" and not as absent, as the checks on history[1] show.
    StoreRow("General Discussion", std::nullopt, std::nullopt, Json::DateTime{}, std::nullopt);

    EXPECT_EQ(
        Query("SELECT Username, Contents, Timestamp, Type FROM GeneralDiscussion_MessageHistory ORDER BY ID",
              4),
        (Rows{{"never-recorded", tricky, "2024-03-05 07:08:09", "MessageOutgoingPGPSigned"},
              {"", "", "0001-01-01 00:00:00", ""}}));

    const std::vector<IncomingMessage> history = Db::GetMessageHistory("General Discussion", AllRows);
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].Username, "never-recorded");
    EXPECT_EQ(history[0].Message, tricky);
    // The stored stamp holds whole seconds and no kind, so the value read back equals the plain
    // time and not the `sent` that went in.
    EXPECT_EQ(history[0].Sent, *Json::DateTime::FromFields(2024, 3, 5, 7, 8, 9));
    EXPECT_EQ(history[0].Type, "MessageOutgoingPGPSigned");
    EXPECT_EQ(history[1].Username, "");
    EXPECT_EQ(history[1].Sent, Json::DateTime{});
    EXPECT_EQ(history[1].Type, "");
}

// Time stamps run backwards, so only the order of insertion can give the expected texts.
TEST_F(DatabaseManagerTest, HistoryReadGivesTheNewestRowsOldestFirst) {
    std::vector<std::string> all;
    for (int i = 0; i < 30; ++i) {
        all.push_back("row " + std::to_string(i));
        // Row 0 gets second 59 and row 29 second 30, so sorting by time would give the reverse of
        // the expected order.
        StoreRow("Tech Talk", "ann", all.back(), *Json::DateTime::FromFields(2024, 3, 5, 7, 8, 59 - i),
                 "MessageOutgoing");
    }
    // With 30 rows, a limit of 20 must give rows 10 to 29, oldest first; a limit of 0 gives none,
    // and a limit above the number of rows gives them all.
    const struct {
        std::size_t last;
        std::vector<std::string> texts;
    } cases[] = {
        {0, {}},   {1, {"row 29"}}, {20, std::vector<std::string>(all.begin() + 10, all.end())},
        {30, all}, {AllRows, all},
    };
    for (const auto& c : cases) {
        std::vector<std::string> texts;
        for (const IncomingMessage& m : Db::GetMessageHistory("Tech Talk", c.last))
            texts.push_back(*m.Message);
        EXPECT_EQ(texts, c.texts) << c.last;
    }
}

TEST_F(DatabaseManagerTest, HistoryReadsOfEmptyMissingOrBrokenTables) {
    EXPECT_TRUE(Db::GetMessageHistory("Tech Talk", AllRows).empty());
    // Reading and storing treat a missing table differently: the read throws to its caller, while
    // the store in the next line loses the row without an exception.
    EXPECT_ANY_THROW(Db::GetMessageHistory("No Such Room", AllRows));
    EXPECT_NO_THROW(StoreRow("No Such Room", "ann", "lost", Json::DateTime{}, "MessageOutgoing"));
    {
        Platform::MutexLock lock(Db::ConnectionLock());
        // Written with plain SQL because StoreRow takes a DateTime and so could not produce a
        // stamp that fails to parse.
        Db::Connection().Execute(
            "INSERT INTO GeneralTalk_MessageHistory (Username, Contents, Timestamp, Type) "
            "VALUES ('ann', 'x', 'yesterday', 'MessageOutgoing')");
    }
    // One unreadable stamp fails the whole read; the row is not skipped and no partial history is
    // returned.
    EXPECT_ANY_THROW(Db::GetMessageHistory("General Talk", AllRows));
}

TEST_F(DatabaseManagerTest, FlushWritesEveryQueuedPairInOrderAndLosesOnlyFailingRows) {
    std::vector<std::string> general, tech;
    for (int i = 0; i < 40; ++i) {
        const std::string text = "message " + std::to_string(i) + (i % 7 == 0 ? " it's; \"odd\"" : "");
        // Interleaves the rooms: of 40 messages, the 14 with numbers divisible by 3 go to one and
        // 26 to the other, so rows mixed up between the tables or reordered would show.
        if (i % 3 == 0) {
            Db::EnqueueMessage(Pair("Tech Talk", "bea", text));
            tech.push_back(text);
        } else {
            Db::EnqueueMessage(Pair("General Discussion", "ann", text));
            general.push_back(text);
        }
        // Four pairs, at 5, 15, 25 and 35, aim at a missing table in the middle of the batch. Each
        // may lose just its own row, without rolling back its neighbours.
        if (i % 10 == 5) Db::EnqueueMessage(Pair("No Such Room", "ann", "lost " + std::to_string(i)));
    }
    // The worker may already have taken part of the queue. The flush waits for the writer lock, so
    // that batch is finished before the flush writes the rest and returns.
    Db::FlushMessageQueue();
    EXPECT_EQ(Column("SELECT Contents FROM GeneralDiscussion_MessageHistory ORDER BY ID"), general);
    EXPECT_EQ(Column("SELECT Contents FROM TechTalk_MessageHistory ORDER BY ID"), tech);
}

TEST_F(DatabaseManagerTest, StopMessageStoreWritesWhatIsQueued) {
    std::vector<std::string> expected;
    for (int i = 0; i < 5; ++i) {
        expected.push_back("queued " + std::to_string(i));
        Db::EnqueueMessage(Pair("General Talk", "ann", expected.back()));
    }
    // Whether a pair is written by the worker or by the drain after the join depends on timing;
    // the result must be the same five rows in order.
    Db::StopMessageStore();
    EXPECT_EQ(Column("SELECT Contents FROM GeneralTalk_MessageHistory ORDER BY ID"), expected);
}

void ExecuteOnStore(const std::string& sql) {
    Platform::MutexLock lock(Db::ConnectionLock());
    Db::Connection().Execute(sql);
}

// Every console line, with its colour, whichever thread writes it (the worker writes too).
class ConsoleCapture {
public:
    // Acts as a terminal so that colour codes are part of the text. The output function holds
    // `this` and may run on the worker thread, hence the lock around text_.
    ConsoleCapture() {
        Platform::Console::SetTerminalForTests(true);
        Platform::Console::SetOutputForTests([this](std::string_view text) {
            std::lock_guard lock(lock_);
            text_ += text;
        });
    }
    ~ConsoleCapture() {
        // Removed before text_ and its lock are destroyed, since the function would otherwise
        // write into a dead object. In a test the capture goes before TearDown, so what the final
        // drain prints is not recorded.
        Platform::Console::SetOutputForTests(nullptr);
        Platform::Console::SetTerminalForTests(std::nullopt);
    }
    std::string Text() {
        std::lock_guard lock(lock_);
        return text_;
    }

private:
    std::mutex lock_;
    std::string text_;
};

const char* const Red = "\x1b[91m";
const char* const Green = "\x1b[92m";
const char* const Yellow = "\x1b[93m";
// The line break comes before the code that restores the default colour. Lines without a colour of
// their own end with it too, so expected texts append it to each line.
const char* const White = "\n\x1b[39m";

// The failures that can pass, made on the in-memory database: a full one (no page may be added) and a
// read-only one.
struct StoreFailure {
    // Shown by SCOPED_TRACE, to tell which failure a failed check belongs to.
    const char* name;
    // The engine's own error text, as it appears in the console line.
    const char* reason;
    // A function and not a fixed text, because the statement can depend on the state of the
    // database at that moment: the full disk is made by setting the page limit to the current page
    // count.
    std::string (*make)();
    const char* undo;
};
const StoreFailure StoreFailures[] = {
    {"disk full", "database or disk is full",
     [] { return "PRAGMA max_page_count = " + Column("PRAGMA page_count")[0]; },
     "PRAGMA max_page_count = 1073741823"},
    {"read-only", "attempt to write a readonly database", [] { return std::string("PRAGMA query_only = 1"); },
     "PRAGMA query_only = 0"},
};

// Rows long enough to need pages of their own.
std::string LongText(const std::string& prefix) { return prefix + std::string(5000, '.'); }

TEST_F(DatabaseManagerTest, FailingWritesAreOneEpisodeAndTheirRowsAreRetriedInOrder) {
    for (const StoreFailure& failure : StoreFailures) {
        SCOPED_TRACE(failure.name);
        ExecuteOnStore("DELETE FROM GeneralDiscussion_MessageHistory");
        ExecuteOnStore("VACUUM");  // no free page left for a full database to use
        ConsoleCapture console;
        // make() has run its own query and given back the lock before ExecuteOnStore takes it;
        // calling it with the lock held would not work.
        ExecuteOnStore(failure.make());

        std::vector<std::string> expected;
        for (int i = 0; i < 3; ++i) {
            expected.push_back(LongText("early " + std::to_string(i)));
            Db::EnqueueMessage(Pair("General Discussion", "ann", expected.back()));
        }
        // Its table is missing, which is final and not part of the episode. The row disappears
        // without a line, and the closing line below does not count it as dropped.
        Db::EnqueueMessage(Pair("No Such Room", "ann", "lost quietly"));
        Db::FlushMessageQueue();
        // The double colon is the path ":memory:" followed by the message's own colon.
        const std::string episode =
            std::string(Red) +
            "An error occurred when storing message history in :memory:: " + failure.reason +
            ". Unstored messages are kept and retried." + White;
        EXPECT_EQ(console.Text(), episode);

        // Later failures belong to the same episode.
        for (int i = 0; i < 2; ++i) {
            expected.push_back(LongText("later " + std::to_string(i)));
            Db::EnqueueMessage(Pair("General Discussion", "ann", expected.back()));
        }
        Db::FlushMessageQueue();
        EXPECT_EQ(console.Text(), episode);
        // A failure that can pass rolls the transaction back, so no part of a batch may be visible
        // while its rows wait for the retry.
        EXPECT_TRUE(Column("SELECT Contents FROM GeneralDiscussion_MessageHistory").empty());

        ExecuteOnStore(failure.undo);
        Db::FlushMessageQueue();
        // Success is reported once, after rows were really written, and without a number because
        // nothing went past the bounds.
        EXPECT_EQ(console.Text(), episode + Green + "Writing to :memory: works again." + White);
        // Three early rows, then two later ones: rows handed back go in front of those queued
        // meanwhile.
        EXPECT_EQ(Column("SELECT Contents FROM GeneralDiscussion_MessageHistory ORDER BY ID"), expected);
    }
}

// A failing user record opens the episode too; the next write that succeeds ends it.
// A new name is shown at once and written with the store's batches: while writes fail it waits with the
// history rows, in one episode whose line names the user record; once writing works it is stored.
TEST_F(DatabaseManagerTest, ANewUserWhoseRecordFailsIsKeptAndWrittenOnceWritingWorks) {
    ConsoleCapture console;
    ExecuteOnStore("PRAGMA query_only = 1");
    // The store's worker may write at any moment; each flush returns once what was queued has been tried.
    Db::AddUser("newcomer");
    // Forces the failed attempt now, so that its red line falls between the lines of "newcomer"
    // and "another" and the whole console text can be compared.
    Db::FlushMessageQueue();
    Db::AddUser("another");
    Db::AddUser("newcomer");  // known in memory although not stored yet
    Db::FlushMessageQueue();
    ExecuteOnStore("PRAGMA query_only = 0");
    Db::FlushMessageQueue();
    EXPECT_EQ(console.Text(),
              "User 'newcomer' is a new user and has been added to the record." + std::string(White) + Red +
                  "An error occurred when recording a new user in :memory:: attempt to write a readonly "
                  "database. Unstored messages are kept and retried." +
                  White + "User 'another' is a new user and has been added to the record." + White + Green +
                  "User 'newcomer' is recognized previous user." + White + Green +
                  "Writing to :memory: works again." + White);
    // "newcomer" was added twice while it was unstored, yet gives one row, and the order is that
    // of the first calls.
    EXPECT_EQ(Column("SELECT Username FROM Users ORDER BY ID"),
              (std::vector<std::string>{"newcomer", "another"}));
}

// While writes fail the queue keeps at most 100,000 rows or 64 MiB; past that the oldest go, and the end of
// the episode says how many.
TEST_F(DatabaseManagerTest, RowsKeptWhileWritesFailAreBoundedAndTheOldestDropped) {
    // The first case passes the row limit by 3. In the second a row counts 1,048,476 bytes of text
    // plus 27 for room, user and type: 64 rows make 67,104,192 bytes, just under 64 MiB
    // (67,108,864), and a 65th would exceed it, so 6 of 70 go. The third stays within both bounds
    // and loses nothing.
    const struct {
        std::size_t rows;
        std::size_t textBytes;
        std::size_t kept;
    } cases[] = {
        {100'003, 8, 100'000},
        {70, 1024 * 1024 - 100, 64},
        {1'000, 8, 1'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rows);
        ExecuteOnStore("DELETE FROM TechTalk_MessageHistory");
        ConsoleCapture console;
        ExecuteOnStore(StoreFailures[1].make());  // read-only: even the smallest row fails
        for (std::size_t i = 0; i < c.rows; ++i) {
            // The row's number and a blank lead the text, so the oldest surviving row can be told
            // by its content. The smallest size, 8, still holds the longest number, "100002", and
            // the blank.
            std::string text = std::to_string(i) + ' ';
            text.resize(c.textBytes, '.');
            Db::EnqueueMessage(Pair("Tech Talk", "ann", text));
        }
        Db::FlushMessageQueue();
        ExecuteOnStore(StoreFailures[1].undo);
        Db::FlushMessageQueue();

        const std::size_t dropped = c.rows - c.kept;
        const std::string end = dropped == 0 ? "Writing to :memory: works again."
                                             : "Writing to :memory: works again. " + std::to_string(dropped) +
                                                   " queued messages were dropped while it failed.";
        // Searches for the closing line alone, as the line that opened the episode stands before
        // it.
        EXPECT_NE(console.Text().find(end + White), std::string::npos) << console.Text();
        EXPECT_EQ(Column("SELECT COUNT(*) FROM TechTalk_MessageHistory"),
                  std::vector<std::string>{std::to_string(c.kept)});
        // Cuts the number out of the first stored row. Counting starts at 0, so with 3 rows
        // dropped (0, 1 and 2) the first one left must be row 3.
        EXPECT_EQ(Column("SELECT substr(Contents, 1, instr(Contents, ' ') - 1) FROM TechTalk_MessageHistory "
                         "ORDER BY ID LIMIT 1"),
                  std::vector<std::string>{std::to_string(dropped)});
    }
}

// The end gives up what is still unstored and says so in one red line with the number, counting the rows
// dropped in the failure episode that has not ended; nothing is written after it.
TEST_F(DatabaseManagerTest, TheEndSaysHowManyUnstoredRowsAreLost) {
    ConsoleCapture console;
    ExecuteOnStore(StoreFailures[1].make());
    // 64 MiB keeps 64 of these; 6 are dropped.
    for (int i = 0; i < 70; ++i)
        Db::EnqueueMessage(Pair("Tech Talk", "ann", std::string(1024 * 1024 - 100, '.')));
    // Lets the bound take effect before the end: 6 rows are dropped and 64 stay queued, and the
    // final line must count both, giving 70.
    Db::FlushMessageQueue();
    Db::CloseMessageStore();
    // A second close must add nothing: the text searched for below has to occur first at the very
    // end of the output, which rules out a repeated line.
    Db::CloseMessageStore();
    const std::string lost = std::string(Red) +
                             "70 unstored messages are lost: the server ends before they could be written to "
                             ":memory:." +
                             White;
    // Guards the subtraction in the next check, which would wrap around to a huge offset if the
    // output were shorter than the expected line.
    ASSERT_GE(console.Text().size(), lost.size());
    EXPECT_EQ(console.Text().substr(console.Text().size() - lost.size()), lost);
    EXPECT_EQ(console.Text().find(lost), console.Text().size() - lost.size());
    ExecuteOnStore(StoreFailures[1].undo);
    // The database can be written again, so a row still queued after the close would be stored
    // here and spoil the count of 0.
    Db::FlushMessageQueue();
    EXPECT_EQ(Column("SELECT COUNT(*) FROM TechTalk_MessageHistory"), std::vector<std::string>{"0"});
}

TEST_F(DatabaseManagerTest, StartWarnsOnceWhenTheDatabaseCannotBeWritten) {
    ConsoleCapture console;
    StartWithConfig(dir_, DefaultRooms);
    EXPECT_EQ(console.Text(), "");
    ExecuteOnStore("PRAGMA query_only = 1");
    // The tables exist, so the CREATE statements change nothing and pass even now. What meets the
    // failure is the trial write at the end of the start, which is why a warning appears and no
    // exception.
    StartWithConfig(dir_, DefaultRooms);
    EXPECT_EQ(console.Text(),
              std::string(Yellow) +
                  "The database :memory: cannot be written: attempt to write a readonly database. "
                  "Messages and new users are not stored while this lasts." +
                  White);
    ExecuteOnStore("PRAGMA query_only = 0");
}

// What the worker's connection does, seen from the engine's hooks (called on the worker thread, which holds
// the connection lock throughout).
struct Observed {
    // Atomic because the test polls it without the connection lock, which the worker holds while
    // it waits in BEGIN. The other two members are plain: the hooks change them under that lock,
    // and the test reads them under it.
    std::atomic<bool> beganTransaction{false};
    int insertsSinceCommit = 0;
    std::vector<int> rowsPerCommit;
};

// The worker is made to take a first pair alone and then to find ten pairs queued at once: another
// connection holds the file's lock, so the first turn waits in its BEGIN while the ten are queued.
TEST_F(DatabaseManagerTest, WorkerStoresPairsQueuedAtOnceInOneTurn) {
    // Needs a real file: a second connection to ":memory:" would get a database of its own and
    // could not block the worker.
    const std::string file = (dir_.Path() / "chatroom.db").string();
    Db::OpenConnection(file);
    StartWithConfig(dir_, DefaultRooms);
    Sqlite::Connection holder(file);

    Observed observed;
    {
        Platform::MutexLock lock(Db::ConnectionLock());
        sqlite3* db = Db::Connection().Handle();
        sqlite3_trace_v2(
            db, SQLITE_TRACE_STMT,
            [](unsigned, void* context, void*, void* sql) {
                // The trace reports a statement as it starts to run, so the flag is set while
                // BEGIN still waits for the file's lock and not after it has got it.
                if (std::strcmp(static_cast<const char*>(sql), "BEGIN IMMEDIATE") == 0) {
                    static_cast<Observed*>(context)->beganTransaction = true;
                }
                return 0;
            },
            &observed);
        // Counts changed rows. The engine does not call this hook for its internal sqlite_sequence
        // table, so an insert counts once in spite of AUTOINCREMENT.
        sqlite3_update_hook(
            db,
            [](void* context, int, const char*, const char*, sqlite3_int64) {
                ++static_cast<Observed*>(context)->insertsSinceCommit;
            },
            &observed);
        sqlite3_commit_hook(
            db,
            [](void* context) {
                auto* o = static_cast<Observed*>(context);
                o->rowsPerCommit.push_back(o->insertsSinceCommit);
                o->insertsSinceCommit = 0;
                // Zero lets the commit go on; any other value would turn it into a rollback.
                return 0;
            },
            &observed);
    }

    holder.Execute("BEGIN EXCLUSIVE");
    // Queued alone and after the file is locked, so the worker's first batch holds exactly this
    // pair and cannot finish yet.
    Db::EnqueueMessage(Pair("General Discussion", "ann", "first"));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!observed.beganTransaction && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(observed.beganTransaction);
    std::vector<std::string> expected{"first"};
    for (int i = 0; i < 10; ++i) {
        expected.push_back("at once " + std::to_string(i));
        // Takes the queue's lock and not the connection's, so it does not block although the
        // worker is waiting inside the database. The worker has already swapped out its batch, so
        // these ten wait for the next turn.
        Db::EnqueueMessage(Pair("General Discussion", "ann", expected.back()));
    }
    // Frees the file: the waiting turn commits "first", and after its pause the worker finds the
    // ten together.
    holder.Execute("ROLLBACK");

    std::vector<std::string> stored;
    // Polls instead of flushing, because a flush would write the rows itself and the test is about
    // the worker's turns.
    while (stored.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        stored = Column("SELECT Contents FROM GeneralDiscussion_MessageHistory ORDER BY ID");
    }
    EXPECT_EQ(stored, expected);
    Platform::MutexLock lock(Db::ConnectionLock());
    // Two commits, of one row and of ten. One transaction per row would give eleven entries of 1.
    EXPECT_EQ(observed.rowsPerCommit, (std::vector<int>{1, 10}));
    sqlite3* db = Db::Connection().Handle();
    // The hooks point to the local `observed`, while the connection outlives this test and
    // TearDown still uses it, so they are taken off before the function returns.
    sqlite3_trace_v2(db, 0, nullptr, nullptr);
    sqlite3_update_hook(db, nullptr, nullptr);
    sqlite3_commit_hook(db, nullptr, nullptr);
}

}  // namespace
