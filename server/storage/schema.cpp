// The schema of "chatroom.db": the statement texts of the fixed tables (kept in the file as written) and
// the start-up's creation of every table.
#include "server/storage/schema.h"

#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/config/server_configuration.h"
#include "server/output/msg_out.h"
#include "server/storage/database.h"
#include "server/storage/statement_text.h"
#include "server/storage/write_episode.h"

namespace Program::DatabaseManager {
namespace {

// The table name goes into the SQL text as it is, so callers must pass a plain identifier; here
// they are literals.
std::string FixedTableReferencingUsers(const std::string& table) {
    return "CREATE TABLE IF NOT EXISTS " + table +
           " (ID INTEGER PRIMARY KEY AUTOINCREMENT, UserID INTEGER NOT NULL, FOREIGN KEY (UserID) REFERENCES "
           "Users(ID))";
}

const std::vector<std::string>& FixedTableStatements() {
    // Order matters for Users: the first text creates the table, and the second then finds it
    // present and does nothing. SQLite therefore stores the indented form as the definition.
    static const std::vector<std::string> statements = {
        IndentedLines({{20, "CREATE TABLE IF NOT EXISTS Users ("},
                       {24, "ID INTEGER PRIMARY KEY AUTOINCREMENT,"},
                       {24, "Username TEXT NOT NULL UNIQUE"},
                       {20, ")"}}),
        "CREATE TABLE IF NOT EXISTS Users (ID INTEGER PRIMARY KEY AUTOINCREMENT, Username TEXT NOT NULL "
        "UNIQUE)",
        FixedTableReferencingUsers("Admins"),
        FixedTableReferencingUsers("Moderators"),
        FixedTableReferencingUsers("Whitelist"),
        FixedTableReferencingUsers("Blacklist"),
        IndentedLines({{16, "CREATE TABLE IF NOT EXISTS MessageHistory ("},
                       {20, "ID INTEGER PRIMARY KEY AUTOINCREMENT,"},
                       {20, "Username TEXT NOT NULL,"},
                       {20, "Contents TEXT NOT NULL,"},
                       {20, "Timestamp DATETIME DEFAULT CURRENT_TIMESTAMP,"},
                       {20, "FOREIGN KEY (Username) REFERENCES Users(Username)"},
                       {16, ")"}}),
    };
    return statements;
}

// The connection is taken under the lock each time: a reopen may replace it between two statements.
void Execute(const std::string& sql) {
    Platform::MutexLock lock(ConnectionLock());
    Connection().Execute(sql);
}

// A write that is rolled back leaves the file as it was, yet meets whatever would stop the store's writes.
void WarnIfNotWritable() {
    std::string reason;
    {
        Platform::MutexLock lock(ConnectionLock());
        try {
            Sqlite::Connection& connection = Connection();
            Sqlite::Transaction probe(connection);
            std::int64_t version = 0;
            {
                auto read = connection.Prepare("PRAGMA user_version");
                if (read.Step()) version = read.ColumnInt64(0);
            }
            connection.Execute("PRAGMA user_version = " + std::to_string(version));
            return;
        } catch (const std::exception& error) {
            reason = error.what();
        }
    }
    MsgOut("The database " + StoreEpisode().Path() + " cannot be written: " + reason +
               ". Messages and new users are not stored while this lasts.",
           MsgLevel::Warning);
}

// A room named as another room's history table ("Foo_MessageHistory" beside "Foo") would make that table
// with a room table's columns, and the other room's history could then be neither stored nor read. Checked
// before any table is made; elements that are no room with a string name are left to the creation's errors.
void CheckEveryRoomHasTablesOfItsOwn(const Json::Value& document) {
    std::vector<std::pair<std::string, std::string>> rooms;  // lower-cased table name, room name
    std::unordered_map<std::string, std::string> byTable;
    for (const char* key : {"rooms", "voicerooms"}) {
        const Json::Value* list = document.Find(key);
        if (list == nullptr || !list->IsArray()) continue;
        for (const Json::Value& room : list->Elements()) {
            const Json::Value* name = room.IsObject() ? room.Find("name") : nullptr;
            if (name == nullptr || !name->IsString()) continue;
            rooms.emplace_back(AsciiLower(WithoutBlanks(name->AsString())), name->AsString());
            byTable.emplace(rooms.back());
        }
    }
    for (const auto& [table, name] : rooms) {
        if (!IsHistoryTableName(table)) continue;
        const auto owner = byTable.find(table.substr(0, table.size() - HistorySuffix.size()));
        if (owner == byTable.end()) continue;
        throw std::invalid_argument("config.json: the room \"" + EscapeControls(name) +
                                    "\" has the name of the history table of the room \"" +
                                    EscapeControls(owner->second) + "\".");
    }
}

}  // namespace

void StartDatabaseConnection() {
    const Json::Value document = ServerConfiguration::ReadConfigDocument();
    CheckEveryRoomHasTablesOfItsOwn(document);
    for (const std::string& statement : FixedTableStatements()) Execute(statement);
    for (const char* key : {"rooms", "voicerooms"}) {
        if (const Json::Value* rooms = document.Find(key)) CreateRoomsAndMessageHistoryTables(*rooms);
    }
    WarnIfNotWritable();
}

void CreateRoomsAndMessageHistoryTables(const Json::Value& roomArray) {
    if (!roomArray.IsArray()) throw std::invalid_argument("a room list of config.json is not an array");
    for (const Json::Value& room : roomArray.Elements()) {
        if (!room.IsObject()) throw std::invalid_argument("a room of config.json is not an object");
        const Json::Value* name = room.Find("name");
        if (name == nullptr) throw std::out_of_range("a room of config.json has no \"name\"");
        if (!name->IsString()) throw std::invalid_argument("a room name of config.json is not a string");
        const std::string table = WithoutBlanks(name->AsString());
        for (const std::string& statement : RoomTableStatements(table, 16, 20, 20)) Execute(statement);
    }
}

}  // namespace Program::DatabaseManager
