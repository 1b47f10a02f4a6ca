// Reader: a strict one-pass pull reader over UTF-8 JSON text (RFC 8259, depth 64 counting the outermost,
// nothing but white space after the value). Every fault raises JsonError with the byte position.
#include "messages/json/reader.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "messages/json/utf8.h"

namespace Json {
namespace {

// Byte classes inside a string: plain (0), quotation mark, backslash, control character, above 0x7F.
enum : unsigned char { Plain = 0, Quote, Backslash, Control, MultiByte };

// Built at compile time and indexed by byte value, so a char must be cast to unsigned char first,
// or a byte above 0x7F could give a negative index. The byte 0x7F stays Plain, since JSON bans
// only those below 0x20 unescaped.
constexpr std::array<unsigned char, 256> StringClass = [] {
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = Control;
    for (int c = 0x80; c < 0x100; ++c) table[c] = MultiByte;
    table['"'] = Quote;
    table['\\'] = Backslash;
    return table;
}();

// JSON allows just these four bytes between tokens. A form feed or a no-break space there is an
// unexpected character.
constexpr std::array<bool, 256> WhiteSpace = [] {
    std::array<bool, 256> table{};
    table[' '] = table['\t'] = table['\n'] = table['\r'] = true;
    return table;
}();

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Moves p past the bytes that a string holds as they are (printable ASCII but the quotation mark and the
// backslash), eight at a time where it can. Works on locals so that the loop stays in registers.
inline const char* PassPlain(const char* p, const char* end) {
    // Multiplying ones by a byte value copies it into all eight bytes, and high picks the top bit
    // of each, which serves as the flag of that byte.
    constexpr std::uint64_t ones = 0x0101010101010101ULL, high = 0x8080808080808080ULL;
    // With fewer than eight bytes left the table loop below takes over, so the load never reaches
    // past end.
    while (end - p >= 8) {
        std::uint64_t x;
        std::memcpy(&x, p, 8);
        // The XOR turns each matching byte into zero, which the subtraction below then flags by
        // borrowing into its top bit.
        const std::uint64_t quote = x ^ (ones * '"'), backslash = x ^ (ones * '\\');
        // The lowest flagged byte of each term is exact, so the lowest of them all is the first special byte.
        const std::uint64_t special =
            (((x - ones * 0x20) & ~x) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | x) &
            high;
        // The flag is bit 7 of its byte, so the shift by 3 gives the byte offset: a quotation mark
        // as third byte sets bit 23, and 23 >> 3 is 2. This needs the first byte in memory to be
        // the lowest of the word, as in little-endian order.
        if (special) return p + (__builtin_ctzll(special) >> 3);
        p += 8;
    }
    while (p < end && StringClass[static_cast<unsigned char>(*p)] == Plain) ++p;
    return p;
}

// Bytes that are not printable ASCII appear as hexadecimal, so a line feed reads "byte 0x0A" and a
// lone piece of a UTF-8 sequence never gets into the message.
std::string Describe(char c) {
    const auto byte = static_cast<unsigned char>(c);
    char buffer[32];
    if (byte >= 0x20 && byte < 0x7F) {
        std::snprintf(buffer, sizeof buffer, "'%c'", c);
    } else {
        std::snprintf(buffer, sizeof buffer, "byte 0x%02X", byte);
    }
    return buffer;
}

}  // namespace

// All errors of the reader leave through this throw. Nothing is rolled back: p_, depth_ and
// scratch_ stay as they were at the fault.
void Reader::Fail(const std::string& description, const char* at) const {
    throw JsonError(description, static_cast<std::size_t>(at - begin_));
}

void Reader::FailUnexpected() const {
    // The end must be ruled out first, because *p_ may not be read there.
    if (p_ == end_) Fail("Unexpected end of the text.");
    Fail("Unexpected character " + Describe(*p_) + ".");
}

void Reader::SkipWhiteSpace() noexcept {
    const char* p = p_;
    while (p < end_ && WhiteSpace[static_cast<unsigned char>(*p)]) ++p;
    p_ = p;
}

void Reader::Enter() {
    // The outermost container makes the depth 1, so the 64th level passes and the 65th fails.
    // Callers enter before they step over the bracket, so the error points at the bracket itself.
    if (++depth_ > MaxDepth) Fail("The nesting is deeper than " + std::to_string(MaxDepth) + " levels.");
}

void Reader::Expect(char c, const char* what) {
    SkipWhiteSpace();
    if (p_ == end_ || *p_ != c) {
        if (p_ == end_) Fail(std::string("Unexpected end of the text; expected ") + what + ".");
        Fail("Unexpected character " + Describe(*p_) + "; expected " + what + ".");
    }
    ++p_;
}

// Decides by the first byte alone and consumes only white space, so it can be called repeatedly.
// "tru" is still reported as True here; the fault shows when ReadLiteral compares the whole word.
TokenKind Reader::Peek() {
    SkipWhiteSpace();
    if (p_ == end_) FailUnexpected();
    switch (*p_) {
        case '{':
            return TokenKind::Object;
        case '[':
            return TokenKind::Array;
        case '"':
            return TokenKind::String;
        case 't':
            return TokenKind::True;
        case 'f':
            return TokenKind::False;
        case 'n':
            return TokenKind::Null;
        default:
            if (*p_ == '-' || IsDigit(*p_)) return TokenKind::Number;
            FailUnexpected();
    }
}

bool Reader::TryReadNull() {
    // For any other kind the reader stays at the value, ready for the method that fits it.
    if (Peek() != TokenKind::Null) return false;
    ReadLiteral("null");
    return true;
}

void Reader::ReadLiteral(std::string_view literal) {
    // The length test comes first so that the view cannot run past end_. On a mismatch p_ still
    // stands at the first letter, which becomes the error position.
    if (static_cast<std::size_t>(end_ - p_) < literal.size() ||
        std::string_view(p_, literal.size()) != literal) {
        Fail("Invalid literal; expected " + std::string(literal) + ".");
    }
    p_ += literal.size();
}

void Reader::BeginObject() {
    if (Peek() != TokenKind::Object) Fail("Expected an object.");
    Enter();
    ++p_;
    // Tells the next NextItem call that the first item needs no comma before it.
    afterOpen_ = true;
}

bool Reader::NextMember(std::string_view& name) {
    if (!NextItem('}', "an object")) return false;
    // ScanString steps over its first byte without looking, so the quotation mark has to be
    // confirmed here.
    if (p_ == end_ || *p_ != '"') {
        if (p_ == end_) Fail("Unexpected end of the text; expected a member name.");
        Fail("Unexpected character " + Describe(*p_) + "; expected a member name.");
    }
    // The name lies in the text itself or, if it held an escape, in scratch_. Expect does not
    // touch scratch_, so the view still holds on return.
    name = ScanString();
    Expect(':', "':'");
    return true;
}

void Reader::BeginArray() {
    if (Peek() != TokenKind::Array) Fail("Expected an array.");
    Enter();
    ++p_;
    afterOpen_ = true;
}

bool Reader::NextElement() { return NextItem(']', "an array"); }

// One flag serves every depth, because it is set only between an opening bracket and the next call
// of this method. By the time a nested container opens, the flag of the outer one has been used
// up.
bool Reader::NextItem(char close, std::string_view inside) {
    SkipWhiteSpace();
    if (p_ == end_) Fail("Unexpected end of the text inside " + std::string(inside) + ".");
    if (*p_ == close) {
        ++p_;
        --depth_;
        // The closed container is now a finished item of its parent, so the parent must ask for a
        // comma next. Without this reset an empty inner array would leave the flag set, and "[[]
        // 1]" would pass.
        afterOpen_ = false;
        return false;
    }
    if (afterOpen_) {
        afterOpen_ = false;
    } else {
        if (*p_ != ',') Fail("Unexpected character " + Describe(*p_) + "; expected ',' or '" + close + "'.");
        ++p_;
        SkipWhiteSpace();
        // Rejects "[1,]" at the bracket. A second comma, as in "[1,,2]", is not looked for here;
        // it fails when the caller reads the value that should follow.
        if (p_ < end_ && *p_ == close) Fail(std::string("A comma may not stand before '") + close + "'.");
    }
    return true;
}

std::string_view Reader::ReadString() {
    if (Peek() != TokenKind::String) Fail("Expected a string.");
    return ScanString();
}

void Reader::PassMultiByte() {
    // Sequence needs a place for the length of a bad part, but the reader ignores it: it rejects
    // malformed bytes instead of replacing them. On failure p_ has not moved and marks the start
    // of the bad sequence.
    std::size_t consumed = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(p_);
    const std::size_t length =
        Utf8::detail::Sequence(p, reinterpret_cast<const unsigned char*>(end_), &consumed);
    if (length == 0) Fail("Invalid UTF-8 in a string.");
    p_ += length;
}

unsigned Reader::ReadHex4() {
    if (end_ - p_ < 4) {
        // Moves the error position to the end of the text, where the missing digits were due.
        p_ = end_;
        Fail("Unexpected end of the text inside a \\u escape.");
    }
    unsigned value = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
        const char c = *p_;
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            Fail("Invalid hexadecimal digit in a \\u escape.");
        }
        // Each digit shifts the earlier ones up by four bits: "00e9" goes through 0, 0, 0xE and
        // ends as 0xE9.
        value = value << 4 | digit;
    }
    return value;
}

