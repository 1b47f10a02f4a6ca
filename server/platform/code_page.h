// Conversion between UTF-8 and the locale's codeset ("the system's ANSI code page") with iconv, for the
// text handed to and taken from plug-ins. Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace Platform {

// Valid UTF-8 -> the locale's codeset (nl_langinfo(CODESET)), best fit through //TRANSLIT, '?' for characters
// without an equivalent. Never fails.
std::string ToAnsiCodePage(std::string_view utf8);
// The locale's codeset -> valid UTF-8; throws std::runtime_error for bytes that cannot be converted.
std::string FromAnsiCodePage(std::string_view bytes);

// The locale's codeset as nl_langinfo(CODESET) names it ("UTF-8", "ANSI_X3.4-1968", ...).
std::string AnsiCodeset();
// The two conversions with a named codeset (ToAnsiCodePage and FromAnsiCodePage pass AnsiCodeset()).
// An unknown codeset is treated as ASCII.
std::string ToCodePage(std::string_view utf8, const std::string& codeset);
std::string FromCodePage(std::string_view bytes, const std::string& codeset);

}  // namespace Platform
