// Tests of PluginHandler with the small libraries of tests/plugins: loading and its console lines, the
// calling interface (absent texts, low result pointers, the zero byte) and the chain order.
#include "server/plugins/plugin_handler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "server/platform/console.h"
#include "server/platform/system.h"

namespace {

namespace fs = std::filesystem;

// Loaded by absolute name, so that most tests leave the folder beside the test executable alone.
std::string TestPlugin(const std::string& name) { return std::string(CORVEL_TEST_PLUGIN_DIR) + "/" + name; }

std::optional<std::string> RunChain(std::optional<std::string> text) {
    PluginHandler::ProcessIncomingMessage(text);
    return text;
}

class PluginHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The codeset of the "C" locale is ASCII, whatever the host's setting.
        previousLocale_ = std::setlocale(LC_ALL, nullptr);
        std::setlocale(LC_ALL, "C");
        PluginHandler::ResetForTests();
        Platform::Console::SetOutputForTests([this](std::string_view text) { console_ += text; });
    }
    void TearDown() override {
        Platform::Console::SetOutputForTests(nullptr);
        PluginHandler::ResetForTests();
        std::setlocale(LC_ALL, previousLocale_.c_str());
    }

    void Load(const std::vector<std::string>& names) {
        for (const std::string& name : names) PluginHandler::LoadPlugin(TestPlugin(name));
    }

    std::string previousLocale_;
    std::string console_;
};

TEST_F(PluginHandlerTest, OnePluginCallTurnsItsResultIntoTheNewText) {
    const struct {
        const char* plugin;
        std::optional<std::string> text;
        std::optional<std::string> expected;
    } cases[] = {
        {"echo", "Hello, world; 'quoted' \"too\"", "Hello, world; 'quoted' \"too\""},
        {"echo", "", ""},
        {"echo", std::string("ab\0cd", 5), "ab"},  // the plug-in sees only the part before U+0000
        {"upper", "abc xyz!", "ABC XYZ!"},
        {"upper", std::nullopt, std::nullopt},
        {"exclaim", "hi", "hi!"},
        {"exclaim", std::string(300, 'x'), std::string(300, 'x') + "!"},
        {"prefix", std::nullopt, "a:(null)"},  // an absent text is a null pointer
        {"null_result", "x", std::nullopt},
        {"low_pointer", "x", std::nullopt},  // 65535 is still no text
        {"empty_result", "x", ""},           // a lone zero byte is the empty text
    };
    for (const auto& c : cases) {
        PluginHandler::ResetForTests();
        Load({c.plugin});
        EXPECT_EQ(RunChain(c.text), c.expected) << c.plugin;
    }

    // Characters outside the codeset change even through a plug-in that returns its argument.
    PluginHandler::ResetForTests();
    Load({"echo"});
    const std::string result = RunChain("h\xC3\xA9llo").value();
    EXPECT_NE(result, "h\xC3\xA9llo");
    EXPECT_TRUE(result.starts_with("h") && result.ends_with("llo")) << result;
}

TEST_F(PluginHandlerTest, EachPluginReceivesThePreviousResult) {
    const struct {
        std::vector<std::string> chain;
        std::optional<std::string> expected;
    } cases[] = {
        {{}, "hi"},
        {{"prefix", "upper"}, "A:HI"},
        {{"upper", "prefix"}, "a:HI"},
        {{"null_result", "prefix"}, "a:(null)"},
        {{"prefix", "null_result"}, std::nullopt},
        {{"empty_result", "prefix"}, "a:"},
    };
    for (const auto& c : cases) {
        PluginHandler::ResetForTests();
        Load(c.chain);
        EXPECT_EQ(PluginHandler::HasPlugins(), !c.chain.empty());
        EXPECT_EQ(RunChain("hi"), c.expected) << ::testing::PrintToString(c.chain);
    }
}

TEST_F(PluginHandlerTest, AResultThatCannotBeConvertedFailsTheChain) {
    Load({"bad_bytes", "echo"});
    EXPECT_THROW(RunChain("hi"), std::runtime_error);
}

TEST_F(PluginHandlerTest, MissingFilesAreReportedAndBrokenLibrariesFailTheLoad) {
    const fs::path folder = fs::temp_directory_path() / ("corvel_plugins_" + std::to_string(::getpid()));
    fs::create_directories(folder / "folder.so");
    std::ofstream(folder / "garbage.so") << "not a library";

    PluginHandler::LoadPlugin((folder / "missing").string());
    PluginHandler::LoadPlugin((folder / "folder").string());  // a directory is no file
    PluginHandler::LoadPlugin(std::nullopt);                  // a null entry of "plugins"
    EXPECT_EQ(console_, "Plugin not found: " + (folder / "missing").string() +
                            "\nPlugin not found: " + (folder / "folder").string() + "\nPlugin not found: \n");

    EXPECT_THROW(PluginHandler::LoadPlugin((folder / "garbage").string()), std::runtime_error);
    EXPECT_THROW(PluginHandler::LoadPlugin(TestPlugin("no_export")), std::runtime_error);
    EXPECT_FALSE(PluginHandler::HasPlugins());
    EXPECT_EQ(console_.find("Loaded plugin"), std::string::npos);
    fs::remove_all(folder);
}

// Start-up makes the folder first, then loads the names of "config.json". Relative names are looked up in the
// folder beside the executable.
TEST_F(PluginHandlerTest, InitializeMakesTheFolderAndLoadsTheListInOrderOnce) {
    const fs::path folder = PluginHandler::PluginDirectory();
    EXPECT_EQ(folder, Platform::ExecutableDirectory() / "ServerPlugins");
    const bool existed = fs::exists(folder);
    const std::string local = "corvel_test_prefix_" + std::to_string(::getpid());
    struct Cleanup {
        fs::path file, folder;
        bool removeFolder;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove(file, ignored);
            if (removeFolder) fs::remove(folder, ignored);
        }
    } cleanup{folder / (local + ".so"), folder, !existed};

    PluginHandler::CreateFolder();
    ASSERT_TRUE(fs::is_directory(folder));
    EXPECT_FALSE(PluginHandler::HasPlugins());
    fs::copy_file(TestPlugin("prefix.so"), folder / (local + ".so"));

    PluginHandler::Initialize({local, TestPlugin("upper"), local, std::string("absent")});
    EXPECT_EQ(console_, "Loaded plugin: " + local + "\nLoaded plugin: " + TestPlugin("upper") +
                            "\nLoaded plugin: " + local + "\nPlugin not found: absent\n");
    // The repeated name keeps its first place and runs once.
    EXPECT_EQ(RunChain("hi"), "A:HI");
}

TEST_F(PluginHandlerTest, CallsFromManyThreadsAtOnceKeepTheirOwnTexts) {
    Load({"upper", "prefix", "exclaim"});
    std::vector<int> failures(8, 0);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([t, &failures] {
                for (int i = 0; i < 200; ++i) {
                    const std::string text = "thread " + std::to_string(t) + " call " + std::to_string(i);
                    std::string expected = "a:" + text + "!";
                    for (std::size_t k = 2; k < expected.size(); ++k) {
                        expected[k] = static_cast<char>(std::toupper(expected[k]));
                    }
                    if (RunChain(text) != expected) ++failures[t];
                }
            });
        }
    }
    EXPECT_EQ(failures, std::vector<int>(8, 0));
}

}  // namespace
