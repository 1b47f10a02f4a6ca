// User records: the names that completed a handshake, in the table "Users". Thread-safe.
#pragma once

#include <optional>
#include <string>

namespace Program::DatabaseManager {

// Records a user name that completed a handshake, with its console line. Throws when the count query fails.
// An insert that fails for a reason that can pass belongs to the store's failure episode and is not retried.
void AddUser(const std::optional<std::string>& username);

}  // namespace Program::DatabaseManager
