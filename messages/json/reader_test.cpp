// Tests of the strict reader's accept/reject set and of the document tree built from it.
#include "messages/json/reader.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "messages/json/value.h"

namespace {

// Nested(2) gives "[[]]", so the argument equals the depth that the reader counts.
std::string Nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The last entries sit on the edges: 0x7F is no control character to JSON, and 64 levels are
// exactly the limit.
TEST(ReaderTest, AcceptsStrictJson) {
    const std::string accepted[] = {
        "null",
        " \t\r\n{} \n",
        "[1,-0,0.5,1e3,-2.5E-7,1E+2]",
        R"({"a":[true,false,null,"x"]})",
        R"("\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00")",
        "\"caf\xC3\xA9\"",
        "\"\x7F\"",
        Nested(64),
    };
    for (const std::string& text : accepted) EXPECT_NO_THROW(Json::Parse(text)) << text;
}

// One leading byte order mark is accepted by Parse, as a later test shows, but a second is not.
// The bytes ED A0 80 would spell the surrogate U+D800, which UTF-8 excludes.
TEST(ReaderTest, RejectsEverythingElse) {
    const std::string rejected[] = {
        "",
        "   ",
        "{",
        "[1,]",
        R"({"a":1,})",
        "[,1]",
        "{,}",
        R"({"a" 1})",
        R"({a:1})",
        "'x'",
        "// c\n{}",
        "/* c */{}",
        "{} {}",
        "{}x",
        "nul",
        "True",
        "NULL",
        "tru",
        "01",
        "1.",
        ".5",
        "+1",
        "1e",
        "-",
        "0x10",
        "NaN",
        "Infinity",
        R"("\x")",
        R"("\u12")",
        R"("\uD800")",
        R"("\uDC00")",
        R"("\uD800\u0041")",
        R"("\uD800x")",
        "\"a\tb\"",
        "\"a\nb\"",
        "\"open",
        "\"\xFF\"",
        "\"\xC3\"",
        "\"\xED\xA0\x80\"",
        "\xEF\xBB\xBF\xEF\xBB\xBF{}",
        Nested(65),
        "[1]]",
    };
    for (const std::string& text : rejected) EXPECT_THROW(Json::Parse(text), Json::JsonError) << text;
}

TEST(ReaderTest, ErrorCarriesThePositionOfTheFault) {
    try {
        Json::Parse(R"({"a":1,"b":tru})");
        // Reached only if Parse does not throw, which must fail the test too.
        FAIL();
    } catch (const Json::JsonError& error) {
        // The t of "tru" is byte 11, counting from 0: the first member with its brace and comma
        // takes bytes 0 to 6, and "b" with its colon 7 to 10.
        EXPECT_EQ(error.Position(), 11u);
        EXPECT_NE(std::string(error.what()).find("11"), std::string::npos);
    }
}

TEST(ReaderTest, SkipChecksWhatItSkips) {
    auto skipped = [](const std::string& text) {
        // The reader keeps pointers into text, which outlives it here.
        Json::Reader reader(text);
        reader.Skip();
        reader.Finish();
    };
    EXPECT_NO_THROW(skipped(R"({"a":[{"b":"\u00e9"}],"c":{}})"));
    EXPECT_THROW(skipped(R"({"a":[1,]})"), Json::JsonError);
    EXPECT_THROW(skipped(R"({"a":"\uDC00"})"), Json::JsonError);
    // The byte C3 announces a second byte from 0x80 to 0xBF, and the parenthesis is not one.
    EXPECT_THROW(skipped("[\"\xC3(\"]"), Json::JsonError);
    // The added outer array makes 63 levels into 64, the deepest allowed; the next line goes one
    // beyond.
    EXPECT_NO_THROW(skipped("[" + Nested(63) + "]"));
    EXPECT_THROW(skipped("[" + Nested(64) + "]"), Json::JsonError);
}

TEST(ValueTest, KeepsOrderRepeatsAndRawNumbers) {
    const Json::Value doc = Json::Parse("\xEF\xBB\xBF{\"b\":1.50,\"a\":[],\"b\":-0,\"s\":\"\\u00e9\"}");
    ASSERT_TRUE(doc.IsObject());
    ASSERT_EQ(doc.Members().size(), 4u);
    EXPECT_EQ(doc.Members()[0].first, "b");
    EXPECT_EQ(doc.Members()[0].second.RawNumber(), "1.50");
    EXPECT_EQ(doc.Find("b")->RawNumber(), "-0");  // the last of a repeated key
    EXPECT_EQ(doc.Find("s")->AsString(), "\xC3\xA9");
    // Names are matched with regard to case.
    EXPECT_EQ(doc.Find("B"), nullptr);
    EXPECT_EQ(doc.ToCompactJson(), R"({"b":1.50,"a":[],"b":-0,"s":"\u00E9"})");
    EXPECT_EQ(Json::Parse(doc.ToCompactJson()), doc);
    // Numbers are compared by their text, so equal values spelled differently count as different.
    EXPECT_FALSE(Json::Parse("[1.0]") == Json::Parse("[1]"));
    EXPECT_THROW(doc.AsString(), std::logic_error);
}

TEST(ValueTest, AsInt32AcceptsOnlyPlainIntegersInRange) {
    EXPECT_EQ(Json::Parse("3000").AsInt32(), 3000);
    EXPECT_EQ(Json::Parse("-2147483648").AsInt32(), INT32_MIN);
    // The cases are one past each limit, whole values with a fraction or exponent, and twenty
    // digits, which exceed even a signed 64-bit integer.
    for (const char* text : {"2147483648", "-2147483649", "3000.0", "3e3", "12345678901234567890"}) {
        EXPECT_THROW(Json::Parse(text).AsInt32(), std::invalid_argument) << text;
    }
    // A string that looks like a number is still the wrong kind and is not converted.
    EXPECT_THROW(Json::Parse("\"3000\"").AsInt32(), std::logic_error);
    EXPECT_THROW(Json::Value::Number("1."), std::invalid_argument);
}

}  // namespace
