// The console's room edits: a new room's two tables and its entry in "config.json" (rewritten under the
// configuration file lock), and the drop of a room's tables. Called from the console thread.
#pragma once

#include <optional>
#include <string>

#include "messages/json/value.h"

namespace Program::DatabaseManager {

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
