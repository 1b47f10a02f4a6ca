// Tests of the indented rewrite text: layout, escaping and what is kept from the parsed document.
#include "messages/json/indented_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace Json {
namespace {

// The source stands on one line, so each break and blank in the expected text comes from the
// writer. The numbers 1.50 and -0e+7 would change their spelling if they passed through a
// floating-point type.
TEST(IndentedWriter, LaysOutNestedDocumentByteForByte) {
    const Value document = Parse(
        R"({"name":"Srv","admins":["a1","a2"],"port":3000,"whitelist":[],"extra":{},"public":true,)"
        R"("off":false,"none":null,"rooms":[{"name":"Lobby","description":null}],"deep":[[1.50,-0e+7]]})");
    const std::string expected =
        "{\r\n"
        "  \"name\": \"Srv\",\r\n"
        "  \"admins\": [\r\n"
        "    \"a1\",\r\n"
        "    \"a2\"\r\n"
        "  ],\r\n"
        "  \"port\": 3000,\r\n"
        "  \"whitelist\": [],\r\n"
        "  \"extra\": {},\r\n"
        "  \"public\": true,\r\n"
        "  \"off\": false,\r\n"
        "  \"none\": null,\r\n"
        "  \"rooms\": [\r\n"
        "    {\r\n"
        "      \"name\": \"Lobby\",\r\n"
        "      \"description\": null\r\n"
        "    }\r\n"
        "  ],\r\n"
        "  \"deep\": [\r\n"
        "    [\r\n"
        "      1.50,\r\n"
        "      -0e+7\r\n"
        "    ]\r\n"
        "  ]\r\n"
        "}";
    EXPECT_EQ(ToIndentedJson(document), expected);
}

TEST(IndentedWriter, EscapesAgainAndKeepsRepeatedKeys) {
    // The old text held the letters plainly; the rewrite uses the writer's escapes, also in keys.
    const Value document =
        Parse("{\"k\":\"it's caf\xC3\xA9 \xF0\x9F\x98\x80\",\"k\":\"<\\n>\",\"\xC3\xA9\":1}");
    // U+1F600 lies above 0xFFFF, so it takes two escapes: 0x1F600 - 0x10000 is 0xF600, whose upper
    // ten bits 0x3D give D83D and whose lower ten 0x200 give DE00.
    EXPECT_EQ(ToIndentedJson(document),
              "{\r\n"
              "  \"k\": \"it\\u0027s caf\\u00E9 \\uD83D\\uDE00\",\r\n"
              "  \"k\": \"\\u003C\\n\\u003E\",\r\n"
              "  \"\\u00E9\": 1\r\n"
              "}");
    // Reading the rewrite back must give an equal tree, so the escapes change how the text is
    // spelled but not what it says.
    EXPECT_EQ(Parse(ToIndentedJson(document)), document);
}

TEST(IndentedWriter, WritesScalarsAndEmptyContainersAlone) {
    EXPECT_EQ(ToIndentedJson(Parse("[]")), "[]");
    EXPECT_EQ(ToIndentedJson(Parse("{}")), "{}");
    EXPECT_EQ(ToIndentedJson(Parse("\"x\"")), "\"x\"");
    // The outer array holds an element and so breaks its lines, while the empty object inside
    // stays closed on its own line.
    EXPECT_EQ(ToIndentedJson(Parse("[{}]")), "[\r\n  {}\r\n]");
}

}  // namespace
}  // namespace Json
