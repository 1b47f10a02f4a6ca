// Value: a read-only JSON document tree that keeps member order, repeated keys and the raw text of numbers.
// Used for "config.json" (look-up, enumeration, the indented rewrite) and the map from text to any value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Json {

class Reader;

enum class ValueKind { Null, False, True, Number, String, Array, Object };

class Value {
public:
    using Member = std::pair<std::string, Value>;

    Value() = default;  // null
    static Value Null() { return Value(); }
    static Value Bool(bool b);
    static Value Number(std::string rawText);  // rawText must be a valid JSON number
    static Value String(std::string text);     // valid UTF-8
    static Value Array(std::vector<Value> elements);
    static Value Object(std::vector<Member> members);

    ValueKind Kind() const noexcept { return kind_; }
    bool IsNull() const noexcept { return kind_ == ValueKind::Null; }
    bool IsBool() const noexcept { return kind_ == ValueKind::True || kind_ == ValueKind::False; }
    bool IsNumber() const noexcept { return kind_ == ValueKind::Number; }
    bool IsString() const noexcept { return kind_ == ValueKind::String; }
    bool IsArray() const noexcept { return kind_ == ValueKind::Array; }
    bool IsObject() const noexcept { return kind_ == ValueKind::Object; }

    bool AsBool() const;                   // throws std::logic_error unless a truth value
    const std::string& AsString() const;   // throws std::logic_error unless a string
    const std::string& RawNumber() const;  // the number's text as written; throws unless a number
    // The number as a 32-bit signed integer: fails (std::invalid_argument, a "format error") for a
    // fraction, an exponent or a value outside the range; throws std::logic_error unless a number.
    std::int32_t AsInt32() const;

    const std::vector<Value>& Elements() const;  // throws unless an array
    const std::vector<Member>& Members() const;  // throws unless an object; in text order, repeats kept

    // Object look-up: the last member with exactly this key, or nullptr (also for a non-object).
    const Value* Find(std::string_view key) const;

    // Compact JSON text of this value (default escaping; numbers keep their raw text).
    std::string ToCompactJson() const;

    friend bool operator==(const Value&, const Value&);

private:
    friend Value ReadValue(Reader& reader);

    ValueKind kind_ = ValueKind::Null;
    std::string text_;  // string contents or raw number text
    std::shared_ptr<const std::vector<Value>> elements_;
    std::shared_ptr<const std::vector<Member>> members_;
};

// Writes a null, truth value, number (its raw text) or string (default escaping) and returns true; returns
// false, writing nothing, for an array or an object. Shared by the compact and the indented writers.
bool AppendScalarJson(std::string& out, const Value& value);

// Parses one strict JSON document (the reader's rules: RFC 8259, depth 64, nothing after the value).
// A UTF-8 byte-order mark at the very start is skipped. Throws JsonError.
Value Parse(std::string_view text);

}  // namespace Json
