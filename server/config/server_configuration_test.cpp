// The default text of "config.json", and the room layout read from the file.
#include "server/config/server_configuration.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "messages/json/json_error.h"
#include "messages/json/value.h"
#include "server/config/room_layout.h"

namespace {

namespace fs = std::filesystem;
using Program::ServerConfiguration::DefaultConfigText;

// Returns the pieces that end in CR LF, without the line ends: "a\r\nb\r\n" gives "a" and "b".
// Text left after the last CR LF is not returned but fails the expectation at the end, since start
// then stops short of the size.
std::vector<std::string> SplitCrLf(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string_view::npos; start = end + 2)
        lines.emplace_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "text after the last CR LF";
    return lines;
}

// Counts leading blanks only, not tabs; an empty or all-blank line gives npos.
std::size_t Indent(const std::string& line) { return line.find_first_not_of(' '); }

// Pins the text byte for byte where its layout matters. The 33 lines are an empty one, the opening
// brace, 11 members (2 to 12), three rooms of four lines (13 to 24), the closing bracket (25), the
// voice rooms (26 to 31) and the closing brace (32).
TEST(DefaultConfigText, HasTheExactSizeAndLineLayout) {
    EXPECT_EQ(DefaultConfigText.size(), 888u);
    // The unsigned type matters: with a signed char, a byte from 0x80 up would be negative and
    // pass the test.
    for (unsigned char c : DefaultConfigText) ASSERT_LT(c, 0x80) << "non-ASCII character";
    EXPECT_EQ(DefaultConfigText.substr(0, 2), "\r\n");
    EXPECT_EQ(DefaultConfigText.substr(DefaultConfigText.size() - 3), "}\r\n");

    std::vector<std::string> lines = SplitCrLf(DefaultConfigText);
    ASSERT_EQ(lines.size(), 33u);
    std::size_t bareLf = 0;
    // Counts every LF, paired or not. SplitCrLf found 33 pairs, so a total of 33 leaves no LF
    // without its CR.
    for (char c : DefaultConfigText) bareLf += c == '\n';
    EXPECT_EQ(bareLf, 33u) << "every LF belongs to a CR LF";

    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "{");
    EXPECT_EQ(lines.back(), "}");
    for (const std::string& line : lines) {
        // The first line is empty, and back() on an empty string is undefined.
        if (!line.empty()) {
            EXPECT_NE(line.back(), ' ') << "blank at the end of: " << line;
        }
    }

    // Top-level members: 4 blanks, one per line, in the table's order.
    const std::vector<std::string> members = {
        "    \"name\": \"Main Chat Room Server\",",
        "    \"description\": \"This is the main chat room server.\",",
        "    \"admins\": [\"admin1\", \"admin2\", \"admin3\"],",
        "    \"moderators\": [\"mod1\", \"mod2\"],",
        "    \"port\": 3000,",
        "    \"whitelist\": [],",
        "    \"blacklist\": [\"baduser1\", \"baduser2\"],",
        "    \"public\": true,",
        "    \"pluginsenabled\": true,",
        "    \"plugins\": [],",
        "    \"rooms\": [",
    };
    for (std::size_t i = 0; i < members.size(); ++i) EXPECT_EQ(lines[2 + i], members[i]);

    // Chat rooms: braces at 6, members at 8, a comma after every room but the last.
    for (int room = 0; room < 3; ++room) {
        const std::size_t first = 13 + 4 * room;
        EXPECT_EQ(lines[first], "      {");
        EXPECT_EQ(Indent(lines[first + 1]), 8u);
        EXPECT_EQ(lines[first + 1].substr(8, 8), "\"name\": ");
        EXPECT_EQ(lines[first + 1].back(), ',');
        // 23 characters are the 8 blanks, the 13 of the quoted key, the colon and one blank.
        EXPECT_EQ(lines[first + 2].substr(0, 23), "        \"description\": ");
        EXPECT_EQ(lines[first + 2].back(), '"');
        EXPECT_EQ(lines[first + 3], room < 2 ? "      }," : "      }");
    }
    EXPECT_EQ(lines[25], "    ],");
    // The voice room: braces at 8, members at 12, and the array closes the object without a comma.
    EXPECT_EQ(lines[26], "    \"voicerooms\": [");
    EXPECT_EQ(lines[27], "        {");
    EXPECT_EQ(lines[28], "            \"name\": \"General Talk\",");
    EXPECT_EQ(lines[29], "            \"description\": \"This is a voice chat room.\"");
    EXPECT_EQ(lines[30], "        }");
    EXPECT_EQ(lines[31], "    ]");
}

