// Writer: appends compact JSON tokens to one UTF-8 buffer with the system's exact escaping table.
// The record writers and Value write through it; member names can be escaped once and appended raw.
#include "messages/json/writer.h"

#include <array>
#include <stdexcept>

#include "messages/json/utf8.h"

namespace Json {
namespace {

// What each byte becomes: itself (0), a backslash and a letter (the letter), \u00XX (1), or the start of a
// multi-byte character, which is escaped by its UTF-16 code units (2).
constexpr std::array<char, 256> EscapeTable = [] {
    std::array<char, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = 1;
    for (int c = 0x80; c < 0x100; ++c) table[c] = 2;
    table[0x7F] = 1;
    for (const char c : {'"', '&', '\'', '+', '<', '>', '`'}) table[static_cast<unsigned char>(c)] = 1;
    table['\b'] = 'b';
    table['\t'] = 't';
    table['\n'] = 'n';
    table['\f'] = 'f';
    table['\r'] = 'r';
    table['\\'] = '\\';
    return table;
}();

constexpr char HexDigits[] = "0123456789ABCDEF";

void AppendUnit(std::string& out, unsigned unit) {
    const char escaped[6] = {'\\',
                             'u',
                             HexDigits[(unit >> 12) & 0xF],
                             HexDigits[(unit >> 8) & 0xF],
                             HexDigits[(unit >> 4) & 0xF],
                             HexDigits[unit & 0xF]};
    out.append(escaped, 6);
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
    // A UTF-16 code unit needs at least one byte, so only long texts need counting.
    if (text.size() > MaxTextLength && Utf8::Utf16Length(text) > MaxTextLength) {
        throw std::invalid_argument("The text is longer than " + std::to_string(MaxTextLength) +
                                    " UTF-16 code units and cannot be written.");
    }
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const auto* run = p;
        while (p < end && EscapeTable[*p] == 0) ++p;
        if (p != run) out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        if (p == end) break;
        const char kind = EscapeTable[*p];
        if (kind == 1) {
            AppendUnit(out, *p);
            ++p;
        } else if (kind == 2) {
            std::size_t consumed = 0;
            const std::size_t length = Utf8::detail::Sequence(p, end, &consumed);
            if (length == 0) {  // not expected inside the program; written as the replacement character
                AppendUnit(out, 0xFFFD);
                p += consumed;
                continue;
            }
            const char32_t cp = Utf8::detail::Decode(p, length);
            if (cp >= 0x10000) {
                AppendUnit(out, 0xD800 + ((cp - 0x10000) >> 10));
                AppendUnit(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                AppendUnit(out, cp);
            }
            p += length;
        } else {
            const char escaped[2] = {'\\', kind};
            out.append(escaped, 2);
            ++p;
        }
    }
}

std::string Quoted(std::string_view text) {
    std::string out;
    WriteString(out, text);
    return out;
}

void WriteString(std::string& out, std::string_view text) {
    out += '"';
    AppendEscaped(out, text);
    out += '"';
}

void WriteString(std::string& out, const std::optional<std::string>& text) {
    if (text) {
        WriteString(out, std::string_view(*text));
    } else {
        WriteNull(out);
    }
}

void WriteDateTime(std::string& out, const DateTime& value) {
    out += '"';
    detail::AppendIso(out, value);
    out += '"';
}

void WriteBool(std::string& out, bool value) { out.append(value ? "true" : "false"); }

void WriteInt(std::string& out, std::int32_t value) {
    char buffer[12];
    char* p = buffer + sizeof buffer;
    std::uint32_t magnitude =
        value < 0 ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (value < 0) *--p = '-';
    out.append(p, static_cast<std::size_t>(buffer + sizeof buffer - p));
}

void WriteInt(std::string& out, const std::optional<std::int32_t>& value) {
    if (value) {
        WriteInt(out, *value);
    } else {
        WriteNull(out);
    }
}

void WriteNull(std::string& out) { out.append("null"); }

}  // namespace Json
