// MsgOut: the colour of each level, the reset to white after every line, plain output off a terminal, and the
// escaping of control characters in outside text.
#include "server/output/msg_out.h"

#include <gtest/gtest.h>

#include <string>

#include "server/platform/console.h"

namespace {

using namespace std::string_literals;
using Program::EscapeControls;
using Program::MsgLevel;
using Program::MsgOut;

class MsgOutTest : public ::testing::Test {
protected:
    void SetUp() override {
        Platform::Console::SetOutputForTests([this](std::string_view text) { output_ += text; });
    }
    void TearDown() override {
        Platform::Console::SetOutputForTests(nullptr);
        Platform::Console::SetTerminalForTests(std::nullopt);
    }
    std::string output_;
};

TEST_F(MsgOutTest, EachLevelHasItsColourAndEveryLineResetsToWhite) {
    Platform::Console::SetTerminalForTests(true);
    struct Case {
        MsgLevel level;
        const char* expected;
    };
    const Case cases[] = {
        {MsgLevel::Success, "\x1b[92mok\n\x1b[39m"}, {MsgLevel::Info, "ok\n\x1b[39m"},
        {MsgLevel::Warning, "\x1b[93mok\n\x1b[39m"}, {MsgLevel::Error, "\x1b[91mok\n\x1b[39m"},
        {static_cast<MsgLevel>(7), "ok\n\x1b[39m"},  {static_cast<MsgLevel>(-1), "ok\n\x1b[39m"},
    };
    for (const Case& c : cases) {
        output_.clear();
        MsgOut("ok", c.level);
        EXPECT_EQ(output_, c.expected) << "level " << static_cast<int>(c.level);
    }
    output_.clear();
    MsgOut("plain");
    EXPECT_EQ(output_, "plain\n\x1b[39m");
}

TEST_F(MsgOutTest, RedirectedOutputCarriesNoEscapeSequences) {
    Platform::Console::SetTerminalForTests(false);
    MsgOut("red", MsgLevel::Error);
    MsgOut("green", MsgLevel::Success);
    MsgOut("two\r\nlines");
    Program::ConsoleWrite("Description: ");
    Platform::Console::SetTitle("Corvel Server");
    EXPECT_EQ(output_, "red\ngreen\ntwo\r\nlines\nDescription: ");
}

TEST(EscapeControls, ControlCharactersAndStrayBytesBecomeVisibleAndAllElseIsKept) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"", ""},
        {"Ann O'Neil ~ {x} [y] \\x1B", "Ann O'Neil ~ {x} [y] \\x1B"},  // a typed backslash stays as it is
        {"\x1B]0;title\x07\x1B[2J"s, R"(\x1B]0;title\x07\x1B[2J)"},
        {"a\r\nb\tc\0d"s, R"(a\x0D\x0Ab\x09c\x00d)"},
        {"\x01\x1F\x7F"s, R"(\x01\x1F\x7F)"},
        // C1 controls as code points (U+0080, U+009B, U+009F); the no-break space U+00A0 is text
        {"\xC2\x80\xC2\x9B"
         "1m\xC2\x9F\xC2\xA0",
         "\\x80\\x9B1m\\x9F\xC2\xA0"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD",
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD"},
        // bytes outside valid UTF-8 (a raw 8-bit CSI among them) are shown byte by byte
        {"\x9B"
         "2J\xFF\xC0\xAF",
         R"(\x9B2J\xFF\xC0\xAF)"},
        {"end\xE2\x82", R"(end\xE2\x82)"},
    };
    for (const Case& c : cases) EXPECT_EQ(EscapeControls(c.text), c.shown) << c.shown;
}

}  // namespace