// With decode false the escape gets the same checks, but scratch_ is left alone, which is how
// SkipString uses it.
void Reader::ReadEscape(bool decode) {
    if (p_ == end_) Fail("Unexpected end of the text inside an escape.");
    const char c = *p_++;
    char plain;
    switch (c) {
        case '"':
        case '\\':
        case '/':
            plain = c;
            break;
        case 'b':
            plain = '\b';
            break;
        case 'f':
            plain = '\f';
            break;
        case 'n':
            plain = '\n';
            break;
        case 'r':
            plain = '\r';
            break;
        case 't':
            plain = '\t';
            break;
        case 'u': {
            // p_ is just past the 'u', so two back is the backslash. Surrogate faults are reported
            // there and not behind the digits already read.
            const char* start = p_ - 2;
            char32_t cp = ReadHex4();
            if (cp >= 0xDC00 && cp <= 0xDFFF)
                Fail("A low surrogate escape without a high one before it.", start);
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                // The length test guards the two bytes read after it. The pair must be written as
                // two adjacent escapes.
                if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
                    Fail("A high surrogate escape not followed by a low one.", start);
                }
                p_ += 2;
                const char32_t low = ReadHex4();
                if (low < 0xDC00 || low > 0xDFFF)
                    Fail("A high surrogate escape not followed by a low one.", start);
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            if (decode) Utf8::Append(scratch_, cp);
            return;
        }
        default:
            // Goes back to the letter after the backslash, so that the error points at it.
            --p_;
            Fail("Invalid escape \\" + std::string(1, c) + " in a string.");
    }
    if (decode) scratch_.push_back(plain);
}

