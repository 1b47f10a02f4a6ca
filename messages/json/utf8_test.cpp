// Tests of the input-boundary UTF-8 decoding.
#include "messages/json/utf8.h"

#include <gtest/gtest.h>

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8Test, SanitizeReplacesEachMaximalInvalidSubpart) {
    struct Case {
        std::string bytes, sanitized;
    } cases[] = {
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"a\x80"
         "b",
         "a" + R + "b"},
        {"\xC0\xAF", R + R},                  // overlong lead bytes are invalid on their own
        {"\xE0\x80\x80", R + R + R},          // overlong three-byte form
        {"\xED\xA0\x80", R + R + R},          // an encoded surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\xE2\x82"
         "x",
         R + "x"},  // truncated sequence: one replacement for the prefix
        {"\xF0\x9F\x98", R},
        {"\xFF\xFE", R + R},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utf8::Sanitize(c.bytes), c.sanitized);
        EXPECT_EQ(Utf8::IsValid(c.bytes), c.bytes == c.sanitized);
    }
}

TEST(Utf8Test, Utf16AndUtf32DecodeWithReplacement) {
    // Byte-order mark, "a", U+1F600 as a pair, an unpaired high surrogate, "b", then half a unit.
    const std::string le(
        "\xFF\xFE"
        "a\0"
        "\x3D\xD8\x00\xDE"
        "\x3D\xD8"
        "b\0"
        "x",
        13);
    EXPECT_EQ(Utf8::FromUtf16(le, false), "a\xF0\x9F\x98\x80" + R + "b" + R);
    const std::string be("\0a\xD8\x3D", 4);
    EXPECT_EQ(Utf8::FromUtf16(be, true), "a" + R);
    const std::string le32(
        "a\0\0\0"
        "\x00\xF6\x01\x00"
        "\x00\xD8\x00\x00"
        "\x00\x00\x11\x00",
        16);
    EXPECT_EQ(Utf8::FromUtf32(le32, false), "a\xF0\x9F\x98\x80" + R + R);
}

TEST(Utf8Test, Utf16LengthCountsSurrogatePairsAsTwo) {
    EXPECT_EQ(Utf8::Utf16Length("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 5u);
}

}  // namespace
