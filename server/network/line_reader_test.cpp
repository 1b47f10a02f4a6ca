// Tests of LineReader: line ends, byte-order marks, invalid bytes, the cap, chunking and the hand-over.
#include "server/network/line_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Program {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using namespace std::string_literals;

// Feeds literal byte strings to a reader and compares the lines that come out. A table of streams
// runs through ReadAll at several chunk sizes, so each decoding rule is also tried with its bytes
// split between feeds. The remaining tests drive a reader by hand where the moment matters: what
// is available between two feeds, after an overflow, after a move or after rearming. Drain empties
// the queue, so each expectation sees just the lines added since the previous one.
std::vector<std::string> Drain(LineReader& reader) {
    std::vector<std::string> lines;
    while (auto line = reader.NextLine()) lines.push_back(*line);
    return lines;
}

// Feeds the bytes in pieces of `chunk` bytes (0: all at once), then ends the stream.
std::vector<std::string> ReadAll(const std::string& bytes, std::size_t chunk = 0) {
    LineReader reader;
    std::vector<std::string> lines;
    // A step longer than the input makes the loop run once; a step of 0 would never advance.
    if (chunk == 0) chunk = bytes.size() + 1;
    for (std::size_t i = 0; i < bytes.size(); i += chunk) {
        EXPECT_TRUE(reader.Feed(std::string_view(bytes).substr(i, chunk)));
        for (auto& line : Drain(reader)) lines.push_back(line);
    }
    // Needed for cases such as "a\nlast", whose final line has no line end and appears only now.
    reader.Finish();
    for (auto& line : Drain(reader)) lines.push_back(line);
    return lines;
}

struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
};

// Must stay above kCases, which uses it: objects in one source file are initialised from top to
// bottom.
const std::string kReplacement = "\xEF\xBF\xBD";

// Literals holding NUL bytes need the s suffix, or the string would end at the first NUL. Some are
// split in two because a hex escape takes in every hex digit after it: "\xFF" followed directly by
// b would be read as one escape.
const std::vector<Case> kCases = {
    {"line ends LF, CR LF and CR alone", "a\nb\r\nc\rd\n", {"a", "b", "c", "d"}},
    {"two CRs make an empty line", "a\r\rb\n", {"a", "", "b"}},
    {"CR LF CR LF makes no empty line", "a\r\n\r\nb", {"a", "", "b"}},
    {"empty lines are delivered", "\n\nx\n", {"", "", "x"}},
    {"last line without end", "a\nlast", {"a", "last"}},
    {"empty stream gives nothing", "", {}},
    {"nothing after the last line end", "a\n", {"a"}},
    {"UTF-8 mark skipped", "\xEF\xBB\xBF{}\n", {"{}"}},
    {"UTF-8 mark only at the start",
     "a\n\xEF\xBB\xBF"
     "b\n",
     {"a",
      "\xEF\xBB\xBF"
      "b"}},
    {"mark alone", "\xEF\xBB\xBF", {}},
    {"invalid bytes become U+FFFD",
     "a\xFF"
     "b\xC3\n",
     {"a" + kReplacement + "b" + kReplacement}},
    {"multi-byte text kept",
     "gr\xC3\xBC\xC3\x9F"
     "e \xF0\x9F\x98\x80\n",
     {"gr\xC3\xBC\xC3\x9F"
      "e \xF0\x9F\x98\x80"}},
    {"UTF-16 LE",
     "\xFF\xFE"
     "a\0\r\0\n\0b\0"s,
     {"a", "b"}},
    {"UTF-16 BE with a surrogate pair", "\xFE\xFF\0a\xD8\x3D\xDE\x00\0\n"s, {"a\xF0\x9F\x98\x80"}},
    {"UTF-32 LE",
     "\xFF\xFE\0\0"
     "a\0\0\0\n\0\0\0"s,
     {"a"}},
    {"UTF-32 BE", "\0\0\xFE\xFF\0\0\0a\0\0\0\n"s, {"a"}},
    {"UTF-16 unpaired surrogate",
     "\xFF\xFE\x00\xD8"
     "a\0\n\0"s,
     {kReplacement + "a"}},
    {"NUL first byte is no mark", "\0a\n"s, {"\0a"s}},
};

