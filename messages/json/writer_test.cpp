// Tests of the escaping table and the token writers.
#include "messages/json/writer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

// Pins down the exact characters the writer appends for escaped text and scalar tokens, and where
// its length limit falls. The escaping tests go through this helper, which gives each input a
// fresh buffer; the others append to a buffer of their own.
std::string Escaped(std::string_view text) {
    std::string out;
    Json::AppendEscaped(out, text);
    return out;
}

TEST(WriterTest, EscapesExactlyTheCharactersOutsideTheSafeSet) {
    // The control-character case states its length, since a view made from a plain literal would
    // end at the first zero byte.
    struct Case {
        std::string_view text, written;
    } cases[] = {
        {"1 < 2 & 3 > 0", "1 \\u003C 2 \\u0026 3 \\u003E 0"},
        {"+'\"\\`", "\\u002B\\u0027\\u0022\\\\\\u0060"},
        {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
        {std::string_view("\x00\x01\x1F\x7F", 4), "\\u0000\\u0001\\u001F\\u007F"},
        {"\xC3\xA9\xC2\xA0", "\\u00E9\\u00A0"},  // e acute, no-break space
        {"\xE2\x82\xAC", "\\u20AC"},             // euro sign
        {"\xF0\x9F\x98\x80", "\\uD83D\\uDE00"},  // U+1F600 as a surrogate pair
        {"a/b#c~d|e@f", "a/b#c~d|e@f"},
    };
    for (const Case& c : cases) EXPECT_EQ(Escaped(c.text), c.written) << c.text;
}

TEST(WriterTest, WritesEightySevenPrintableCharactersAsThemselves) {
    int unchanged = 0;
    for (int c = 0; c < 0x80; ++c) {
        const std::string one(1, static_cast<char>(c));
        if (Escaped(one) == one) ++unchanged;
    }
    // ASCII has 95 printable characters, space included; eight of them are escaped (the two
    // quotes, &, +, <, >, the backtick and the backslash), which leaves 87.
    EXPECT_EQ(unchanged, 87);
}

TEST(WriterTest, InvalidBytesAreWrittenAsTheReplacementCharacter) {
    // The literal is split because b is a hex digit and would otherwise join the \xFF escape.
    EXPECT_EQ(Escaped("a\xFF"
                      "b"),
              "a\\uFFFDb");
    // Both bytes belong to one unfinished character, so they give one replacement, not two.
    EXPECT_EQ(Escaped("\xE2\x82"), "\\uFFFD");
}

TEST(WriterTest, ScalarTokens) {
    std::string out;
    // Written as a subtraction because 2147483648 does not fit a 32-bit int before the minus
    // applies.
    Json::WriteInt(out, -2147483647 - 1);
    out += ' ';
    Json::WriteInt(out, std::optional<std::int32_t>());
    out += ' ';
    Json::WriteInt(out, 0);
    out += ' ';
    Json::WriteBool(out, false);
    out += ' ';
    Json::WriteString(out, std::optional<std::string>());
    EXPECT_EQ(out, "-2147483648 null 0 false null");
    EXPECT_EQ(Json::Quoted("Type"), "\"Type\"");
}

TEST(WriterTest, LimitCountsUtf16CodeUnitsNotBytes) {
    // One three-byte character and MaxTextLength - 1 letters: more bytes than the limit, but not more units.
    std::string text = "\xE2\x82\xAC";
    text.append(Json::MaxTextLength - 1, 'a');
    std::string out;
    EXPECT_NO_THROW(Json::AppendEscaped(out, text));
    EXPECT_EQ(out.size(), 6 + Json::MaxTextLength - 1);
    out = std::string();
    text.push_back('a');
    EXPECT_THROW(Json::AppendEscaped(out, text), std::invalid_argument);
}

}  // namespace
