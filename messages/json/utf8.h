// UTF-8 decoding at input boundaries: every text that enters the program from outside passes through here
// once, so that all text inside the program is valid UTF-8. Also the UTF-16 code unit walk used by escaping.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Utf8 {

// Bytes -> valid UTF-8. Each maximal invalid subsequence (as the Unicode standard defines it) becomes U+FFFD.
// Overlong forms, surrogates (ED A0..ED BF) and code points above U+10FFFF are invalid.
std::string Sanitize(std::string_view bytes);

// True when the bytes are valid UTF-8 (the same rules as Sanitize).
bool IsValid(std::string_view bytes);

// UTF-16 / UTF-32 input (as a byte-order mark selects it) -> valid UTF-8; unpaired surrogates and
// out-of-range values become U+FFFD, a trailing incomplete unit too. A leading byte-order mark is dropped.
std::string FromUtf16(std::string_view bytes, bool bigEndian);
std::string FromUtf32(std::string_view bytes, bool bigEndian);

// Appends the UTF-8 form of a code point (must be a scalar value).
void Append(std::string& out, char32_t codePoint);

// Number of UTF-16 code units of valid UTF-8 text.
std::size_t Utf16Length(std::string_view utf8);

namespace detail {
// Length (1 to 4) of the well-formed sequence that starts at p, or 0 when there is none; then *consumed is
// the length of the maximal invalid subpart (at least 1). p < end.
std::size_t Sequence(const unsigned char* p, const unsigned char* end, std::size_t* consumed);
// The code point of a well-formed sequence of the given length.
char32_t Decode(const unsigned char* p, std::size_t length);
}  // namespace detail

}  // namespace Utf8
