// MsgOut: the single way a console line is written, with a message level and its colour, under the
// process-wide console output lock.
#pragma once

#include <cstdint>
#include <string>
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
// Text from outside (clients' user names, names from config.json, file names) made safe for a console line:
// every C0 control, DEL and C1 control (U+0080..U+009F) becomes \xHH with two upper-case hex digits, and so
// does each byte that is not part of valid UTF-8. Everything else, backslashes included, is kept as it is.
// Wrap only the outside part of a line: the system's own texts keep their CR LF and colours.
std::string EscapeControls(std::string_view text);
// Text without a line end (a prompt such as "Description: "), under the same lock.
void ConsoleWrite(std::string_view text);

}  // namespace Program