// Reads the same text through the parser, so a change that keeps the layout but breaks the JSON or
// a value fails here. The keys are compared as a sequence, which checks their order too.
TEST(DefaultConfigText, ParsesToTheDefaultSettings) {
    Json::Value root = Json::Parse(DefaultConfigText);
    ASSERT_TRUE(root.IsObject());
    std::vector<std::string> keys;
    for (const auto& member : root.Members()) keys.push_back(member.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "admins", "moderators", "port",
                                              "whitelist", "blacklist", "public", "pluginsenabled", "plugins",
                                              "rooms", "voicerooms"}));
    EXPECT_EQ(root.Find("port")->AsInt32(), 3000);
    const auto& rooms = root.Find("rooms")->Elements();
    ASSERT_EQ(rooms.size(), 3u);
    EXPECT_EQ(rooms[0].Find("name")->AsString(), "General Discussion");
    EXPECT_EQ(rooms[1].Find("description")->AsString(),
              "This is a private chat room for important discussions.");
    EXPECT_EQ(rooms[2].Find("name")->AsString(), "Tech Talk");
    EXPECT_EQ(root.Find("voicerooms")->Elements().size(), 1u);
}

// GetRoomDefinedSchema reads "config.json" of the working directory: each test runs in a folder of its own.
class RoomLayoutTest : public ::testing::Test {
protected:
    // The old working directory is noted before anything changes, so that TearDown can go back to
    // it. mkdtemp replaces the X characters in place, which is why the pattern is a writable
    // string and is read again afterwards.
    void SetUp() override {
        previous_ = fs::current_path();
        std::string pattern = (fs::temp_directory_path() / "corvel-layout-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::current_path(dir_);
    }
    void TearDown() override {
        // The working directory belongs to the whole process: it is put back for the next test,
        // and before the folder it points to is removed.
        fs::current_path(previous_);
        fs::remove_all(dir_);
    }
    void Write(std::string_view text) {
        // Truncates and refills the existing file, so its inode stays the same;
        // EveryChangeOfTheFileIsSeen depends on that. The stream closes on return, so the text is
        // in the file before a test reads it.
        std::ofstream out("config.json", std::ios::binary | std::ios::trunc);
        out << text;
    }
    fs::path previous_, dir_;
};

TEST_F(RoomLayoutTest, ReadsTheDefaultText) {
    Write(DefaultConfigText);
    RoomDefinedSchema layout = Program::ServerConfiguration::GetRoomDefinedSchema();
    EXPECT_EQ(layout.name, "Main Chat Room Server");
    EXPECT_EQ(layout.description, "This is the main chat room server.");
    // The size is asked only when the list is present, and a failure stops the test before the
    // list is dereferenced.
    ASSERT_TRUE(layout.rooms && layout.rooms->size() == 3);
    EXPECT_EQ((*layout.rooms)[1]->name, "Secret Meeting");
    ASSERT_TRUE(layout.voicerooms && layout.voicerooms->size() == 1);
    EXPECT_EQ((*layout.voicerooms)[0]->description, "This is a voice chat room.");
    // The default text has no such key: unlike the four keys tested below, its absence is not an
    // error.
    EXPECT_EQ(layout.udpport, std::nullopt);
}

// Strictly earlier: equal times give false, so the wait below goes on until the clock has really
// moved on. Seconds decide first: {5, 900} is before {6, 100}.
bool Before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Waits until the clock that file times come from has passed the file's change time: a change after that
// gives the file another change time.
void WaitUntilTheChangeIsPast(const char* path) {
    struct stat status {};
    ASSERT_EQ(::stat(path, &status), 0);
    // The limit is measured on the steady clock, so setting the wall clock cannot stretch or cut
    // it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    timespec now{};
    while (::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 && !Before(status.st_ctim, now)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the clock does not pass the file's time";
        std::this_thread::yield();
    }
}

// The layout is parsed again whenever the file changed: a new file renamed over it (as mkroom writes), an
// edit in place that changes its size, and one of the same size whose modification time was put back.
TEST_F(RoomLayoutTest, EveryChangeOfTheFileIsSeen) {
    // The smallest text with all four required keys. The name is inserted without escaping, so it
    // must hold no quote or backslash.
    auto layoutText = [](const std::string& name) {
        return "{\"name\":\"" + name + "\",\"description\":\"d\",\"rooms\":[],\"voicerooms\":[]}";
    };
    using Program::ServerConfiguration::GetRoomDefinedSchema;
    Write(layoutText("one"));
    EXPECT_EQ(GetRoomDefinedSchema().name, "one");

    {
        // The block closes the stream, so the whole text is written before the rename.
        std::ofstream out("config.json.new", std::ios::binary);
        out << layoutText("two");
    }
    // "one" and "two" give files of equal size, but the rename brings in another inode.
    fs::rename("config.json.new", "config.json");
    EXPECT_EQ(GetRoomDefinedSchema().name, "two");

    // Same inode, but three characters longer than the text before.
    Write(layoutText("three!"));
    EXPECT_EQ(GetRoomDefinedSchema().name, "three!");

    // Same inode, same size, the modification time put back: only the change time tells. First right after
    // the last read, perhaps within the same tick of the clock, then once the copy's change time is past.
    for (const char* name : {"four!!", "five!!"}) {
        // Both names have six characters, like "three!", so the size never changes in this loop.
        struct stat before {};
        ASSERT_EQ(::stat("config.json", &before), 0);
        Write(layoutText(name));
        // utimensat can put back the access and modification times, but not the change time, which
        // the call itself moves forward.
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, "config.json", times, 0), 0);
        EXPECT_EQ(GetRoomDefinedSchema().name, name);
        WaitUntilTheChangeIsPast("config.json");
        EXPECT_EQ(GetRoomDefinedSchema().name, name);
    }
}