// Works in two stages. Until the first escape it only checks bytes and can return a view into the
// text without copying; from the first escape on, the second loop collects the resolved text in
// scratch_ and returns a view of that.
std::string_view Reader::ScanString() {
    ++p_;  // opening quotation mark
    const char* start = p_;
    for (;;) {
        p_ = PassPlain(p_, end_);
        if (p_ == end_) Fail("Unterminated string.");
        switch (StringClass[static_cast<unsigned char>(*p_)]) {
            case Quote: {
                std::string_view text(start, static_cast<std::size_t>(p_ - start));
                ++p_;
                return text;
            }
            case MultiByte:
                PassMultiByte();
                // A valid sequence needs no change, so the text may still be returned as a view of
                // the source.
                continue;
            case Control:
                Fail("An unescaped control character in a string.");
            // Only a backslash gets here, since PassPlain stops at no plain byte and the other
            // classes have their own cases.
            default:
                break;
        }
        // An escape: from here on the text is built in scratch_.
        scratch_.assign(start, static_cast<std::size_t>(p_ - start));
        // p_ is still on the backslash, so the second loop starts with an empty run and handles
        // the escape there.
        break;
    }
    for (;;) {
        const char* run = p_;
        p_ = PassPlain(p_, end_);
        // Plain bytes are copied run by run. This must happen before the byte at p_ is handled, to
        // keep the order of the text.
        scratch_.append(run, static_cast<std::size_t>(p_ - run));
        if (p_ == end_) Fail("Unterminated string.");
        switch (StringClass[static_cast<unsigned char>(*p_)]) {
            case Quote:
                ++p_;
                return scratch_;
            case MultiByte: {
                const char* from = p_;
                PassMultiByte();
                scratch_.append(from, static_cast<std::size_t>(p_ - from));
                break;
            }
            case Control:
                Fail("An unescaped control character in a string.");
            default:
                ++p_;
                ReadEscape(true);
                break;
        }
    }
}

// Makes the same checks as ScanString but leaves scratch_ untouched, so a view into it survives a
// skipped string.
void Reader::SkipString() {
    ++p_;
    for (;;) {
        p_ = PassPlain(p_, end_);
        if (p_ == end_) Fail("Unterminated string.");
        switch (StringClass[static_cast<unsigned char>(*p_)]) {
            case Quote:
                ++p_;
                return;
            case MultiByte:
                PassMultiByte();
                break;
            case Control:
                Fail("An unescaped control character in a string.");
            default:
                ++p_;
                ReadEscape(false);
                break;
        }
    }
}

