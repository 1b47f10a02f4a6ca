// The one shared SQLite connection of "chatroom.db" (beside the executable) and its lock: every statement
// holds the lock from preparation to release. Opening it starts the message-store worker. Thread-safe;
// the connection lives until the process ends (or a test opens another).
#pragma once

#include <filesystem>
#include <string>

#include "server/platform/thread_safety.h"
#include "server/storage/sqlite.h"

namespace Program::DatabaseManager {

inline constexpr const char* DatabaseFileName = "chatroom.db";
std::filesystem::path DatabasePath();  // executable directory / "chatroom.db"

Platform::Mutex& ConnectionLock();
// Throws std::logic_error before OpenConnection.
Sqlite::Connection& Connection() REQUIRES(ConnectionLock());

// Opens the database (path defaults to DatabasePath()) and starts the message-store worker thread. Opening
// again (tests) first stops the running worker, writing what it has queued to the old connection.
void OpenConnection();
void OpenConnection(const std::string& path);  // tests: ":memory:" or a temporary file

// The caller holds no reference to the connection from before. The engine
// opens a file that cannot be written at that moment read-only, and the connection then stays read-only;
// once the file can be written, a read-write connection to it takes the old one's place. Call before a write.
void ReopenIfReadOnlyLocked() REQUIRES(ConnectionLock());

}  // namespace Program::DatabaseManager
