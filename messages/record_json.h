// Type descriptions of the registered types: how each member kind is written and read, and record
// descriptions whose member names are escaped once, when the description is built. Internal to the library.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "messages/json/date_time.h"
#include "messages/json/reader.h"
#include "messages/json/writer.h"

namespace RecordJson {

// Codec<T>::Write appends the JSON text of a value; Codec<T>::Read reads one value into a T that was just
// constructed (records, lists) or assigns it (scalars). The primary template serves records: Record<T>
// gives their description.
template <class T>
struct Codec;

// Specialised for every record type: `static const RecordDescription<T, Fields>& Description()`, with
// Fields = T for filled records and a struct of the members for positional ones.
template <class T>
struct Record;

template <class T, class Fields = T>
class RecordDescription {
public:
    using WriteFn = void (*)(std::string&, const T&);
    using ReadFn = void (*)(Json::Reader&, Fields&);
    using MakeFn = T (*)(Fields&&);
    struct Member {
        std::string_view name;  // the JSON name as declared, for matching
        WriteFn write;
        ReadFn read;
    };

    explicit RecordDescription(std::initializer_list<Member> members, MakeFn make = nullptr)
        : members_(members), make_(make) {
        bool first = true;
        for (const Member& member : members_) {
            prefixes_.push_back((first ? "{" : ",") + Json::Quoted(member.name) + ":");
            first = false;
        }
    }

    void Write(std::string& out, const T& value) const {
        if (members_.empty()) {
            out += "{}";
            return;
        }
        for (std::size_t i = 0; i < members_.size(); ++i) {
            out += prefixes_[i];
            members_[i].write(out, value);
        }
        out += '}';
    }

    // Reads an object member by member into fields; undeclared names are skipped, the last repeat wins.
    void Fill(Json::Reader& reader, Fields& fields) const {
        reader.BeginObject();
        std::string_view name;
        while (reader.NextMember(name)) {
            const Member* member = Match(name);
            if (member) {
                member->read(reader, fields);
            } else {
                reader.Skip();
            }
        }
    }

    // Positional records: collects every member first, then creates the record from all of them at once.
    T ReadPositional(Json::Reader& reader) const {
        Fields fields{};
        Fill(reader, fields);
        return make_(std::move(fields));
    }

private:
    const Member* Match(std::string_view name) const {
        for (const Member& member : members_) {
            if (member.name == name) return &member;
        }
        return nullptr;
    }

    std::vector<Member> members_;
    std::vector<std::string> prefixes_;  // '{' or ',', the escaped name in quotation marks, ':'
    MakeFn make_;
};

template <class>
struct MemberPointer;
template <class C, class M>
struct MemberPointer<M C::*> {
    using Class = C;
    using Type = M;
};

template <auto Get, class M, class T>
void WriteField(std::string& out, const T& value) {
    Codec<M>::Write(out, std::invoke(Get, value));
}

template <auto Set, class M, class Fields>
void ReadField(Json::Reader& reader, Fields& fields) {
    Codec<M>::Read(reader, fields.*Set);
}

// A member read through Get (a data member or an accessor of the record) and set through Set (a data member
// of the record itself or of its fields).
template <auto Get, auto Set = Get>
auto Field(std::string_view name) {
    using T = typename MemberPointer<decltype(Get)>::Class;
    using Fields = typename MemberPointer<decltype(Set)>::Class;
    using M = typename MemberPointer<decltype(Set)>::Type;
    return typename RecordDescription<T, Fields>::Member{name, &WriteField<Get, M, T>,
                                                         &ReadField<Set, M, Fields>};
}

template <class T>
struct Codec {
    static void Write(std::string& out, const T& value) { Record<T>::Description().Write(out, value); }
    static void Read(Json::Reader& reader, T& value) { Record<T>::Description().Fill(reader, value); }
};

template <>
struct Codec<std::optional<std::string>> {
    static void Write(std::string& out, const std::optional<std::string>& value) {
        Json::WriteString(out, value);
    }
    static void Read(Json::Reader& reader, std::optional<std::string>& value) {
        if (reader.TryReadNull()) {
            value.reset();
            return;
        }
        const std::string_view text = reader.ReadString();
        if (value) {
            value->assign(text);
        } else {
            value.emplace(text);
        }
    }
};

template <>
struct Codec<Json::DateTime> {
    static void Write(std::string& out, const Json::DateTime& value) { Json::WriteDateTime(out, value); }
    static void Read(Json::Reader& reader, Json::DateTime& value) {
        if (reader.Peek() != Json::TokenKind::String) reader.Fail("Expected a date-and-time string.");
        const std::size_t at = reader.Position();
        const std::optional<Json::DateTime> parsed = Json::ParseIso(reader.ReadString());
        if (!parsed) throw Json::JsonError("The string is not an accepted date-and-time text.", at);
        value = *parsed;
    }
};

template <>
struct Codec<bool> {
    static void Write(std::string& out, bool value) { Json::WriteBool(out, value); }
    static void Read(Json::Reader& reader, bool& value) { value = reader.ReadBool(); }
};

template <>
struct Codec<std::int32_t> {
    static void Write(std::string& out, std::int32_t value) { Json::WriteInt(out, value); }
    static void Read(Json::Reader& reader, std::int32_t& value) { value = reader.ReadInt32(); }
};

template <>
struct Codec<std::optional<std::int32_t>> {
    static void Write(std::string& out, const std::optional<std::int32_t>& value) {
        Json::WriteInt(out, value);
    }
    static void Read(Json::Reader& reader, std::optional<std::int32_t>& value) {
        if (reader.TryReadNull()) {
            value.reset();
        } else {
            value = reader.ReadInt32();
        }
    }
};

// A present value of a list or record kind: null makes it absent, otherwise a new value is read.
template <class T>
struct Codec<std::optional<T>> {
    static void Write(std::string& out, const std::optional<T>& value) {
        if (value) {
            Codec<T>::Write(out, *value);
        } else {
            Json::WriteNull(out);
        }
    }
    static void Read(Json::Reader& reader, std::optional<T>& value) {
        if (reader.TryReadNull()) {
            value.reset();
            return;
        }
        value.emplace();
        Codec<T>::Read(reader, *value);
    }
};

template <class T>
struct Codec<std::shared_ptr<T>> {
    static void Write(std::string& out, const std::shared_ptr<T>& value) {
        if (value) {
            Codec<T>::Write(out, *value);
        } else {
            Json::WriteNull(out);
        }
    }
    static void Read(Json::Reader& reader, std::shared_ptr<T>& value) {
        if (reader.TryReadNull()) {
            value.reset();
            return;
        }
        auto fresh = std::make_shared<T>();
        Codec<T>::Read(reader, *fresh);
        value = std::move(fresh);
    }
};

template <class E>
struct Codec<std::vector<E>> {
    static void Write(std::string& out, const std::vector<E>& list) {
        out += '[';
        bool first = true;
        for (const E& element : list) {
            if (!first) out += ',';
            first = false;
            Codec<E>::Write(out, element);
        }
        out += ']';
    }
    static void Read(Json::Reader& reader, std::vector<E>& list) {
        reader.BeginArray();
        while (reader.NextElement()) {
            list.emplace_back();
            Codec<E>::Read(reader, list.back());
        }
    }
};

}  // namespace RecordJson
