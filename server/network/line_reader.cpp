// LineReader: turns the bytes of a client's TCP stream into lines of valid UTF-8, with byte-order mark
// detection, LF / CR LF / CR line ends and a cap on the length of a line. No sockets: it is fed bytes.
#include "server/network/line_reader.h"

#include <cassert>

#include "messages/json/utf8.h"

namespace Program {

namespace {

// Bytes pass through three buffers: Feed appends them to raw_, Decode turns what can already be
// decoded into UTF-8, and Split collects text in partial_ until EndLine queues it in lines_ for
// NextLine. Decode first settles the encoding from a mark and holds back UTF-16 and UTF-32 units
// cut by the end of a feed; Finish ends that waiting and delivers the unended rest. Once
// overflowed_ is set, no more input is taken in, though queued lines can still be fetched.
bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

using namespace std::string_view_literals;
constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF"sv;
constexpr std::string_view kUtf16BeMark = "\xFE\xFF"sv;
constexpr std::string_view kUtf16LeMark = "\xFF\xFE"sv;
constexpr std::string_view kUtf32BeMark = "\x00\x00\xFE\xFF"sv;
// Without the length that sv supplies, the view would stop at the first NUL and equal the UTF-16
// LE mark.
constexpr std::string_view kUtf32LeMark = "\xFF\xFE\x00\x00"sv;

}  // namespace

LineReader::LineReader(std::size_t maxLineBytes) : maxLineBytes_(maxLineBytes) {}

bool LineReader::Feed(std::string_view bytes) {
    if (overflowed_) return false;
    raw_.append(bytes);
    Decode(false);
    return !overflowed_;
}

void LineReader::Finish() {
    if (overflowed_) return;
    Decode(true);
    // The test keeps "a\n" from yielding an extra empty line. If Decode has just overflowed,
    // partial_ is empty too, so no cut line is delivered.
    if (!partial_.empty()) EndLine();
}

std::optional<std::string> LineReader::NextLine() {
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

void LineReader::RearmByteOrderMark() {
    if (!HasBufferedBytes() && lines_.empty()) detectingMark_ = true;
}

// A CR whose LF may still come does not count: dropLf_ remembers it, so a reader can be rearmed
// right after a CR.
bool LineReader::HasBufferedBytes() const noexcept { return !raw_.empty() || !partial_.empty(); }

void LineReader::Decode(bool atEnd) {
    if (detectingMark_) {
        // An LF that completes a CR line end comes before any new mark.
        if (dropLf_ && !raw_.empty() && raw_[0] == '\n') {
            raw_.erase(0, 1);
            dropLf_ = false;
        }
        std::string_view head = raw_;
        auto couldBecome = [&](std::string_view mark) {
            return head.size() < mark.size() && StartsWith(mark, head);
        };
        // The UTF-32 LE mark begins with the UTF-16 LE one, so it must be tested first. FF FE
        // alone waits for more bytes, unless the stream ends; then it selects UTF-16 LE.
        if (StartsWith(head, kUtf32LeMark)) {
            encoding_ = Encoding::Utf32Le;
            raw_.erase(0, 4);
        } else if (StartsWith(head, kUtf32BeMark)) {
            encoding_ = Encoding::Utf32Be;
            raw_.erase(0, 4);
        } else if (!atEnd && (couldBecome(kUtf32LeMark) || couldBecome(kUtf32BeMark) ||
                              couldBecome(kUtf8Mark) || couldBecome(kUtf16BeMark))) {
            return;  // too few bytes to tell yet
        } else if (StartsWith(head, kUtf8Mark)) {
            encoding_ = Encoding::Utf8;
            raw_.erase(0, 3);
        } else if (StartsWith(head, kUtf16BeMark)) {
            encoding_ = Encoding::Utf16Be;
            raw_.erase(0, 2);
        } else if (StartsWith(head, kUtf16LeMark)) {
            encoding_ = Encoding::Utf16Le;
            raw_.erase(0, 2);
        }
        detectingMark_ = false;
    }

    std::size_t take = raw_.size();
    std::string decoded;
    switch (encoding_) {
        case Encoding::Utf8:
            // Line ends are ASCII and never part of a multi-byte sequence, so lines are split on the raw
            // bytes and sanitised whole.
            Split(raw_);
            raw_.clear();
            return;
        case Encoding::Utf16Le:
        case Encoding::Utf16Be: {
            bool big = encoding_ == Encoding::Utf16Be;
            if (!atEnd) {
                // Of 5 bytes, 4 are decoded now and the fifth stays in raw_ for the next feed.
                take &= ~std::size_t{1};
                if (take >= 2) {
                    // The high byte is first in a big-endian unit and last in a little-endian one:
                    // with take 4, index 2 or 3.
                    unsigned char hi = static_cast<unsigned char>(raw_[take - (big ? 2 : 1)]);
                    if (hi >= 0xD8 && hi <= 0xDB) take -= 2;  // a high surrogate waits for its pair
                }
            }
            decoded = Utf8::FromUtf16(std::string_view(raw_).substr(0, take), big);
            break;
        }
        case Encoding::Utf32Le:
        case Encoding::Utf32Be:
            if (!atEnd) take &= ~std::size_t{3};
            decoded = Utf8::FromUtf32(std::string_view(raw_).substr(0, take), encoding_ == Encoding::Utf32Be);
            break;
    }
    raw_.erase(0, take);
    Split(decoded);
}

void LineReader::Split(std::string_view text) {
    while (!text.empty() && !overflowed_) {
        if (dropLf_) {
            dropLf_ = false;
            if (text[0] == '\n') {
                text.remove_prefix(1);
                continue;
            }
        }
        std::size_t end = text.find_first_of("\r\n");
        std::string_view piece = text.substr(0, end);
        // Checked before appending, so partial_ never exceeds the cap. The line end is not
        // counted: with a cap of 8, eight bytes and an LF pass, but nine bytes fail.
        if (partial_.size() + piece.size() > maxLineBytes_) {
            overflowed_ = true;
            partial_.clear();
            return;
        }
        partial_.append(piece);
        if (end == std::string_view::npos) return;
        dropLf_ = text[end] == '\r';
        EndLine();
        text.remove_prefix(end + 1);
    }
}

void LineReader::EndLine() {
    // Sanitising waits for the whole line so that a character cut between two feeds is not taken
    // for invalid. The cap was checked earlier, so a line with replaced bytes can come out longer
    // than maxLineBytes_.
    lines_.push_back(Utf8::Sanitize(partial_));
    partial_.clear();
}

// Expects valid UTF-8, as NextLine returns it: the lead byte alone sets the length and
// continuation bytes are not verified. C2 A0 gives (2 << 6) | 0x20 = 0xA0, which is white space.
bool IsBlankLine(std::string_view utf8) {
    std::size_t i = 0;
    while (i < utf8.size()) {
        unsigned char b = static_cast<unsigned char>(utf8[i]);
        char32_t cp;
        std::size_t len;
        if (b < 0x80) {
            cp = b;
            len = 1;
        } else if (b < 0xE0) {
            cp = b & 0x1F;
            len = 2;
        } else if (b < 0xF0) {
            cp = b & 0x0F;
            len = 3;
        } else {
            cp = b & 0x07;
            len = 4;
        }
        // A character cut off at the end makes the text not blank, and the loop below never reads
        // past the view.
        if (i + len > utf8.size()) return false;
        for (std::size_t k = 1; k < len; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += len;
        bool white = (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
                     (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
                     cp == 0x205F || cp == 0x3000;
        if (!white) return false;
    }
    return true;
}

}  // namespace Program
