// Writer: appends compact JSON tokens to one UTF-8 buffer with the system's exact escaping table.
// The record writers and Value write through it; member names can be escaped once and appended raw.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "messages/json/date_time.h"

namespace Json {

// Text members and map keys longer than this many UTF-16 code units are not written.
inline constexpr std::size_t MaxTextLength = 166'666'666;

// Appends the escaped form of valid UTF-8 text, without quotation marks. Throws std::invalid_argument
// when the text is longer than MaxTextLength UTF-16 code units.
void AppendEscaped(std::string& out, std::string_view text);
// The quoted, escaped form of a text (for member names escaped once at start).
std::string Quoted(std::string_view text);

void WriteString(std::string& out, std::string_view text);                   // "..."
void WriteString(std::string& out, const std::optional<std::string>& text);  // "..." or null
void WriteDateTime(std::string& out, const DateTime& value);                 // "ISO"
void WriteBool(std::string& out, bool value);
void WriteInt(std::string& out, std::int32_t value);
void WriteInt(std::string& out, const std::optional<std::int32_t>& value);
void WriteNull(std::string& out);

}  // namespace Json
