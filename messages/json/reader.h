// Reader: a strict one-pass pull reader over UTF-8 JSON text (RFC 8259, depth 64 counting the outermost,
// nothing but white space after the value). Every fault raises JsonError with the byte position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "messages/json/json_error.h"

namespace Json {

class Value;

enum class TokenKind { Object, Array, String, Number, True, False, Null };

// Usage: BeginObject(); while (NextMember(name)) { read or Skip() the value }; the same for arrays with
// BeginArray()/NextElement(). Views returned by the reader stay valid until its next string read.
// Not thread-safe; one reader per text.
class Reader {
public:
    static constexpr int MaxDepth = 64;

    explicit Reader(std::string_view text) noexcept
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // The kind of the next value (white space skipped); a JsonError when no value starts here.
    TokenKind Peek();
    // Consumes a null when one is next.
    bool TryReadNull();

    void BeginObject();
    // Moves to the next member: true with its name (escapes resolved), positioned at its value; false at '}'.
    bool NextMember(std::string_view& name);
    void BeginArray();
    // True when an element follows; false at ']'.
    bool NextElement();

    std::string_view ReadString();
    bool ReadBool();
    // An integer in the signed 32-bit range, without fraction or exponent.
    std::int32_t ReadInt32();
    // The text of a number, checked against the number syntax.
    std::string_view ReadNumber();
    // Skips one value of any kind, checking it fully, without building anything.
    void Skip();
    // Only white space may follow the value.
    void Finish();

    std::size_t Position() const noexcept { return static_cast<std::size_t>(p_ - begin_); }
    [[noreturn]] void Fail(const std::string& description) const { Fail(description, p_); }

private:
    [[noreturn]] void Fail(const std::string& description, const char* at) const;
    [[noreturn]] void FailUnexpected() const;
    void SkipWhiteSpace() noexcept;
    void Enter();
    // The comma-or-close step of NextMember and NextElement: false (and the container left) at `close`.
    bool NextItem(char close, std::string_view inside);
    void Expect(char c, const char* what);
    // p_ at the opening quotation mark. Returns the text; escapes are resolved into scratch_.
    std::string_view ScanString();
    void SkipString();
    // Validates the UTF-8 sequence at p_ (a byte above 0x7F) and moves past it.
    void PassMultiByte();
    // Reads the escape at p_ (after the backslash) and appends its characters to scratch_ (when decode).
    void ReadEscape(bool decode);
    unsigned ReadHex4();
    const char* ScanNumber(bool* integral);
    void ReadLiteral(std::string_view literal);
    void SkipValue();

    const char* begin_;
    const char* p_;
    const char* end_;
    int depth_ = 0;
    bool afterOpen_ = false;
    std::string scratch_;
};

// Reads one value of any kind into a document tree (reader rules, depth included).
Value ReadValue(Reader& reader);

}  // namespace Json
