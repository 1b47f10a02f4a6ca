// SerializationHandler: the one door between the program and the JSON text of every record, list and map.
// The type map (18 entries, built once on first use, thread-safe) selects the description by the static type.
#include "messages/serialization_handler.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <tuple>
#include <typeindex>

#include "messages/json/reader.h"
#include "messages/json/writer.h"
#include "messages/record_json.h"

// ---- the two maps ---------------------------------------------------------------------------------------

namespace {

// Maps up to this size are searched entry by entry; past it a hash index keeps a line of many keys linear.
constexpr std::size_t DirectSearchLimit = 16;

// An empty index means that the map is still small and its entries are scanned in order; otherwise
// the index gives the position. The result points into the entry list, so adding an entry can make
// it invalid.
template <class Entries>
const typename Entries::value_type* FindEntry(const Entries& entries, const detail_maps::KeyIndex& index,
                                              std::string_view key) {
    if (!index.empty()) {
        const auto it = index.find(key);
        return it == index.end() ? nullptr : &entries[it->second];
    }
    for (const auto& entry : entries) {
        if (entry.first == key) return &entry;
    }
    return nullptr;
}

// The entry of key; a missing key is added at the end with a default value.
template <class Entries, class Key>
typename Entries::value_type& SlotOf(Entries& entries, detail_maps::KeyIndex& index, Key&& key) {
    // Casting const away is sound because entries is not const here; FindEntry only adds it. The
    // search takes key as a view, so key is still whole when it is forwarded below.
    if (auto* found = const_cast<typename Entries::value_type*>(FindEntry(entries, index, key)))
        return *found;
    // Piecewise construction lets the stored std::string be made from a string_view, whose
    // constructor is explicit, or be moved from a std::string passed as an rvalue. The value gets
    // its default.
    entries.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<Key>(key)),
                         std::forward_as_tuple());
    // Once the index exists, each new entry must go into it, since FindEntry then no longer scans.
    // The stored key is used because key may have been moved from. Positions, unlike addresses,
    // survive a regrowth of the vector.
    if (!index.empty()) {
        index.emplace(entries.back().first, entries.size() - 1);
    } else if (entries.size() > DirectSearchLimit) {
        // The seventeenth entry starts the index: the size is 17, above the limit of 16, and this
        // loop enters all 17, the new one included.
        for (std::size_t i = 0; i < entries.size(); ++i) index.emplace(entries[i].first, i);
    }
    return entries.back();
}

}  // namespace

void CustomDict::Set(std::string key, std::optional<std::string> value) {
    SlotOf(entries_, index_, std::move(key)).second = std::move(value);
}

// The reference lasts only until the next entry is added, which may move the list.
CustomDict::Entry& CustomDict::Slot(std::string_view key) { return SlotOf(entries_, index_, key); }

const std::optional<std::string>* CustomDict::Find(std::string_view key) const {
    const Entry* entry = FindEntry(entries_, index_, key);
    return entry ? &entry->second : nullptr;
}

void StrObjDict::Set(std::string key, Json::Value value) {
    SlotOf(entries_, index_, std::move(key)).second = std::move(value);
}

const Json::Value* StrObjDict::Find(std::string_view key) const {
    const Entry* entry = FindEntry(entries_, index_, key);
    return entry ? &entry->second : nullptr;
}

// ---- type descriptions ----------------------------------------------------------------------------------

