// ConnectRequest, RoomAssignment and RoomMoveResponse: the exchanges of a connection that are not chat
// messages. All three are value records (typed equality, hash, record text form).
#include "messages/connection_records.h"

#include <utility>

#include "messages/record_hash.h"

using RecordHash::Of;

namespace {

// An absent text prints as nothing, so the record reads "Username = , RequestMade = ...".
void Append(std::string& out, const std::optional<std::string>& text) {
    if (text) out += *text;
}

}  // namespace

ConnectRequest::ConnectRequest(std::optional<std::string> username, Json::DateTime requestMade)
    : username_(std::move(username)), requestMade_(requestMade) {}

// The kind of the time plays no part: a UTC and a local value with equal ticks count as the same
// request time.
bool operator==(const ConnectRequest& a, const ConnectRequest& b) {
    return a.username_ == b.username_ && a.requestMade_.Ticks == b.requestMade_.Ticks;
}

std::size_t ConnectRequest::GetHashCode() const {
    // Uses the ticks alone, just as equality does. Adding the kind here would give equal requests
    // different hashes.
    return RecordHash::Make<ConnectRequest>(Of(username_), std::hash<std::int64_t>{}(requestMade_.Ticks));
}

// The date part follows the current locale, so this text is for display and not for reading back.
std::string ConnectRequest::ToString() const {
    std::string out = "ConnectRequest { Username = ";
    Append(out, username_);
    out += ", RequestMade = ";
    out += Json::FormatGeneral(requestMade_);
    out += " }";
    return out;
}

std::size_t RoomAssignment::GetHashCode() const {
    return RecordHash::Make<RoomAssignment>(Of(Type), Of(Username), Of(RoomName));
}

std::string RoomAssignment::ToString() const {
    std::string out = "RoomAssignment { Type = ";
    Append(out, Type);
    out += ", Username = ";
    Append(out, Username);
    out += ", RoomName = ";
    Append(out, RoomName);
    out += " }";
    return out;
}

std::size_t RoomMoveResponse::GetHashCode() const {
    // Hashes the address of the list, in step with the defaulted equality, which compares the
    // shared pointers. Two lists with the same lines therefore count as different, and editing a
    // list leaves the hash as it was.
    return RecordHash::Make<RoomMoveResponse>(Of(Type), Of(Status),
                                              std::hash<const History*>{}(MessageHistory.get()));
}

// Without a history nothing follows "MessageHistory = " but the closing brace.
std::string RoomMoveResponse::ToString() const {
    std::string out = "RoomMoveResponse { Type = ";
    Append(out, Type);
    out += ", Status = ";
    Append(out, Status);
    out += ", MessageHistory = ";
    // The list prints as the name of its type, not its lines.
    if (MessageHistory) out += "std::vector<std::optional<std::string>>";
    out += " }";
    return out;
}