TEST(LineReaderTest, SplitsAndDecodesWhateverTheChunking) {
    for (const auto& c : kCases) {
        // Steps of 1, 2 and 3 bytes cut marks, CR LF pairs, surrogate pairs and UTF-32 units at
        // different places; the lines must match those of a single feed.
        for (std::size_t chunk : {0, 1, 2, 3}) {
            EXPECT_THAT(ReadAll(c.bytes, chunk), ElementsAreArray(c.lines)) << c.name << ", chunk " << chunk;
        }
    }
}

TEST(LineReaderTest, LineEndingInCrIsDeliveredWithoutWaitingForTheNextByte) {
    LineReader reader;
    reader.Feed("first\r");
    // Split ends the line at the CR and merely notes that an LF may follow, so nothing is held
    // back here.
    EXPECT_THAT(Drain(reader), ElementsAre("first"));
    reader.Feed("\nsecond\n");  // the LF completes the CR LF and makes no empty line
    EXPECT_THAT(Drain(reader), ElementsAre("second"));
}

TEST(LineReaderTest, LineOverTheCapFailsTheFeedButEarlierLinesRemain) {
    LineReader reader(8);
    EXPECT_TRUE(reader.Feed("12345678\n"));  // exactly at the cap
    // "ok" is queued before the nine digits fail against the cap of 8, so the same call both adds
    // a line and returns false.
    EXPECT_FALSE(reader.Feed("ok\n123456789"));
    EXPECT_TRUE(reader.Overflowed());
    EXPECT_THAT(Drain(reader), ElementsAre("12345678", "ok"));
    EXPECT_FALSE(reader.Feed("more\n"));
    reader.Finish();
    // Neither the refused feed nor Finish adds a line after the overflow.
    EXPECT_THAT(Drain(reader), ElementsAre());
}

TEST(LineReaderTest, CapCountsAcrossFeeds) {
    LineReader reader(4);
    EXPECT_TRUE(reader.Feed("12"));
    EXPECT_TRUE(reader.Feed("34"));
    // The four bytes kept in partial_ plus this one make 5, over the cap of 4, although no single
    // feed was too long.
    EXPECT_FALSE(reader.Feed("5"));
}

TEST(LineReaderTest, HandedOverReaderKeepsPipelinedBytesAndState) {
    LineReader handshake;
    handshake.Feed(
        "\xFF\xFE"
        "c\0\n\0d\0"s);  // UTF-16 LE, a second line begun
    auto first = handshake.NextLine();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "c");
    // The move carries over the UTF-16 LE encoding and the unfinished "d". A fresh reader would
    // lose that "d" and treat the following bytes as UTF-8.
    LineReader client = std::move(handshake);
    client.RearmByteOrderMark();  // ignored: bytes are buffered
    client.Feed("\n\0"s);
    EXPECT_THAT(Drain(client), ElementsAre("d"));
}

TEST(LineReaderTest, RearmedReaderSkipsAMarkAtTheStartOfWhatFollows) {
    LineReader reader;
    reader.Feed("hello\r");
    EXPECT_THAT(Drain(reader), ElementsAre("hello"));
    // Allowed because the line has been taken and no bytes are held. In the next feed Decode
    // removes the LF first; otherwise the mark would not be at the front and would stay in the
    // text of "next".
    reader.RearmByteOrderMark();
    reader.Feed(
        "\n\xEF\xBB\xBF"
        "next\n");  // the LF still belongs to the CR before it
    EXPECT_THAT(Drain(reader), ElementsAre("next"));
}

TEST(LineReaderTest, BlankLines) {
    EXPECT_TRUE(IsBlankLine(""));
    EXPECT_TRUE(IsBlankLine(" \t\v\f"));
    // Covers two- and three-byte forms: E3 80 80 decodes to 0x3000 and E2 80 A8 to 0x2028.
    EXPECT_TRUE(IsBlankLine("\xC2\xA0\xE3\x80\x80\xE2\x80\xA8"));  // NBSP, ideographic space, line separator
    EXPECT_FALSE(IsBlankLine(" x "));
    // This decodes to 0x200B, one past the end of the accepted range 0x2000 to 0x200A.
    EXPECT_FALSE(IsBlankLine("\xE2\x80\x8B"));  // zero width space is no white space
    EXPECT_FALSE(IsBlankLine("\xEF\xBB\xBF"));  // nor is a stray byte-order mark
}

}  // namespace
}  // namespace Program
