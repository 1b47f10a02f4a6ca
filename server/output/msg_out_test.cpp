// MsgOut: the colour of each level, the reset to white after every line, and plain output off a terminal.
#include "server/output/msg_out.h"

#include <gtest/gtest.h>

#include <string>

#include "server/platform/console.h"

namespace {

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

}  // namespace
