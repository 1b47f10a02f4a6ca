// DatabaseManager: the one shared SQLite connection of "chatroom.db" (beside the executable) under its
// connection lock, the schema, user records, the message-history store with its worker, the room layout
// read from "config.json", and the room table edits of the console.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "messages/chat_messages.h"
#include "messages/json/date_time.h"
#include "messages/json/value.h"
#include "messages/room_layout.h"
#include "server/storage/sqlite.h"

namespace Program::DatabaseManager {

inline constexpr const char* DatabaseFileName = "chatroom.db";
std::filesystem::path DatabasePath();  // executable directory / "chatroom.db"
std::string ConnectionString();        // "Data Source=" + path

// The shared connection and its lock: every statement holds the lock from preparation to release.
// Connection() throws std::logic_error before OpenConnection.
Sqlite::Connection& Connection();
std::mutex& ConnectionLock();

// The message-store queue element: the very message object the room holds, and the room's name.
struct room_msg_pair {
    std::shared_ptr<const IncomingMessage> message;
    std::string room;
};

// Opens the database (path defaults to DatabasePath()) and starts the message-store worker thread. Opening
// again (tests) first stops the running worker, writing what it has queued to the old connection.
void OpenConnection();
void OpenConnection(const std::string& path);  // tests: ":memory:" or a temporary file
// Creates the fixed tables and, for every room of "config.json", its two tables; then warns (yellow) when the
// database cannot be written.
void StartDatabaseConnection();
void CreateRoomsAndMessageHistoryTables(Sqlite::Connection& connection, const Json::Value& roomArray);
// Records a user name that completed a handshake, with its console line. Throws when the count query fails.
// An insert that fails for a reason that can pass belongs to the store's failure episode and is not retried.
void AddUser(const std::optional<std::string>& username);

// Producers (the rooms' AddMessage) put pairs here; never blocks on the database. The worker sleeps while
// the queue is empty; each turn it writes every pair queued at that moment, in queue order, in one
// transaction, then pauses 150 ms. An insert whose table is gone loses only its own row, silently. A failure
// that can pass (disk full, read-only, I/O error, busy) keeps the rows queued for the next turn, at most
// 100,000 rows or 64 MiB (the oldest are dropped past that); such a failure episode is one red console line,
// and its end, with the count of dropped rows, one green line.
void EnqueueMessage(room_msg_pair pair);
// Writes every pair still queued, in queue order, and returns when they are written or, after a failure that
// can pass, queued again (shutdown, end of input).
void FlushMessageQueue();
// Stops the worker after writing what is queued (tests).
void StopMessageStore();
// One insert into the room's history table; failures are swallowed.
void AddMessageToRoom(std::string_view room, const std::optional<std::string>& username,
                      const std::optional<std::string>& message, const Json::DateTime& sent,
                      const std::optional<std::string>& type);
// The last `last` stored rows of the room's history table (by insertion order), oldest first. Throws on
// failure.
std::vector<IncomingMessage> GetMessageHistory(std::string_view room, std::size_t last);

// Console room edits.
void CreateRoom(const std::string& name);                           // shows its error line, then throws
void CreateRoom(const std::string& name, const std::string& kind);  // + UpdateConfigFile(..., "A new room")
void UpdateConfigFile(const std::string& name, const std::string& kind, const std::string& action,
                      const std::optional<std::string>& description);
Json::Value AddRoomToConfig(const Json::Value& root, const std::string& name, const std::string& kind,
                            const std::optional<std::string>& description);
Json::Value RemoveRoomFromConfig(const Json::Value& root, const std::string& name, const std::string& kind);
void DeleteRoom(const std::string& name);

}  // namespace Program::DatabaseManager
