// MsgOut: the single way a console line is written, with a message level and its colour, under the
// process-wide console output lock.
#pragma once

#include <cstdint>
#include <string_view>

namespace Program {

enum class MsgLevel : std::int32_t { Success = 0, Info = 1, Warning = 2, Error = 3 };

// One console line at a level: colour (Success green, Warning yellow, Error red, anything else unchanged),
// the text and a line end, then the colour back to white. Colours only reach a terminal.
void MsgOut(std::string_view text, MsgLevel level);
// One plain line: the text and a line end, then the colour back to white.
void MsgOut(std::string_view text);
// The colour back to white (the start-up's first step).
void ResetTextColour();
// Text without a line end (a prompt such as "Description: "), under the same lock.
void ConsoleWrite(std::string_view text);

}  // namespace Program
