// Statement texts of the schema: their exact layout (the engine keeps them in the file) and table names made
// from room names.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace Program::DatabaseManager {

// CR LF, then the lines, each with its indentation in blanks, joined by CR LF (no line end after the last).
inline std::string IndentedLines(std::initializer_list<std::pair<int, std::string>> lines) {
    std::string text = "\r\n";
    bool first = true;
    for (const auto& [indent, line] : lines) {
        if (!first) text += "\r\n";
        first = false;
        text.append(static_cast<std::size_t>(indent), ' ');
        text += line;
    }
    return text;
}

// A room's table name: its name with every blank (U+0020 alone) removed.
inline std::string WithoutBlanks(std::string_view name) {
    std::string result;
    result.reserve(name.size());
    for (const char c : name) {
        if (c != ' ') result += c;
    }
    return result;
}

}  // namespace Program::DatabaseManager
