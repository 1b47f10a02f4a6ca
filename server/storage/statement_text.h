// Statement texts of the schema: their exact layout (the engine keeps them in the file) and table names made
// from room names. Pure functions; thread-safe.
#pragma once

#include <array>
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

// The two statements that make a room's tables, `table` and `table`_MessageHistory. `outer` indents the first
// and last lines, `inner` the room table's columns and the history table's ID; `historyColumns` the history
// table's other columns. Start-up and the console write them with different indentation, and the engine keeps
// each text as written.
inline std::array<std::string, 2> RoomTableStatements(const std::string& table, int outer, int inner,
                                                      int historyColumns) {
    return {IndentedLines({{outer, "CREATE TABLE IF NOT EXISTS " + table + " ("},
                           {inner, "ID INTEGER PRIMARY KEY AUTOINCREMENT,"},
                           {inner, "RoomID INTEGER NOT NULL,"},
                           {inner, "FOREIGN KEY (RoomID) REFERENCES Rooms(ID)"},
                           {outer, ")"}}),
            IndentedLines({{outer, "CREATE TABLE IF NOT EXISTS " + table + "_MessageHistory ("},
                           {inner, "ID INTEGER PRIMARY KEY AUTOINCREMENT,"},
                           {historyColumns, "Username TEXT NOT NULL,"},
                           {historyColumns, "Contents TEXT NOT NULL,"},
                           {historyColumns, "Timestamp DATETIME DEFAULT CURRENT_TIMESTAMP,"},
                           {historyColumns, "Type TEXT NOT NULL,  -- Adding the 'Type' column"},
                           {historyColumns, "FOREIGN KEY (Username) REFERENCES Users(Username)"},
                           {outer, ")"}})};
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

// An unquoted identifier as the engine reads one: a letter, '_' or a byte of a non-ASCII character first,
// then also digits and '$'.
inline bool IsUnquotedIdentifier(std::string_view text) {
    const auto letter = [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80;
    };
    if (text.empty() || !letter(static_cast<unsigned char>(text.front()))) return false;
    for (const char c : text.substr(1)) {
        const auto byte = static_cast<unsigned char>(c);
        if (!letter(byte) && !(byte >= '0' && byte <= '9') && byte != '$') return false;
    }
    return true;
}

// The fixed tables of the schema, which no room may name.
inline constexpr std::array<std::string_view, 6> ServerTables = {"Users",     "Admins",    "Moderators",
                                                                 "Whitelist", "Blacklist", "MessageHistory"};

// Table names as the engine compares them: without regard to ASCII case.
inline std::string AsciiLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

inline bool IsServerTable(std::string_view table) {
    const std::string lower = AsciiLower(table);
    for (const std::string_view own : ServerTables) {
        if (AsciiLower(own) == lower) return true;
    }
    return false;
}

inline constexpr std::string_view HistorySuffix = "_MessageHistory";

// A table name that ends as a history table's does may be the history table of another room.
inline bool IsHistoryTableName(std::string_view table) {
    return table.size() >= HistorySuffix.size() &&
           AsciiLower(table.substr(table.size() - HistorySuffix.size())) == AsciiLower(HistorySuffix);
}

}  // namespace Program::DatabaseManager
