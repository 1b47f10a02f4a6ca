// Value: a read-only JSON document tree that keeps member order, repeated keys and the raw text of numbers.
// Used for "config.json" (look-up, enumeration, the indented rewrite) and the map from text to any value.
#include "messages/json/value.h"

#include <stdexcept>

#include "messages/json/reader.h"
#include "messages/json/writer.h"

namespace Json {
namespace {

// Builds, reads, compares and prints read-only JSON trees. Parse drives a Reader through the
// recursive ReadValue and then has it confirm the end of the text; the static factories build the
// same kinds of node by hand. The kind decides which storage counts: text_ for numbers and
// strings, elements_ or members_ for containers, and the accessors check it before they touch
// either. Containers sit behind shared pointers to const vectors, so copying a Value shares its
// children instead of cloning them. Output tries AppendScalarJson first, and AppendCompact adds
// the recursion for arrays and objects.
const char* KindName(ValueKind kind) {
    switch (kind) {
        case ValueKind::Null:
            return "null";
        case ValueKind::False:
        case ValueKind::True:
            return "a truth value";
        case ValueKind::Number:
            return "a number";
        case ValueKind::String:
            return "a string";
        case ValueKind::Array:
            return "an array";
        case ValueKind::Object:
            return "an object";
    }
    return "a value";
}

[[noreturn]] void WrongKind(ValueKind actual, const char* wanted) {
    throw std::logic_error(std::string("The JSON value is ") + KindName(actual) + ", not " + wanted + ".");
}

void AppendCompact(std::string& out, const Value& value) {
    if (AppendScalarJson(out, value)) return;
    switch (value.Kind()) {
        case ValueKind::Array: {
            out += '[';
            bool first = true;
            for (const Value& element : value.Elements()) {
                if (!first) out += ',';
                first = false;
                AppendCompact(out, element);
            }
            out += ']';
            return;
        }
        case ValueKind::Object: {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.Members()) {
                if (!first) out += ',';
                first = false;
                // The explicit string_view picks the overload: a std::string converts equally well
                // to the view and to the optional, so the bare call would be ambiguous.
                WriteString(out, std::string_view(key));
                out += ':';
                AppendCompact(out, member);
            }
            out += '}';
            return;
        }
        default:  // scalars are written above
            return;
    }
}

}  // namespace

bool AppendScalarJson(std::string& out, const Value& value) {
    switch (value.Kind()) {
        case ValueKind::Null:
            WriteNull(out);
            return true;
        case ValueKind::False:
        case ValueKind::True:
            WriteBool(out, value.AsBool());
            return true;
        case ValueKind::Number:
            // Copied as stored, so 1.0 or 1e2 leaves exactly as it came in.
            out += value.RawNumber();
            return true;
        case ValueKind::String:
            WriteString(out, std::string_view(value.AsString()));
            return true;
        default:
            return false;
    }
}

Value Value::Bool(bool b) {
    Value v;
    v.kind_ = b ? ValueKind::True : ValueKind::False;
    return v;
}

Value Value::Number(std::string rawText) {
    // The text is later written out without escaping, so it has to prove here that it is one
    // complete number: ReadNumber checks the syntax and Finish refuses leftovers, as in "1 2".
    Reader reader(rawText);
    try {
        reader.ReadNumber();
        reader.Finish();
    } catch (const JsonError&) {
        throw std::invalid_argument("Not a JSON number: " + rawText);
    }
    Value v;
    v.kind_ = ValueKind::Number;
    // Moved only now, since the reader works on rawText and the error message above needs it.
    v.text_ = std::move(rawText);
    return v;
}

Value Value::String(std::string text) {
    Value v;
    v.kind_ = ValueKind::String;
    v.text_ = std::move(text);
    return v;
}

Value Value::Array(std::vector<Value> elements) {
    Value v;
    v.kind_ = ValueKind::Array;
    // Allocated even for an empty list, so Elements and operator== can dereference the pointer
    // without a null check once the kind matches.
    v.elements_ = std::make_shared<const std::vector<Value>>(std::move(elements));
    return v;
}