// Returns the start and leaves p_ behind the last byte of the number. *integral turns false on a
// fraction or an exponent, even when the value is whole, as in 1e3.
const char* Reader::ScanNumber(bool* integral) {
    const char* start = p_;
    *integral = true;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_ || !IsDigit(*p_)) Fail("Invalid number.");
    // A leading zero stands alone: for "01" the scan ends after the 0, and the 1 is then refused
    // by whatever step follows.
    if (*p_ == '0') {
        ++p_;
    } else {
        while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    if (p_ < end_ && *p_ == '.') {
        *integral = false;
        ++p_;
        if (p_ == end_ || !IsDigit(*p_)) Fail("Invalid number: a digit must follow the decimal point.");
        while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
        *integral = false;
        ++p_;
        if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (p_ == end_ || !IsDigit(*p_)) Fail("Invalid number: a digit must follow the exponent.");
        while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    return start;
}

std::string_view Reader::ReadNumber() {
    if (Peek() != TokenKind::Number) Fail("Expected a number.");
    bool integral;
    const char* start = ScanNumber(&integral);
    return std::string_view(start, static_cast<std::size_t>(p_ - start));
}

std::int32_t Reader::ReadInt32() {
    if (Peek() != TokenKind::Number) Fail("Expected an integer.");
    bool integral;
    const char* start = ScanNumber(&integral);
    if (!integral) Fail("Expected an integer without fraction or exponent.", start);
    const bool negative = *start == '-';
    const char* digits = start + negative;
    // Leading zeros are already excluded, so more than ten digits means out of range. Ten digits
    // reach at most 9999999999, which the 64-bit sum below holds without overflow.
    if (p_ - digits > 10) Fail("The integer is outside the 32-bit range.", start);
    std::int64_t value = 0;
    for (const char* q = digits; q < p_; ++q) value = value * 10 + (*q - '0');
    // The sign is applied before the range test, because -2147483648 is allowed while 2147483648
    // is not.
    if (negative) value = -value;
    if (value < INT32_MIN || value > INT32_MAX) Fail("The integer is outside the 32-bit range.", start);
    return static_cast<std::int32_t>(value);
}

bool Reader::ReadBool() {
    switch (Peek()) {
        case TokenKind::True:
            ReadLiteral("true");
            return true;
        case TokenKind::False:
            ReadLiteral("false");
            return false;
        default:
            Fail("Expected true or false.");
    }
}

// Calls itself for nested values; Enter limits that recursion to MaxDepth containers. Scalars
// return from their case, while objects and arrays break out of the switch to the shared closing
// step.
void Reader::SkipValue() {
    switch (Peek()) {
        case TokenKind::String:
            SkipString();
            return;
        case TokenKind::Number: {
            bool integral;
            ScanNumber(&integral);
            return;
        }
        case TokenKind::True:
            ReadLiteral("true");
            return;
        case TokenKind::False:
            ReadLiteral("false");
            return;
        case TokenKind::Null:
            ReadLiteral("null");
            return;
        case TokenKind::Object:
            Enter();
            ++p_;
            SkipWhiteSpace();
            // Emptiness is tested only before the loop. After a comma the loop insists on a name,
            // which is why "{\"a\":1,}" is refused.
            if (p_ < end_ && *p_ == '}') break;
            for (;;) {
                SkipWhiteSpace();
                if (p_ == end_ || *p_ != '"') FailUnexpected();
                SkipString();
                Expect(':', "':'");
                SkipValue();
                SkipWhiteSpace();
                if (p_ < end_ && *p_ == ',') {
                    ++p_;
                    continue;
                }
                // Leaves the inner loop with p_ on the brace, which is consumed after the switch.
                if (p_ < end_ && *p_ == '}') break;
                FailUnexpected();
            }
            break;
        case TokenKind::Array:
            Enter();
            ++p_;
            SkipWhiteSpace();
            if (p_ < end_ && *p_ == ']') break;
            for (;;) {
                SkipValue();
                SkipWhiteSpace();
                if (p_ < end_ && *p_ == ',') {
                    ++p_;
                    continue;
                }
                if (p_ < end_ && *p_ == ']') break;
                FailUnexpected();
            }
            break;
    }
    ++p_;  // the closing brace or bracket
    --depth_;
}

void Reader::Skip() {
    SkipValue();
    // SkipValue walks containers without NextItem, so the flag is cleared here to make the
    // enclosing container expect a comma or its end.
    afterOpen_ = false;
}

void Reader::Finish() {
    SkipWhiteSpace();
    // For "{} {}" the error points at the second opening brace.
    if (p_ != end_) Fail("Unexpected character " + Describe(*p_) + " after the value.");
}

}  // namespace Json
