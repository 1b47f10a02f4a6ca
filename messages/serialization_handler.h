// SerializationHandler: the one door between the program and the JSON text of every record, list and map.
// The type map (18 entries, built once on first use, thread-safe) selects the description by the static type.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "messages/account_records.h"
#include "messages/chat_messages.h"
#include "messages/connection_records.h"
#include "messages/json/json_error.h"
#include "messages/json/value.h"
#include "messages/room_layout.h"
#include "messages/server_directory.h"

namespace RecordJson {
template <class T>
struct Codec;
}  // namespace RecordJson

namespace detail_maps {
struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};
// Key -> position in the entry list; small maps are searched directly.
using KeyIndex = std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>>;
}  // namespace detail_maps

// Map from text to text (entry 17): keys compared exactly; entries keep the order in which their keys were
// first added; setting a present key replaces its value in place.
class CustomDict {
public:
    using Entry = std::pair<std::string, std::optional<std::string>>;

    void Set(std::string key, std::optional<std::string> value);
    // nullptr when the key is missing; otherwise the value (which may be absent).
    const std::optional<std::string>* Find(std::string_view key) const;
    bool Contains(std::string_view key) const { return Find(key) != nullptr; }
    std::size_t Count() const noexcept { return entries_.size(); }
    const std::vector<Entry>& Entries() const noexcept { return entries_; }
    void Reserve(std::size_t count) { entries_.reserve(count); }

private:
    friend struct RecordJson::Codec<CustomDict>;  // the reader fills entries in place
    // The entry of key, added with an absent value when it is missing.
    Entry& Slot(std::string_view key);

    std::vector<Entry> entries_;
    detail_maps::KeyIndex index_;  // built once the map grows past a handful of entries
};

// Map from text to any JSON value (entry 18): same key rules; a JSON null is held as a null Value.
class StrObjDict {
public:
    using Entry = std::pair<std::string, Json::Value>;

    void Set(std::string key, Json::Value value);
    const Json::Value* Find(std::string_view key) const;
    std::size_t Count() const noexcept { return entries_.size(); }
    const std::vector<Entry>& Entries() const noexcept { return entries_; }

private:
    std::vector<Entry> entries_;
    detail_maps::KeyIndex index_;
};

namespace SerializationHandler {

// Number of entries of the type map (18), building it if needed.
std::size_t TypeMapSize();

namespace detail {
// One entry of the type map: the description of one registered type, type-erased.
struct Entry {
    const char* name;
    std::string (*write)(const void* value);                 // value: const T*, nullptr = absent
    void (*read)(std::string_view text, void* optionalOut);  // optionalOut: std::optional<T>*
};
// The entry of a registered type, or nullptr. Builds the map on first use (one-time initialisation).
const Entry* Find(const std::type_info& type);
// Throws std::invalid_argument("No serializer context found for type " + readable name).
[[noreturn]] void ThrowNoContext(const std::type_info& type);

// The map never changes once built, so each T looks its entry up once.
template <class T>
const Entry& EntryOf() {
    static const Entry* const entry = Find(typeid(T));
    if (!entry) ThrowNoContext(typeid(T));
    return *entry;
}
template <class T>
std::string Write(const T* value) {
    return EntryOf<T>().write(value);
}
template <class T>
std::optional<T> Read(std::string_view text) {
    const Entry& entry = EntryOf<T>();
    std::optional<T> out;
    entry.read(text, &out);
    return out;
}
}  // namespace detail

// Compact JSON text (ASCII only) of a value of T.
template <class T>
std::string Serialize(const T& value) {
    return detail::Write<T>(&value);
}
// The absent value: "null".
template <class T>
std::string Serialize(const std::optional<T>& value) {
    return detail::Write<T>(value ? &*value : nullptr);
}

// Reads JSON text into a new T; nullopt for the text null. Throws Json::JsonError for every fault in the
// text, std::invalid_argument for an unregistered T.
template <class T>
std::optional<T> Deserialize(std::string_view text) {
    return detail::Read<T>(text);
}
// A std::string or a literal would be ambiguous between the view and the optional text.
template <class T>
std::optional<T> Deserialize(const std::string& text) {
    return detail::Read<T>(text);
}
template <class T>
std::optional<T> Deserialize(const char* text) {
    return detail::Read<T>(text);
}
// The absent text: an argument error (std::invalid_argument).
// An unregistered T is reported before the absent text.
template <class T>
std::optional<T> Deserialize(const std::optional<std::string>& text) {
    detail::EntryOf<T>();
    if (!text) throw std::invalid_argument("Deserialize: the text is absent.");
    return detail::Read<T>(*text);
}

}  // namespace SerializationHandler