// A repeated key takes its last value, so "name" ends as null and reads as nullopt. A null list is
// an absent list, while a null inside a list keeps its place as an empty element. Within a room a
// missing description and an unknown key are both accepted.
TEST_F(RoomLayoutTest, ByteOrderMarkNullsAndRepeatedKeys) {
    Write(
        "\xEF\xBB\xBF{\"name\":\"old\",\"name\":null,\"description\":\"d\",\"rooms\":null,"
        "\"voicerooms\":[null,{\"name\":\"V\",\"x\":[1]}]}");
    RoomDefinedSchema layout = Program::ServerConfiguration::GetRoomDefinedSchema();
    EXPECT_EQ(layout.name, std::nullopt);
    EXPECT_EQ(layout.description, "d");
    EXPECT_EQ(layout.rooms, std::nullopt);
    ASSERT_TRUE(layout.voicerooms && layout.voicerooms->size() == 2);
    EXPECT_FALSE((*layout.voicerooms)[0].has_value());
    EXPECT_EQ((*layout.voicerooms)[1]->name, "V");
    EXPECT_EQ((*layout.voicerooms)[1]->description, std::nullopt);
}

// Each text has a single fault and is otherwise complete, so a throw can only come from the fault
// named beside it. Any exception type passes; the test after this one tells the kinds apart.
TEST_F(RoomLayoutTest, EveryLayoutKeyIsRequiredAndTyped) {
    const std::string rest = "\"rooms\":[],\"voicerooms\":[]";
    struct Case {
        std::string text;
        const char* fault;
    };
    const Case cases[] = {
        {"{\"description\":\"d\"," + rest + "}", "missing name"},
        {"{\"name\":\"n\"," + rest + "}", "missing description"},
        {"{\"name\":\"n\",\"description\":\"d\",\"rooms\":[]}", "missing voicerooms"},
        {"{\"name\":\"n\",\"description\":\"d\",\"voicerooms\":[]}", "missing rooms"},
        {"{\"name\":5,\"description\":\"d\"," + rest + "}", "number as name"},
        {"{\"name\":\"n\",\"description\":[]," + rest + "}", "array as description"},
        {"{\"name\":\"n\",\"description\":\"d\",\"rooms\":{},\"voicerooms\":[]}", "object as rooms"},
        {"{\"name\":\"n\",\"description\":\"d\",\"rooms\":[{\"name\":7}],\"voicerooms\":[]}",
         "number room name"},
        {"{\"name\":\"n\",\"description\":\"d\"," + rest + ",}", "trailing comma"},
        {"[]", "array root"},
    };
    for (const Case& c : cases) {
        Write(c.text);
        EXPECT_ANY_THROW(Program::ServerConfiguration::GetRoomDefinedSchema()) << c.fault;
    }
    fs::remove("config.json");
    EXPECT_THROW(Program::ServerConfiguration::GetRoomDefinedSchema(), std::runtime_error);
}

// What kind of error the layout read raised.
std::string ErrorKind() {
    // The order of the handlers counts: std::out_of_range derives from std::logic_error, so after
    // it a missing key would be reported as an invalid operation.
    try {
        Program::ServerConfiguration::GetRoomDefinedSchema();
        return "none";
    } catch (const Json::JsonError&) {
        return "json";
    } catch (const std::out_of_range&) {
        return "key not found";
    } catch (const std::logic_error&) {
        return "invalid operation";
    } catch (...) {
        return "other";
    }
}

TEST_F(RoomLayoutTest, MissingKeysAreKeyNotFoundAndWrongKindsInvalidOperations) {
    Write("{\"description\":\"d\",\"rooms\":[],\"voicerooms\":[]}");
    EXPECT_EQ(ErrorKind(), "key not found");
    Write("{\"name\":true,\"description\":\"d\",\"rooms\":[],\"voicerooms\":[]}");
    EXPECT_EQ(ErrorKind(), "invalid operation");
    // A wrong kind inside a list is a JSON error, unlike the wrong kind of a top-level value just
    // above.
    Write("{\"name\":\"n\",\"description\":\"d\",\"rooms\":[1],\"voicerooms\":[]}");
    EXPECT_EQ(ErrorKind(), "json");
}

}  // namespace
