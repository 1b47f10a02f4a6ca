// The schema of "chatroom.db": the fixed tables and the two tables of every room named in "config.json",
// created when missing at start-up. Thread-safe (every statement holds the connection lock).
#pragma once

#include "messages/json/value.h"
#include "server/storage/sqlite.h"

namespace Program::DatabaseManager {

// Creates the fixed tables and, for every room of "config.json", its two tables; then warns (yellow) when the
// database cannot be written.
void StartDatabaseConnection();
void CreateRoomsAndMessageHistoryTables(const Json::Value& roomArray);

}  // namespace Program::DatabaseManager
