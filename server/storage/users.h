// User records: the names that completed a handshake, in the table "Users" and in memory. Thread-safe.
#pragma once

#include <optional>
#include <string>

namespace Program::DatabaseManager {

// Records a user name that completed a handshake, with its console line: the names are known in memory
// (loaded from "Users" at the first call; that read throws on failure), and a new one is queued for the
// store's next batch, which writes it with the history rows and within the store's failure handling.
void AddUser(const std::optional<std::string>& username);
// The names are loaded again at the next AddUser (OpenConnection calls it for a new database).
void ForgetKnownUsers();

}  // namespace Program::DatabaseManager
