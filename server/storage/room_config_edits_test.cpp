// Tests of the console's room edits: the new room in config.json's document and file, and the room tables.
#include "server/storage/room_config_edits.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "messages/json/value.h"
#include "server/platform/console.h"
#include "server/storage/database.h"
#include "server/storage/message_store.h"
#include "server/storage/schema.h"

namespace {

namespace Db = Program::DatabaseManager;

// Captures console output for the life of the object.
class ConsoleCapture {
public:
    // The hook holds this object's address, so a capture must stay where it was built. Captures do
    // not nest either: the destructor installs the defaults, not the hook that was there before.
    ConsoleCapture() {
        Platform::Console::SetTerminalForTests(false);
        Platform::Console::SetOutputForTests([this](std::string_view text) { text_ += text; });
    }
    ~ConsoleCapture() {
        // The hook goes first, while text_ still exists: members are destroyed after the
        // destructor's body.
        Platform::Console::SetOutputForTests(nullptr);
        Platform::Console::SetTerminalForTests(std::nullopt);
    }
    const std::string& Text() const { return text_; }

private:
    std::string text_;
};

// A fresh working directory for the life of the object.
class WorkDir {
public:
    // The old directory is read before the body changes it. The working directory belongs to the
    // whole process, so tests using this class cannot run side by side in threads.
    WorkDir() : previous_(std::filesystem::current_path()) {
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer rather
        // than a literal.
        std::string pattern = (std::filesystem::temp_directory_path() / "corvel-rooms-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
        std::filesystem::current_path(path_);
    }
    ~WorkDir() {
        // Leaves the directory before it is deleted, so that the process is not left in one that
        // no longer exists.
        std::filesystem::current_path(previous_);
        std::filesystem::remove_all(path_);
    }
    void Write(const std::string& text) const {
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // code under test reads the whole text.
        std::ofstream(path_ / "config.json", std::ios::binary) << text;
    }
    std::string Read() const {
        std::ifstream in(path_ / "config.json", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Counts the directory's direct entries. One means config.json alone; a temporary file left
    // beside it would make two.
    std::size_t FileCount() const {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(path_), {}));
    }
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path previous_;
    std::filesystem::path path_;
};

// Comparing text instead of values also pins the order of members, repeated keys and the spelling
// of numbers, such as 3e3.
std::string Compact(const Json::Value& value) { return value.ToCompactJson(); }

TEST(AddRoomToConfig, AppendsToEveryTargetArrayAndCopiesTheRest) {
    // "rooms" stands twice at the top level, and both arrays must gain the room. The "rooms"
    // inside "x" is the number 1: it is neither changed nor rejected, because the edit looks at
    // the root's own members only.
    const Json::Value root = Json::Parse(
        R"({"rooms":[{"name":"A","description":"a"}],"port":3e3,"voicerooms":[],"rooms":[],"x":{"rooms":1}})");
    EXPECT_EQ(Compact(Db::AddRoomToConfig(root, "Lobby", "chat", std::string("d"))),
              R"({"rooms":[{"name":"A","description":"a"},{"name":"Lobby","description":"d"}],"port":3e3,)"
              R"("voicerooms":[],"rooms":[{"name":"Lobby","description":"d"}],"x":{"rooms":1}})");
    // Every kind but "chat" goes to the voice rooms; an absent description is null.
    EXPECT_EQ(
        Compact(Db::AddRoomToConfig(root, "V", "voice", std::nullopt)),
        R"({"rooms":[{"name":"A","description":"a"}],"port":3e3,"voicerooms":[{"name":"V","description":null}],)"
        R"("rooms":[],"x":{"rooms":1}})");
    // With no "rooms" key there is nothing to append to: the document comes back unchanged, with
    // no array added and no error.
    EXPECT_EQ(Compact(Db::AddRoomToConfig(Json::Parse(R"({"port":1})"), "V", "chat", std::nullopt)),
              R"({"port":1})");
}

TEST(AddRoomToConfig, FailsOnAWrongShape) {
    EXPECT_THROW(Db::AddRoomToConfig(Json::Parse("[]"), "V", "chat", std::nullopt), std::exception);
    EXPECT_THROW(Db::AddRoomToConfig(Json::Parse(R"({"rooms":{}})"), "V", "chat", std::nullopt),
                 std::exception);
    // The first "rooms" is a proper array, but the second is null and still fails the whole edit.
    // The result is built as a copy, so the half-done work is simply discarded.
    EXPECT_THROW(Db::AddRoomToConfig(Json::Parse(R"({"rooms":[],"rooms":null})"), "V", "chat", std::nullopt),
                 std::exception);
}

TEST(RemoveRoomFromConfig, DropsExactNameMatchesOnly) {
    const Json::Value root = Json::Parse(
        R"({"voicerooms":[{"name":"A B"},{"name":"a b"},{"name":"A B","description":"2"},{"name":null}],"p":1})");
    // Both "A B" entries go. "a b" stays because case counts, and a null name matches nothing.
    // Blanks count here too, unlike in table names, where they are removed.
    EXPECT_EQ(Compact(Db::RemoveRoomFromConfig(root, "A B", "voice")),
              R"({"voicerooms":[{"name":"a b"},{"name":null}],"p":1})");
    // An element without any "name" stops the removal, whereas a null name is kept.
    EXPECT_THROW(Db::RemoveRoomFromConfig(Json::Parse(R"({"rooms":[{"n":"A"}]})"), "A", "chat"),
                 std::out_of_range);
}

TEST(UpdateConfigFile, RewritesTheFileIndentedAndKeepsItsMode) {
    WorkDir dir;
    dir.Write("{\"name\":\"S\",\"admins\":[\"a\"],\"port\":3000,\"rooms\":[]}");
    ::chmod((dir.Path() / "config.json").c_str(), 0640);
    Db::UpdateConfigFile("Caf\xC3\xA9", "chat", "create", std::string("it's new"));
    EXPECT_EQ(dir.Read(),
              "{\r\n"
              "  \"name\": \"S\",\r\n"
              "  \"admins\": [\r\n"
              "    \"a\"\r\n"
              "  ],\r\n"
              "  \"port\": 3000,\r\n"
              "  \"rooms\": [\r\n"
              "    {\r\n"
              "      \"name\": \"Caf\\u00E9\",\r\n"
              "      \"description\": \"it\\u0027s new\"\r\n"
              "    }\r\n"
              "  ]\r\n"
              "}");
    struct stat status {};
    // The rewrite puts a new file in the old one's place, so the mode 0640 survives only because
    // it is copied to the temporary file before the rename. The mask 07777 drops the file-type
    // bits from st_mode.
    ASSERT_EQ(::stat((dir.Path() / "config.json").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(dir.FileCount(), 1u);
}

TEST(UpdateConfigFile, LeavesTheFileUntouchedWhenItCannotBeUpdated) {
    WorkDir dir;
    // One text for each stage of failure: the first does not parse, the second is no object, the
    // third has a "rooms" that is no array. Each throws before the temporary file is made, so the
    // count stays at one.
    for (const std::string text : {"{\"rooms\":[}", "[1]", "{\"rooms\":\"x\"}"}) {
        dir.Write(text);
        EXPECT_THROW(Db::UpdateConfigFile("R", "chat", "create", std::nullopt), std::exception) << text;
        EXPECT_EQ(dir.Read(), text);
        EXPECT_EQ(dir.FileCount(), 1u);
    }
    std::filesystem::remove(dir.Path() / "config.json");
    EXPECT_THROW(Db::UpdateConfigFile("R", "chat", "create", std::nullopt), std::exception);
}

// Each test starts from an empty database, since every new ":memory:" connection has its own.
// Opening the connection also starts the store's worker, which is why TearDown stops it.
class RoomTables : public ::testing::Test {
protected:
    void SetUp() override { Db::OpenConnection(":memory:"); }
    void TearDown() override { Db::StopMessageStore(); }

    // The statement is declared after the lock and so is finalized before the lock is released.
    // Names sort by byte value: capitals and "_" come before the engine's "sqlite_sequence".
    static std::vector<std::string> Tables() {
        Platform::MutexLock lock(Db::ConnectionLock());
        auto statement =
            Db::Connection().Prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
        std::vector<std::string> names;
        while (statement.Step()) names.push_back(statement.ColumnText(0));
        return names;
    }
    // The name is put into the SQL as it stands, so pass plain table names. An unknown table gives
    // an empty string.
    static std::string SchemaText(const std::string& table) {
        Platform::MutexLock lock(Db::ConnectionLock());
        auto statement =
            Db::Connection().Prepare("SELECT sql FROM sqlite_master WHERE name = '" + table + "'");
        return statement.Step() ? statement.ColumnText(0) : "";
    }
};

TEST_F(RoomTables, CreateRoomMakesBothTablesWithTheirStatementTexts) {
    ConsoleCapture console;
    Db::CreateRoom("Lobby");
    Db::CreateRoom("Lobby");  // the tables exist: nothing happens, the line is shown all the same
    EXPECT_EQ(console.Text(), "Room Lobby created successfully.\nRoom Lobby created successfully.\n");
    // SQLite stores the statement as written, line breaks and indentation included, but without IF
    // NOT EXISTS. The indents of 16 and 12 here, and 20 below, come from the 12, 16, 20 that
    // CreateRoom passes; start-up passes other numbers.
    EXPECT_EQ(SchemaText("Lobby"),
              "CREATE TABLE Lobby (\r\n"
              "                ID INTEGER PRIMARY KEY AUTOINCREMENT,\r\n"
              "                RoomID INTEGER NOT NULL,\r\n"
              "                FOREIGN KEY (RoomID) REFERENCES Rooms(ID)\r\n"
              "            )");
    EXPECT_EQ(SchemaText("Lobby_MessageHistory"),
              "CREATE TABLE Lobby_MessageHistory (\r\n"
              "                ID INTEGER PRIMARY KEY AUTOINCREMENT,\r\n"
              "                    Username TEXT NOT NULL,\r\n"
              "                    Contents TEXT NOT NULL,\r\n"
              "                    Timestamp DATETIME DEFAULT CURRENT_TIMESTAMP,\r\n"
              "                    Type TEXT NOT NULL,  -- Adding the 'Type' column\r\n"
              "                    FOREIGN KEY (Username) REFERENCES Users(Username)\r\n"
              "            )");
}

// A name is taken only when it names exactly the two tables that start-up makes for the room.
TEST_F(RoomTables, CreateRoomTakesOnlyNamesOfTheRoomsOwnTwoTables) {
    // Each pair is the name as typed and the table it must give. "select me" passes because the
    // check sees "selectme", which is no keyword.
    const std::vector<std::pair<std::string, std::string>> accepted = {
        {"Lobby", "Lobby"},
        {"General Discussion", "GeneralDiscussion"},
        {" Tech  Talk ", "TechTalk"},
        {"_r2$", "_r2$"},
        {"Caf\xC3\xA9", "Caf\xC3\xA9"},
        {"Userss", "Userss"},
        {"select me", "selectme"},
    };
    for (const auto& [name, table] : accepted) {
        Db::OpenConnection(":memory:");
        ConsoleCapture console;
        EXPECT_NO_THROW(Db::CreateRoom(name)) << name;
        EXPECT_EQ(console.Text(), "Room " + name + " created successfully.\n");
        // The engine adds "sqlite_sequence" itself with the first AUTOINCREMENT table, so it
        // belongs in the expected list.
        EXPECT_EQ(Tables(), (std::vector<std::string>{table, table + "_MessageHistory", "sqlite_sequence"}))
            << name;
    }
    // "Message History" fails as the server's own "MessageHistory" once joined. "a\tb" fails
    // because a tab is not among the blanks removed.
    const std::vector<std::string> refused = {
        "my-room",
        "x(y",
        "select",
        "Select",
        "1abc",
        "t2/**/AS/**/SELECT/**/*/**/FROM/**/Users/*",
        "Users",
        "users",
        "Message History",
        "main.Lobby",
        "$x",
        "a\tb",
        "",
        " ",
        // A second statement smuggled into the name.
        "X (A INT); CREATE TABLE Y",
        // The second table's name is the engine's own ("sqlite_MessageHistory"): the first is not made
        // either.
        "sqlite",
        "SQLite",
    };
    for (const std::string& name : refused) {
        Db::OpenConnection(":memory:");
        ConsoleCapture console;
        EXPECT_THROW(Db::CreateRoom(name), std::exception) << name;
        EXPECT_EQ(console.Text(), "An unexpected error occurred when creating " + name + ".\n");
        // For "sqlite" the first table is created and then rolled back when the second fails; the
        // rollback takes "sqlite_sequence" with it, so the list is empty.
        EXPECT_TRUE(Tables().empty()) << name;
    }
}

// Every table of the fixed schema, in any letter case, is neither made nor dropped as a room's.
TEST_F(RoomTables, TheServersOwnTablesAreNoRoomTables) {
    WorkDir dir;
    // No room lists, so start-up makes just the fixed tables.
    dir.Write("{}");
    Db::StartDatabaseConnection();
    const std::vector<std::string> schema = Tables();
    ASSERT_FALSE(schema.empty());
    for (const std::string& table : schema) {
        if (table.starts_with("sqlite_")) continue;  // the engine's own, which it guards itself
        std::string lower = table;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // SQLite ignores ASCII case in table names, so "users" would reach the same table as
        // "Users".
        for (const std::string& name : {table, lower}) {
            ConsoleCapture console;
            EXPECT_THROW(Db::CreateRoom(name), std::exception) << name;
            EXPECT_THROW(Db::DeleteRoom(name), std::exception) << name;
            // One line for two calls: CreateRoom reports before it rethrows, while DeleteRoom
            // throws without printing.
            EXPECT_EQ(console.Text(), "An unexpected error occurred when creating " + name + ".\n");
        }
    }
    EXPECT_EQ(Tables(), schema);
}

// A room's history table is its name followed by "_MessageHistory", so a name that ends so (in any case, once
// its blanks are removed) may be another room's history table: it is neither made nor dropped.
TEST_F(RoomTables, ANameThatMayBeAnotherRoomsHistoryTableIsNeitherMadeNorDropped) {
    {
        ConsoleCapture quiet;
        Db::CreateRoom("Foo");
    }
    const std::vector<std::string> before = Tables();
    // The check goes by the name alone: "Bar_MESSAGEHISTORY" is refused although no room Bar
    // exists. "Foo _Message History" becomes "Foo_MessageHistory" without its blanks.
    for (const std::string name :
         {"Foo_MessageHistory", "foo_messagehistory", "Foo _Message History", "Bar_MESSAGEHISTORY",
          "_MessageHistory", "Foo_MessageHistory_MessageHistory"}) {
        ConsoleCapture console;
        EXPECT_THROW(Db::CreateRoom(name), std::exception) << name;
        EXPECT_EQ(console.Text(), "An unexpected error occurred when creating " + name + ".\n");
        EXPECT_THROW(Db::DeleteRoom(name), std::exception) << name;
        EXPECT_EQ(Tables(), before) << name;
    }
}

TEST_F(RoomTables, DeleteRoomDropsBothTablesOfTheNameWithoutBlanks) {
    {
        ConsoleCapture quiet;
        Db::CreateRoom("GeneralDiscussion");
        Db::CreateRoom("Other");
    }
    ConsoleCapture console;
    Db::DeleteRoom("General Discussion");
    // The drops use IF EXISTS, so a room that has no tables gets the success line as well.
    Db::DeleteRoom("Missing");
    EXPECT_EQ(console.Text(),
              "Room 'General Discussion' deleted successfully.\nRoom 'Missing' deleted successfully.\n");
    EXPECT_EQ(Tables(), (std::vector<std::string>{"Other", "Other_MessageHistory", "sqlite_sequence"}));
    // Removing blanks does not rescue a bad name: "main . Other" becomes "main.Other", and the dot
    // still makes it no plain identifier. The throw comes before any DROP runs.
    for (const std::string name : {"", "Other; DROP TABLE Other_MessageHistory", "main.Other", "main . Other",
                                   "Other_MessageHistory;--"}) {
        EXPECT_THROW(Db::DeleteRoom(name), std::exception) << name;
    }
    EXPECT_EQ(Tables(), (std::vector<std::string>{"Other", "Other_MessageHistory", "sqlite_sequence"}));
}

}  // namespace
