// UTF-8 decoding at input boundaries: every text that enters the program from outside passes through here
// once, so that all text inside the program is valid UTF-8. Also the UTF-16 code unit walk used by escaping.
#include "messages/json/utf8.h"

#include <cstring>

namespace Utf8 {
namespace {

constexpr char32_t Replacement = 0xFFFD;

// Length of the well-formed sequence that starts at p (1 to 4), or 0 when the bytes from p on do not form
// one; then *consumed is the length of the maximal subpart to replace by one U+FFFD (at least 1).
std::size_t SequenceLength(const unsigned char* p, const unsigned char* end, std::size_t* consumed) {
    // The lead byte is read without a test, so p must be below end.
    const unsigned char lead = p[0];
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead < 0x80) return 1;
    // 0x80 to 0xBF can only continue a sequence, and C0 and C1 could only begin overlong forms of
    // ASCII.
    if (lead < 0xC2) {
        *consumed = 1;
        return 0;
    }
    if (lead < 0xE0) {
        length = 2;
    } else if (lead < 0xF0) {
        length = 3;
        // The second byte is narrowed after four lead bytes. E0 and F0 raise the lower bound to
        // shut out overlong forms, ED stops at 0x9F to shut out surrogates, and F4 stops at 0x8F
        // so that nothing exceeds U+10FFFF.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead < 0xF5) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        *consumed = 1;
        return 0;
    }
    std::size_t i = 1;
    for (; i < length; ++i) {
        // A sequence cut off by the end counts as malformed, with i as the number of good bytes.
        // For E2 82 41 the loop stops at i = 2, so two bytes are consumed and 41 is read afresh as
        // a letter.
        if (p + i >= end) break;
        const unsigned char c = p[i];
        if (i == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) break;
    }
    if (i == length) return length;
    *consumed = i;
    return 0;
}

// Only for a length that SequenceLength returned, since nothing is checked again. C3 A9 gives 0x03
// << 6 = 0xC0, joined with 0x29 to U+00E9.
char32_t DecodeValid(const unsigned char* p, std::size_t length) {
    switch (length) {
        case 1:
            return p[0];
        case 2:
            return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
        case 3:
            return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        default:
            return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
                   (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    }
}

// Offset of the first byte that is not plain ASCII, or size.
std::size_t AsciiPrefix(std::string_view bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        // Tells only that one of the eight bytes is above 0x7F; the byte loop below then finds
        // which.
        if (word & 0x8080808080808080ULL) break;
    }
    while (i < n && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
    return i;
}

}  // namespace

std::string Sanitize(std::string_view bytes) {
    std::size_t i = AsciiPrefix(bytes);
    if (i == bytes.size()) return std::string(bytes);
    std::string out;
    // Only a first estimate: a single bad byte grows into the three bytes of U+FFFD, and the
    // string extends itself when needed.
    out.reserve(bytes.size() + 8);
    out.append(bytes.data(), i);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    p += i;
    while (p < end) {
        std::size_t consumed = 0;
        const std::size_t length = SequenceLength(p, end, &consumed);
        if (length) {
            out.append(reinterpret_cast<const char*>(p), length);
            p += length;
        } else {
            Append(out, Replacement);
            // consumed is at least 1 whenever the length is 0, so the loop always moves on.
            p += consumed;
        }
    }
    return out;
}

// Stops at the first malformed sequence and builds nothing. Empty input is valid.
bool IsValid(std::string_view bytes) {
    std::size_t i = AsciiPrefix(bytes);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + i;
    const auto* end = reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size();
    while (p < end) {
        std::size_t consumed = 0;
        const std::size_t length = SequenceLength(p, end, &consumed);
        if (!length) return false;
        p += length;
    }
    return true;
}

namespace {

char32_t ReadUnit(const unsigned char* p, std::size_t width, bool bigEndian) {
    char32_t value = 0;
    for (std::size_t k = 0; k < width; ++k) {
        // Takes the most significant byte first in either order: FF FE read as little-endian gives
        // 0xFEFF.
        const char32_t byte = p[bigEndian ? k : width - 1 - k];
        value = (value << 8) | byte;
    }
    return value;
}

}  // namespace

std::string FromUtf16(std::string_view bytes, bool bigEndian) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    // Rounds down, so the loop reads whole units only; an odd last byte becomes one U+FFFD after
    // it.
    const std::size_t units = bytes.size() / 2;
    std::string out;
    out.reserve(bytes.size());
    std::size_t k = 0;
    // A byte order mark is dropped only as the first unit; later ones are kept as characters.
    if (units > 0 && ReadUnit(p, 2, bigEndian) == 0xFEFF) k = 1;
    for (; k < units; ++k) {
        const char32_t unit = ReadUnit(p + 2 * k, 2, bigEndian);
        if (unit >= 0xD800 && unit <= 0xDBFF && k + 1 < units) {
            const char32_t next = ReadUnit(p + 2 * (k + 1), 2, bigEndian);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                Append(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                // Passes the low half, which the pair has already used.
                ++k;
                continue;
            }
        }
        // Replaces a surrogate without its partner. The unit after it is not consumed and gets its
        // own turn.
        Append(out, (unit >= 0xD800 && unit <= 0xDFFF) ? Replacement : unit);
    }
    if (bytes.size() % 2) Append(out, Replacement);
    return out;
}

std::string FromUtf32(std::string_view bytes, bool bigEndian) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t units = bytes.size() / 4;
    std::string out;
    out.reserve(units);
    std::size_t k = 0;
    if (units > 0 && ReadUnit(p, 4, bigEndian) == 0xFEFF) k = 1;
    for (; k < units; ++k) {
        const char32_t unit = ReadUnit(p + 4 * k, 4, bigEndian);
        // UTF-32 has no pairs, so a surrogate value is as invalid here as one above 0x10FFFF.
        const bool scalar = unit <= 0x10FFFF && !(unit >= 0xD800 && unit <= 0xDFFF);
        Append(out, scalar ? unit : Replacement);
    }
    if (bytes.size() % 4) Append(out, Replacement);
    return out;
}

// Does not check cp: callers must pass a value up to 0x10FFFF that is no surrogate, or the output
// is not valid UTF-8. U+00E9 gives 0xC0 | 3 = C3 and 0x80 | 0x29 = A9.
void Append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(b, 2);
    } else if (cp < 0x10000) {
        const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                           static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(b, 3);
    } else {
        const char b[4] = {
            static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
            static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(b, 4);
    }
}

// Counts without decoding and so relies on valid UTF-8. For U+00E9 followed by U+1F600 it gives 1
// + 2 = 3.
std::size_t Utf16Length(std::string_view utf8) {
    std::size_t units = 0;
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c & 0xC0) != 0x80) ++units;  // one unit per lead byte
        if (c >= 0xF0) ++units;           // four-byte forms need a surrogate pair
    }
    return units;
}

}  // namespace Utf8

// Decoding of one valid sequence is shared with the writer and the reader.
namespace Utf8::detail {
// DecodeValid and SequenceLength have internal linkage, so other source files reach them through
// these two functions.
char32_t Decode(const unsigned char* p, std::size_t length) { return DecodeValid(p, length); }
std::size_t Sequence(const unsigned char* p, const unsigned char* end, std::size_t* consumed) {
    return SequenceLength(p, end, consumed);
}
}  // namespace Utf8::detail