namespace RecordJson {

using Json::Reader;

template <>
struct Codec<CustomDict> {
    // Members follow the order of the entry list. first keeps a comma from standing before the
    // first member, and an empty map gives {}.
    static void Write(std::string& out, const CustomDict& map) {
        out += '{';
        bool first = true;
        for (const auto& [key, value] : map.Entries()) {
            if (!first) out += ',';
            first = false;
            Json::WriteString(out, std::string_view(key));
            out += ':';
            Json::WriteString(out, value);
        }
        out += '}';
    }
    // A repeated key gets its existing slot, so its later value is read over the earlier one and
    // its position stays.
    static void Read(Reader& reader, CustomDict& map) {
        reader.BeginObject();
        map.Reserve(4);
        std::string_view name;
        while (reader.NextMember(name)) {
            // The slot is found before the value is read, while the name is still valid.
            Codec<std::optional<std::string>>::Read(reader, map.Slot(name).second);
        }
    }
};

template <>
struct Codec<StrObjDict> {
    static void Write(std::string& out, const StrObjDict& map) {
        out += '{';
        bool first = true;
        for (const auto& [key, value] : map.Entries()) {
            if (!first) out += ',';
            first = false;
            Json::WriteString(out, std::string_view(key));
            out += ':';
            out += value.ToCompactJson();
        }
        out += '}';
    }
    static void Read(Reader& reader, StrObjDict& map) {
        reader.BeginObject();
        std::string_view name;
        while (reader.NextMember(name)) {
            // The name is a view that reading the value may invalidate, and here the value is read
            // before the entry is stored, so the key is copied first.
            std::string key(name);
            map.Set(std::move(key), Json::ReadValue(reader));
        }
    }
};

template <>
struct Record<IncomingMessage> {
    // The order of the fields is the order of the members in the written text. The static local is
    // built on the first call and shared from then on.
    static const RecordDescription<IncomingMessage>& Description() {
        static const RecordDescription<IncomingMessage> description{
            Field<&IncomingMessage::Type>("Type"), Field<&IncomingMessage::Username>("Username"),
            Field<&IncomingMessage::Message>("Message"), Field<&IncomingMessage::Sent>("Sent")};
        return description;
    }
};

template <>
struct Record<MessageOutgoing> {
    static const RecordDescription<MessageOutgoing>& Description() {
        static const RecordDescription<MessageOutgoing> description{
            Field<&MessageOutgoing::Type>("Type"), Field<&MessageOutgoing::Username>("Username"),
            Field<&MessageOutgoing::Message>("Message"), Field<&MessageOutgoing::Sent>("Sent")};
        return description;
    }
};

// Positional records are read into their fields first and created from all of them at once.
struct ConnectRequestFields {
    std::optional<std::string> Username;
    Json::DateTime RequestMade;
};

template <>
struct Record<ConnectRequest> {
    using Fields = ConnectRequestFields;
    // Each Field names two members: the one in the finished record serves writing, the one in
    // Fields takes the value that is read. The function at the end turns the filled Fields into
    // the record.
    static const RecordDescription<ConnectRequest, Fields>& Description() {
        static const RecordDescription<ConnectRequest, Fields> description{
            {Field<&ConnectRequest::Username, &Fields::Username>("Username"),
             Field<&ConnectRequest::RequestMade, &Fields::RequestMade>("RequestMade")},
            [](Fields&& p) { return ConnectRequest(std::move(p.Username), p.RequestMade); }};
        return description;
    }
};

struct AccountCreationRequestFields {
    std::optional<std::string> Username, Password, Email;
};

template <>
struct Record<AccountCreationRequest> {
    using Fields = AccountCreationRequestFields;
    static const RecordDescription<AccountCreationRequest, Fields>& Description() {
        static const RecordDescription<AccountCreationRequest, Fields> description{
            {Field<&AccountCreationRequest::Username, &Fields::Username>("Username"),
             Field<&AccountCreationRequest::Password, &Fields::Password>("Password"),
             Field<&AccountCreationRequest::Email, &Fields::Email>("Email")},
            [](Fields&& p) {
                // The three arguments have the same type, so the compiler cannot catch a swap;
                // their order must be that of the constructor.
                return AccountCreationRequest(std::move(p.Username), std::move(p.Password),
                                              std::move(p.Email));
            }};
        return description;
    }
};

struct AccountVerificationAttemptFields {
    std::optional<std::string> Username, VerificationCode;
};

template <>
struct Record<AccountVerificationAttempt> {
    using Fields = AccountVerificationAttemptFields;
    static const RecordDescription<AccountVerificationAttempt, Fields>& Description() {
        static const RecordDescription<AccountVerificationAttempt, Fields> description{
            {Field<&AccountVerificationAttempt::Username, &Fields::Username>("Username"),
             Field<&AccountVerificationAttempt::VerificationCode, &Fields::VerificationCode>(
                 "VerificationCode")},
            [](Fields&& p) {
                return AccountVerificationAttempt(std::move(p.Username), std::move(p.VerificationCode));
            }};
        return description;
    }
};

struct LoginAttemptFields {
    std::optional<std::string> username, password;
};

template <>
struct Record<LoginAttempt> {
    using Fields = LoginAttemptFields;
    // The JSON names are lower case here, unlike "Username" and "Password" of
    // AccountCreationRequest; changing the case changes the text on the wire.
    static const RecordDescription<LoginAttempt, Fields>& Description() {
        static const RecordDescription<LoginAttempt, Fields> description{
            {Field<&LoginAttempt::username, &Fields::username>("username"),
             Field<&LoginAttempt::password, &Fields::password>("password")},
            [](Fields&& p) { return LoginAttempt(std::move(p.username), std::move(p.password)); }};
        return description;
    }
};

struct LoginResponseFields {
    bool success = false;
    std::optional<std::string> token;
};

template <>
struct Record<LoginResponse> {
    using Fields = LoginResponseFields;
    static const RecordDescription<LoginResponse, Fields>& Description() {
        static const RecordDescription<LoginResponse, Fields> description{
            {Field<&LoginResponse::success, &Fields::success>("success"),
             Field<&LoginResponse::token, &Fields::token>("token")},
            [](Fields&& p) { return LoginResponse(p.success, std::move(p.token)); }};
        return description;
    }
};

template <>
struct Record<RoomAssignment> {
    static const RecordDescription<RoomAssignment>& Description() {
        static const RecordDescription<RoomAssignment> description{
            Field<&RoomAssignment::Type>("Type"), Field<&RoomAssignment::Username>("Username"),
            Field<&RoomAssignment::RoomName>("RoomName")};
        return description;
    }
};

template <>
struct Record<RoomMoveResponse> {
    // MessageHistory is a shared pointer, so no list (null) and an empty list ([]) stay distinct
    // in the text, and single lines may be null as well.
    static const RecordDescription<RoomMoveResponse>& Description() {
        static const RecordDescription<RoomMoveResponse> description{
            Field<&RoomMoveResponse::Type>("Type"), Field<&RoomMoveResponse::Status>("Status"),
            Field<&RoomMoveResponse::MessageHistory>("MessageHistory")};
        return description;
    }
};

template <>
struct Record<rooms> {
    static const RecordDescription<rooms>& Description() {
        static const RecordDescription<rooms> description{Field<&rooms::name>("name"),
                                                          Field<&rooms::description>("description")};
        return description;
    }
};

template <>
struct Record<voicerooms> {
    static const RecordDescription<voicerooms>& Description() {
        static const RecordDescription<voicerooms> description{
            Field<&voicerooms::name>("name"), Field<&voicerooms::description>("description")};
        return description;
    }
};

template <>
struct Record<RoomDefinedSchema> {
    // In these Field entries rooms and voicerooms name the members, not the classes of the same
    // names. The elements of the lists are described by the two records above.
    static const RecordDescription<RoomDefinedSchema>& Description() {
        static const RecordDescription<RoomDefinedSchema> description{
            Field<&RoomDefinedSchema::name>("name"), Field<&RoomDefinedSchema::description>("description"),
            Field<&RoomDefinedSchema::rooms>("rooms"), Field<&RoomDefinedSchema::voicerooms>("voicerooms"),
            Field<&RoomDefinedSchema::udpport>("udpport")};
        return description;
    }
};

template <>
struct Record<ServerCredentials> {
    static const RecordDescription<ServerCredentials>& Description() {
        static const RecordDescription<ServerCredentials> description{
            Field<&ServerCredentials::ID>("ID"),
            Field<&ServerCredentials::Name>("Name"),
            Field<&ServerCredentials::Description>("Description"),
            Field<&ServerCredentials::IP>("IP"),
            Field<&ServerCredentials::Port>("Port"),
            Field<&ServerCredentials::OwnerID>("OwnerID")};
        return description;
    }
};

template <>
struct Record<PublicServersList> {
    static const RecordDescription<PublicServersList>& Description() {
        static const RecordDescription<PublicServersList> description{
            Field<&PublicServersList::Servers>("Servers")};
        return description;
    }
};

}  // namespace RecordJson

