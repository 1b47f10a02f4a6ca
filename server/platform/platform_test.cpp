// The platform layer: console line input, culture-dependent and invariant case rules, code-page conversion
// and dynamic loading.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "server/platform/code_page.h"
#include "server/platform/console.h"
#include "server/platform/dynamic_library.h"
#include "server/platform/system.h"

namespace {

// Runs the test body under a UTF-8 locale and restores the previous one.
class Utf8Locale {
public:
    // Called with nullptr, setlocale only reports the current locale. Its string can be
    // overwritten by the next call, so it is copied into the member before the body switches the
    // locale.
    Utf8Locale() : previous_(std::setlocale(LC_ALL, nullptr)) { std::setlocale(LC_ALL, "C.UTF-8"); }
    ~Utf8Locale() { std::setlocale(LC_ALL, previous_.c_str()); }

private:
    std::string previous_;
};

TEST(ConsoleReadLine, StripsLineEndsAndSanitizesBytes) {
    const std::string input = "first\r\nsecond\n\nbad \xff\xfe end\nwith\rcr\nlast";
    // fmemopen takes a non-const buffer, but mode "r" only reads from it. The size leaves out the
    // terminating zero, so the stream ends right after "last".
    std::FILE* in = ::fmemopen(const_cast<char*>(input.data()), input.size(), "r");
    ASSERT_NE(in, nullptr);
    // An empty line is a line of its own, each invalid byte gives its own U+FFFD, a CR that no LF
    // follows stays in the text, and a last line without a line end still counts.
    const char* expected[] = {"first", "second", "", "bad \xEF\xBF\xBD\xEF\xBF\xBD end", "with\rcr", "last"};
    for (const char* line : expected)
        EXPECT_EQ(Platform::Console::ReadLine(in), std::optional<std::string>(line));
    EXPECT_EQ(Platform::Console::ReadLine(in), std::nullopt);
    std::fclose(in);
}

TEST(Culture, ToLowerCultureLowersEveryCodePoint) {
    Utf8Locale locale;
    EXPECT_EQ(Platform::ToLowerCulture("HELP"), "help");
    // Each code point is mapped without its neighbours, so a capital sigma at the end of a word
    // becomes U+03C3, not the final form U+03C2.
    EXPECT_EQ(Platform::ToLowerCulture("\xC3\x84RGER \xCE\xA3"), "\xC3\xA4rger \xCF\x83");  // ÄRGER Σ
    EXPECT_EQ(Platform::ToLowerCulture("mkRoom 1\xE2\x82\xAC"), "mkroom 1\xE2\x82\xAC");    // € unchanged
    EXPECT_EQ(Platform::ToLowerCulture(""), "");
}

TEST(Culture, EqualsIgnoreCaseInvariant) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // Spaces count, a mere prefix is not equal, and folding removes case but not accents.
    const Case cases[] = {
        {"y", "Y", true},         {"n", "N", true}, {"y", "y", true}, {" y", "y", false},
        {"y", "yes", false},      {"", "", true},   {"", "y", false}, {"\xC3\x84", "\xC3\xA4", true},  // Ä ä
        {"n", "\xC3\xB1", false},                                                                      // n ñ
    };
    for (const Case& c : cases)
        EXPECT_EQ(Platform::EqualsIgnoreCaseInvariant(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(System, ExecutableDirectoryHoldsTheRunningBinary) {
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(Platform::ExecutableDirectory(), self.parent_path());
    EXPECT_TRUE(std::filesystem::exists(Platform::ExecutableDirectory() / self.filename()));
}

TEST(CodePage, ToCodePageBestFitOrQuestionMark) {
    struct Case {
        const char* codeset;
        std::string utf8;
        std::string expected;
    };
    // The literal is split because a hex escape would otherwise take in the "b" after it. A
    // character that cannot be converted gives one question mark however many bytes it has: the
    // four-byte emoji becomes a single "?". An unknown codeset still keeps the ASCII part.
    const Case cases[] = {
        {"ISO-8859-1", "plain ascii", "plain ascii"},
        {"ISO-8859-1", "caf\xC3\xA9", "caf\xE9"},
        {"ISO-8859-1",
         "a\xE4\xB8\xAD"
         "b",
         "a?b"},                                        // 中 has no form in Latin-1
        {"ANSI_X3.4-1968", "\xF0\x9F\x98\x80!", "?!"},  // an emoji outside the BMP
        {"UTF-8", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"NO-SUCH-CODESET", "caf\xC3\xA9", "caf?"},
    };
    for (const Case& c : cases) EXPECT_EQ(Platform::ToCodePage(c.utf8, c.codeset), c.expected) << c.codeset;
}

TEST(CodePage, FromCodePageConvertsOrFails) {
    EXPECT_EQ(Platform::FromCodePage("caf\xE9", "ISO-8859-1"), "caf\xC3\xA9");
    EXPECT_EQ(Platform::FromCodePage("", "ISO-8859-1"), "");
    EXPECT_EQ(Platform::FromCodePage("caf\xC3\xA9", "UTF-8"), "caf\xC3\xA9");
    EXPECT_THROW(Platform::FromCodePage("ab\x80", "ANSI_X3.4-1968"), std::runtime_error);
    // 0xC3 announces a two-byte sequence, so text that ends there is cut short and must throw
    // instead of losing the byte.
    EXPECT_THROW(Platform::FromCodePage("ab\xC3", "UTF-8"), std::runtime_error);
    EXPECT_THROW(Platform::FromCodePage("\xED\xA0\x80", "UTF-8"), std::runtime_error);  // a surrogate
}

TEST(CodePage, AnsiCodePageFollowsTheLocale) {
    // The codeset is read from the process locale, so the guard must be in place before the calls
    // below.
    Utf8Locale locale;
    EXPECT_EQ(Platform::AnsiCodeset(), "UTF-8");
    EXPECT_EQ(Platform::ToAnsiCodePage("\xE2\x82\xAC"), "\xE2\x82\xAC");
    EXPECT_EQ(Platform::FromAnsiCodePage("\xE2\x82\xAC"), "\xE2\x82\xAC");
}

TEST(DynamicLibrary, OpensLibrariesAndFindsSymbols) {
    // A name without a slash goes through the loader's search path, not the current directory.
    Platform::DynamicLibrary libc = Platform::DynamicLibrary::Open("libc.so.6");
    auto strlenFunction = reinterpret_cast<std::size_t (*)(const char*)>(libc.Symbol("strlen"));
    EXPECT_EQ(strlenFunction("four"), 4u);
    // The library itself loads, so this reaches the failure in Symbol; the next line covers the
    // one in Open.
    EXPECT_THROW(libc.Symbol("PluginProcess"), std::runtime_error);
    EXPECT_THROW(Platform::DynamicLibrary::Open("/nonexistent/library.so"), std::runtime_error);
}

}  // namespace
