// ConnectRequest, RoomAssignment and RoomMoveResponse: the exchanges of a connection that are not chat
// messages. All three are value records (typed equality, hash, record text form).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "messages/json/date_time.h"

// Positional record: both members are set once by the constructor.
class ConnectRequest {
public:
    ConnectRequest(std::optional<std::string> username, Json::DateTime requestMade);

    const std::optional<std::string>& Username() const noexcept { return username_; }
    const Json::DateTime& RequestMade() const noexcept { return requestMade_; }

    // RequestMade compares by its tick count alone.
    friend bool operator==(const ConnectRequest& a, const ConnectRequest& b);
    std::size_t GetHashCode() const;
    std::string ToString() const;  // ConnectRequest { Username = ann, RequestMade = ... }

private:
    std::optional<std::string> username_;
    Json::DateTime requestMade_;
};

class RoomAssignment {
public:
    std::optional<std::string> Type = std::string("RoomAssignment");
    std::optional<std::string> Username;
    std::optional<std::string> RoomName;

    friend bool operator==(const RoomAssignment& a, const RoomAssignment& b) = default;
    std::size_t GetHashCode() const;
    std::string ToString() const;
};

class RoomMoveResponse {
public:
    using History = std::vector<std::optional<std::string>>;

    std::optional<std::string> Type = std::string("RoomMoveResponse");
    std::optional<std::string> Status;
    // Absent (null) unless set; compared by identity (the same list object), as the record requires.
    std::shared_ptr<History> MessageHistory;

    friend bool operator==(const RoomMoveResponse& a, const RoomMoveResponse& b) = default;
    std::size_t GetHashCode() const;
    std::string ToString() const;
};