// ---- the type map ---------------------------------------------------------------------------------------

namespace SerializationHandler {
namespace {

using RecordJson::Codec;
using RecordJson::Record;

// Room for a typical chat message, so that writing one grows the buffer at most rarely.
constexpr std::size_t InitialWriteBuffer = 256;

// value has lost its type and must point to a T. This holds because Write<T> in the header looks
// the entry up by the same T. A null pointer stands for the absent value.
template <class T>
std::string WriteEntry(const void* value) {
    if (!value) return "null";
    std::string out;
    out.reserve(InitialWriteBuffer);
    Codec<T>::Write(out, *static_cast<const T*>(value));
    return out;
}

// Filled records, lists and maps: created empty, then filled member by member.
template <class T>
void ReadFilledEntry(std::string_view text, void* result) {
    // result must be the address of a std::optional<T>. It is emptied first, so no earlier value
    // survives a failed read.
    auto& out = *static_cast<std::optional<T>*>(result);
    out.reset();
    Json::Reader reader(text);
    // The text null is a valid result, the absent value, and not a fault. Finish is called here
    // too, so whatever follows null gets the same check as the text after a record.
    if (reader.TryReadNull()) {
        reader.Finish();
        return;
    }
    out.emplace();
    // If reading fails halfway, or Finish throws, out would hold a partly filled T. It is emptied
    // before the same exception goes on to the caller.
    try {
        Codec<T>::Read(reader, *out);
        reader.Finish();
    } catch (...) {
        out.reset();
        throw;
    }
}

template <class T>
void ReadPositionalEntry(std::string_view text, void* result) {
    auto& out = *static_cast<std::optional<T>*>(result);
    out.reset();
    Json::Reader reader(text);
    if (reader.TryReadNull()) {
        reader.Finish();
        return;
    }
    // The record is created in one step from its parts, so T needs no default constructor. out
    // stays empty until Finish has passed, which is why no try block is needed as in
    // ReadFilledEntry.
    T value = Record<T>::Description().ReadPositional(reader);
    reader.Finish();
    out.emplace(std::move(value));
}

struct TypeMap {
    std::vector<detail::Entry> entries;  // in the order in which they were added
    std::unordered_map<std::type_index, std::size_t> index;

