// Tests of the console's command-line split and of the boolean words of "encryption set".
#include "server/console/command_line.h"

#include <gtest/gtest.h>

namespace Program::CommandParser {
namespace {

// A line with n blanks gives n + 1 words, so the number of arguments equals the number of blanks:
// two blanks alone give an empty command and two empty arguments.
TEST(SplitCommandLine, SplitsAtEveryBlankAndKeepsEmptyWords) {
    struct Case {
        std::string line;
        std::string command;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"", "", {}},
        {"help", "help", {}},
        {"ban alice", "ban", {"alice"}},
        {"ban  alice", "ban", {"", "alice"}},
        {" ban", "", {"ban"}},
        {"setpublic ", "setpublic", {""}},
        {"mkroom a\tb chat", "mkroom", {"a\tb", "chat"}},
        {"  ", "", {"", ""}},
        {"BAN Alice", "BAN", {"Alice"}},
    };
    for (const Case& c : cases) {
        const CommandLine parsed = SplitCommandLine(c.line);
        EXPECT_EQ(parsed.command, c.command) << '"' << c.line << '"';
        EXPECT_EQ(parsed.args, c.args) << '"' << c.line << '"';
    }
}

// The round trip works because empty words are kept: " lead" is split into "" and "lead", and the
// join puts the blank back between them.
TEST(SplitCommandLine, JoiningTheWordsGivesBackTheRestOfTheLine) {
    for (const std::string rest : {"General Discussion", "", " lead", "two  blanks ", "x"}) {
        const CommandLine parsed = SplitCommandLine("rmroom " + rest);
        EXPECT_EQ(JoinWords(parsed.args), rest);
    }
    EXPECT_EQ(JoinWords({"test", "hello", "", "world"}, 1), "hello  world");
    // A start index equal to the number of words is allowed and gives an empty text.
    EXPECT_EQ(JoinWords({"test"}, 1), "");
}

TEST(ParseBooleanWord, AcceptsTrueAndFalseInAnyCaseWithWhiteSpaceAround) {
    using namespace std::string_literals;
    // The s suffix keeps the NUL characters; converted from a plain literal, the string would end
    // at the first one. Only the ends are trimmed, so the blank in "t rue" stays and the word is
    // refused.
    const std::pair<std::string, std::optional<bool>> cases[] = {
        {"true", true},          {"TRUE", true},
        {"tRuE", true},          {"false", false},
        {"False", false},        {"\ttrue\t", true},
        {"\0false\0"s, false},   {"\xC2\xA0true\xE3\x80\x80", true},  // no-break space, ideographic space
        {"", std::nullopt},      {"yes", std::nullopt},
        {"no", std::nullopt},    {"1", std::nullopt},
        {"tru", std::nullopt},   {"truee", std::nullopt},
        {"t rue", std::nullopt}, {"\xC3\xA9true", std::nullopt},
    };
    for (const auto& [word, expected] : cases) EXPECT_EQ(ParseBooleanWord(word), expected) << word;
}

}  // namespace
}  // namespace Program::CommandParser
