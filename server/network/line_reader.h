// LineReader: turns the bytes of a client's TCP stream into lines of valid UTF-8, with byte-order mark
// detection, LF / CR LF / CR line ends and a cap on the length of a line. No sockets: it is fed bytes.
// Not thread-safe: one reader belongs to one connection and is used by one task at a time.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace Program {

// Not thread-safe; one reader belongs to one connection at a time. Movable, so the handshake can hand its
// reader (with the bytes it already took in) to the client's receive task.
class LineReader {
public:
    static constexpr std::size_t DefaultMaxLineBytes = 64 * 1024;

    explicit LineReader(std::size_t maxLineBytes = DefaultMaxLineBytes);

    // Takes the next bytes of the stream. Returns false once a line has grown past the cap; the lines that
    // were complete before it can still be taken, and nothing after it is delivered.
    bool Feed(std::string_view bytes);
    // The end of the stream: text after the last line end (if any) becomes the last line.
    void Finish();
    // The oldest complete line not yet taken, without its line end.
    std::optional<std::string> NextLine();

    // A new reader of the same stream would skip a byte-order mark at the start of what it reads: when
    // nothing is buffered, lets the next bytes be tested for one again (the current encoding is kept when
    // there is none).
    void RearmByteOrderMark();

    bool Overflowed() const noexcept { return overflowed_; }
    // True when bytes of an unfinished line or undecoded bytes are held.
    bool HasBufferedBytes() const noexcept;

private:
    enum class Encoding { Utf8, Utf16Le, Utf16Be, Utf32Le, Utf32Be };

    void Decode(bool atEnd);
    void Split(std::string_view text);
    void EndLine();

    std::size_t maxLineBytes_;
    Encoding encoding_ = Encoding::Utf8;
    bool detectingMark_ = true;
    std::string raw_;      // bytes not yet decoded (mark detection, incomplete UTF-16/32 units)
    std::string partial_;  // the line being read (UTF-8 bytes, sanitised when the line ends)
    bool dropLf_ = false;  // the last line ended at a CR: an LF right after it belongs to that line end
    bool overflowed_ = false;
    std::deque<std::string> lines_;
};

// True for an empty text or one of white space only (the Unicode White_Space characters).
bool IsBlankLine(std::string_view utf8);

}  // namespace Program
