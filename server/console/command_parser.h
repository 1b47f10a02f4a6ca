// CommandParser: the operator console loop on the main thread and the command table.
#pragma once

namespace Program::CommandParser {

// Runs the console loop until console input ends.
void HandleInput();

}  // namespace Program::CommandParser