Value Value::Object(std::vector<Member> members) {
    Value v;
    v.kind_ = ValueKind::Object;
    v.members_ = std::make_shared<const std::vector<Member>>(std::move(members));
    return v;
}

bool Value::AsBool() const {
    if (!IsBool()) WrongKind(kind_, "a truth value");
    return kind_ == ValueKind::True;
}

const std::string& Value::AsString() const {
    if (!IsString()) WrongKind(kind_, "a string");
    return text_;
}

const std::string& Value::RawNumber() const {
    if (!IsNumber()) WrongKind(kind_, "a number");
    return text_;
}

// Parses the stored text again on each call. std::invalid_argument derives from std::logic_error,
// so a caller that tells a bad number from a wrong kind must catch invalid_argument first.
std::int32_t Value::AsInt32() const {
    if (!IsNumber()) WrongKind(kind_, "a number");
    Reader reader(text_);
    try {
        const std::int32_t value = reader.ReadInt32();
        reader.Finish();
        return value;
    } catch (const JsonError&) {
        throw std::invalid_argument("The number " + text_ + " is not a 32-bit integer.");
    }
}

const std::vector<Value>& Value::Elements() const {
    if (!IsArray()) WrongKind(kind_, "an array");
    return *elements_;
}

const std::vector<Value::Member>& Value::Members() const {
    if (!IsObject()) WrongKind(kind_, "an object");
    return *members_;
}

const Value* Value::Find(std::string_view key) const {
    if (!IsObject()) return nullptr;
    // Searching from the back makes the last repeat win: for {"a":1,"a":2} the key a yields 2. The
    // returned pointer leads into the shared vector and lasts only as long as some Value holds it.
    for (auto it = members_->rbegin(); it != members_->rend(); ++it) {
        if (it->first == key) return &it->second;
    }
    return nullptr;
}

std::string Value::ToCompactJson() const {
    std::string out;
    AppendCompact(out, *this);
    return out;
}

// Numbers compare by their text, so 1 and 1.0 differ. Objects compare member by member in order,
// so the same members in another order are unequal too.
bool operator==(const Value& a, const Value& b) {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case ValueKind::Number:
        case ValueKind::String:
            return a.text_ == b.text_;
        case ValueKind::Array:
            // Copies share one vector, so equal pointers settle the comparison without walking the
            // tree.
            return a.elements_ == b.elements_ || *a.elements_ == *b.elements_;
        case ValueKind::Object:
            return a.members_ == b.members_ || *a.members_ == *b.members_;
        default:
            // Null, True and False are complete in their kind, which has already matched.
            return true;
    }
}

Value ReadValue(Reader& reader) {
    switch (reader.Peek()) {
        case TokenKind::Null:
            // Peek has already seen the null; this call is made to consume it, so its result is
            // not needed.
            reader.TryReadNull();
            return Value();
        case TokenKind::True:
        case TokenKind::False:
            return Value::Bool(reader.ReadBool());
        case TokenKind::Number: {
            // Filling the fields directly, as a friend, avoids the second parse that Value::Number
            // would make.
            Value number;  // the reader has checked the syntax
            number.kind_ = ValueKind::Number;
            number.text_ = reader.ReadNumber();
            return number;
        }
        case TokenKind::String:
            return Value::String(std::string(reader.ReadString()));
        case TokenKind::Array: {
            std::vector<Value> elements;
            reader.BeginArray();
            while (reader.NextElement()) elements.push_back(ReadValue(reader));
            return Value::Array(std::move(elements));
        }
        case TokenKind::Object: {
            std::vector<Value::Member> members;
            reader.BeginObject();
            std::string_view name;
            while (reader.NextMember(name)) {
                // The key is copied before the nested read, because name is only a view handed out
                // by the reader and that read moves the reader on.
                std::string key(name);
                members.emplace_back(std::move(key), ReadValue(reader));
            }
            return Value::Object(std::move(members));
        }
    }
    return Value();
}

Value Parse(std::string_view text) {
    // substr shortens its count to what is there, so texts under three bytes, even empty ones,
    // simply fail the comparison.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    Reader reader(text);
    Value value = ReadValue(reader);
    reader.Finish();
    return value;
}

}  // namespace Json
