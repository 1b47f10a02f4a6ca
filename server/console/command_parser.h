// CommandParser: the operator console loop on the main thread, the command table and the command handlers.
// The handlers run on the main thread only; the state they change (name lists, mode, keys) guards itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Program::CommandParser {

// Runs the console loop until console input ends.
void HandleInput();

// A handler takes the arguments of its command line, unchanged.
using Handler = void (*)(const std::vector<std::string>& args);

// The twelve commands in table order; filled once, never changed.
const std::vector<std::pair<std::string, Handler>>& Commands();

void BanCommand(const std::vector<std::string>& args);
void UnbanCommand(const std::vector<std::string>& args);
void AllowCommand(const std::vector<std::string>& args);
void DisallowCommand(const std::vector<std::string>& args);
void ShowAllCommand(const std::vector<std::string>& args);
void ShowHelp(const std::vector<std::string>& args);
void HandleEncryptionCommand(const std::vector<std::string>& args);
void CreateRoomCommand(const std::vector<std::string>& args);
void RemoveRoomCommand(const std::vector<std::string>& args);
void SetPublicCommand(const std::vector<std::string>& args);
void SetPrivateCommand(const std::vector<std::string>& args);
// Ends the server as a console control event does (see server/console/shutdown.h), with exit status 0.
void EndAllCommand(const std::vector<std::string>& args);

// "title:" and one line of "n:item<TAB>" entries, n the item's first position (from 1); "No title." for an
// empty list. A null entry shows as empty.
void ShowList(const std::vector<std::optional<std::string>>& list, std::string_view title);

}  // namespace Program::CommandParser
