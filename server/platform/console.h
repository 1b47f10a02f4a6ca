// The Linux form of the console facilities: text colour and title (ANSI sequences, only when standard
// output is a terminal) and line input. Write and SetTextColour expect the caller to hold the console output
// lock (MsgOut's); the test hooks are for single-threaded test set-up only.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Platform::Console {

// True when standard output is a terminal; colours and the title are written only then.
bool IsTerminal();
// The console's text colours: bright green, yellow and red, and the terminal's own default foreground.
enum class Colour { Default, Green, Yellow, Red };
void SetTextColour(Colour colour);
void SetTitle(std::string_view title);
// Writes bytes to standard output and flushes. Callers hold the console output lock.
void Write(std::string_view text);
// Reads one line of standard input without its line end (LF or CR LF), decoded to valid UTF-8;
// nullopt at the end of input.
std::optional<std::string> ReadLine();
// The same from any stream (tests).
std::optional<std::string> ReadLine(std::FILE* in);

// Tests: routes Write to `sink` instead of standard output (nullptr restores it), and overrides the
// terminal test (nullopt restores it).
void SetOutputForTests(std::function<void(std::string_view)> sink);
void SetTerminalForTests(std::optional<bool> isTerminal);

}  // namespace Platform::Console
