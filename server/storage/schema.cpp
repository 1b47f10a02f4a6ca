// The schema of "chatroom.db": the statement texts of the fixed tables (kept in the file as written) and
// the start-up's creation of every table.
#include "server/storage/schema.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "server/config/server_configuration.h"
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

void ExecuteLocked(Sqlite::Connection& connection, const std::string& sql) {
    // The lock is taken per statement, so other threads can use the connection between two tables
    // of the start-up.
    std::lock_guard lock(ConnectionLock());
    connection.Execute(sql);
}

// A write that is rolled back leaves the file as it was, yet meets whatever would stop the store's writes.
void WarnIfNotWritable(Sqlite::Connection& connection) {
    // Declared outside the locked block so that the warning is written after the connection lock
    // has been released.
    std::string reason;
    {
        std::lock_guard lock(ConnectionLock());
        try {
            // BEGIN IMMEDIATE asks for the write lock at once; a busy database is retried there
            // before it counts as not writable.
            Sqlite::Transaction probe(connection);
            std::int64_t version = 0;
            {
                // The inner block finalises the read before the write and the rollback follow.
                auto read = connection.Prepare("PRAGMA user_version");
                if (read.Step()) version = read.ColumnInt64(0);
            }
            connection.Execute("PRAGMA user_version = " + std::to_string(version));
            // Leaving without Commit makes the destructor of probe roll back, still under the
            // lock.
            return;
        } catch (const std::exception& error) {
            // The failure ends here as a warning, so start-up continues with a database that can
            // only be read.
            reason = error.what();
        }
    }
    MsgOut("The database " + StoreEpisode().Path() + " cannot be written: " + reason +
               ". Messages and new users are not stored while this lasts.",
           MsgLevel::Warning);
}

}  // namespace

void StartDatabaseConnection() {
    // Read before any table is touched, so an exception from reading the configuration leaves the
    // database as it was.
    const Json::Value document = ServerConfiguration::ReadConfigDocument();
    Sqlite::Connection& connection = Connection();
    for (const std::string& statement : FixedTableStatements()) ExecuteLocked(connection, statement);
    for (const char* key : {"rooms", "voicerooms"}) {
        // A missing list is skipped, so a configuration without rooms still gets the fixed tables.
        if (const Json::Value* rooms = document.Find(key))
            CreateRoomsAndMessageHistoryTables(connection, *rooms);
    }
    // When every table exists already, the statements above write nothing and succeed even on a
    // read-only file; this probe is what notices it.
    WarnIfNotWritable(connection);
}

void CreateRoomsAndMessageHistoryTables(Sqlite::Connection& connection, const Json::Value& roomArray) {
    if (!roomArray.IsArray()) throw std::invalid_argument("a room list of config.json is not an array");
    // Checking and creating alternate, so [{"name":"A"},{}] makes the tables of A and then throws
    // out_of_range for the second entry.
    for (const Json::Value& room : roomArray.Elements()) {
        if (!room.IsObject()) throw std::invalid_argument("a room of config.json is not an object");
        const Json::Value* name = room.Find("name");
        if (name == nullptr) throw std::out_of_range("a room of config.json has no \"name\"");
        if (!name->IsString()) throw std::invalid_argument("a room name of config.json is not a string");
        // "General Discussion" gives GeneralDiscussion. Names that differ only in blanks therefore
        // share one pair of tables.
        const std::string table = WithoutBlanks(name->AsString());
        for (const std::string& statement : RoomTableStatements(table, 16, 20, 20))
            ExecuteLocked(connection, statement);
    }
}

}  // namespace Program::DatabaseManager