    template <class T, bool Positional = false>
    void Add(const char* name) {
        // The two lists and the two maps have no Record here and go through their Codec alone. For
        // the other types the description is built now, so later reads and writes find it ready.
        if constexpr (!std::is_same_v<T, RoomList> && !std::is_same_v<T, VoiceroomList> &&
                      !std::is_same_v<T, CustomDict> && !std::is_same_v<T, StrObjDict>) {
            Record<T>::Description();  // descriptions are built with the map, once
        }
        detail::Entry entry{name, &WriteEntry<T>, nullptr};
        if constexpr (Positional) {
            entry.read = &ReadPositionalEntry<T>;
        } else {
            entry.read = &ReadFilledEntry<T>;
        }
        // entries.size() is the position that the entry will get: 0 for the first type, 1 for the
        // second. A type added twice is refused before push_back, so entries and index stay in
        // step.
        if (!index.emplace(std::type_index(typeid(T)), entries.size()).second) {
            throw std::logic_error(std::string("The type map already holds ") + name);
        }
        entries.push_back(entry);
    }
};

// true marks the five records that are built through a Fields struct. It must match the form of
// their Description, because it selects the reader that calls ReadPositional.
TypeMap BuildTypeMap() {
    TypeMap map;
    map.Add<IncomingMessage>("IncomingMessage");
    map.Add<AccountCreationRequest, true>("AccountCreationRequest");
    map.Add<AccountVerificationAttempt, true>("AccountVerificationAttempt");
    map.Add<ConnectRequest, true>("ConnectRequest");
    map.Add<LoginAttempt, true>("LoginAttempt");
    map.Add<LoginResponse, true>("LoginResponse");
    map.Add<MessageOutgoing>("MessageOutgoing");
    map.Add<PublicServersList>("PublicServersList");
    map.Add<RoomAssignment>("RoomAssignment");
    map.Add<RoomDefinedSchema>("RoomDefinedSchema");
    map.Add<RoomMoveResponse>("RoomMoveResponse");
    map.Add<ServerCredentials>("ServerCredentials");
    map.Add<rooms>("rooms");
    map.Add<voicerooms>("voicerooms");
    // RoomList and VoiceroomList are aliases of vectors and count as two types only because rooms
    // and voicerooms are separate classes; with one shared class the second Add would throw.
    map.Add<RoomList>("RoomList");
    map.Add<VoiceroomList>("VoiceroomList");
    map.Add<CustomDict>("CustomDict");
    map.Add<StrObjDict>("StrObjDict");
    return map;
}

// If BuildTypeMap throws, the static stays uninitialised and the next call builds again. Once
// built, the map is const, so several threads can read it without a lock.
const TypeMap& Map() {
    static const TypeMap map = BuildTypeMap();  // one-time initialisation: concurrent first calls wait
    return map;
}

}  // namespace

std::size_t TypeMapSize() { return Map().entries.size(); }

namespace detail {

// The lookup matches the exact static type, with no step to a base class. The pointer stays valid
// because the map does not change once built, so EntryOf can keep it.
const Entry* Find(const std::type_info& type) {
    const TypeMap& map = Map();
    const auto it = map.index.find(std::type_index(type));
    return it == map.index.end() ? nullptr : &map.entries[it->second];
}

void ThrowNoContext(const std::type_info& type) {
    int status = 0;
    // __cxa_demangle returns a buffer from malloc, so the pointer must release it with std::free
    // and not with delete.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    // If demangling fails, the mangled name is used, so the message still names the type.
    const std::string name = status == 0 && demangled ? demangled.get() : type.name();
    throw std::invalid_argument("No serializer context found for type " + name);
}

}  // namespace detail
}  // namespace SerializationHandler
