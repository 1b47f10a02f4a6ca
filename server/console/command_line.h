// The console's reading of a command line: the split into the command word and its arguments, and the
// boolean words of the "encryption set" options. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Program::CommandParser {

struct CommandLine {
    std::string command;            // the first word, as typed
    std::vector<std::string> args;  // the other words, in order
};

// Splits at every blank (U+0020) and keeps empty words: "a  b " gives "a", "", "b", "". A tab is part of
// a word.
CommandLine SplitCommandLine(std::string_view line);

// The words joined by single blanks (the rest of the line after the blank that ends the words before them).
std::string JoinWords(const std::vector<std::string>& words, std::size_t first = 0);

// "true" or "false" in any letter case, with white space and NUL characters around the word ignored;
// nullopt for anything else.
std::optional<bool> ParseBooleanWord(std::string_view word);

}  // namespace Program::CommandParser
