// The Linux form of the console facilities: text colour and title (ANSI sequences, only when standard
// output is a terminal) and line input. Windows 16-colour indices are mapped here.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Platform::Console {

// True when standard output is a terminal; colours and the title are written only then.
bool IsTerminal();
// Foreground colour by Windows console index: 10 bright green, 12 bright red, 14 yellow, 15 white
// (the terminal's default foreground). Other indices: nothing.
void SetTextColour(int windowsColourIndex);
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
