// IncomingMessage and MessageOutgoing: a chat message as a client sends it and as the server relays and
// displays it; their conversions and the display text of history lines.
#pragma once

#include <optional>
#include <string>

#include "messages/json/date_time.h"

class MessageOutgoing;

// Not a value record: plain data, identity semantics are irrelevant in C++ (copies are copies).
class IncomingMessage {
public:
    std::optional<std::string> Type = std::string("IncomingMessage");
    std::optional<std::string> Username;
    std::optional<std::string> Message;
    Json::DateTime Sent;

    IncomingMessage() = default;
    // Maps "MessageOutgoing"/"MessageOutgoingDisconnect"/"MessageOutgoingPGPSigned" back; anything else
    // (absent included) gives "IncomingMessage".
    explicit IncomingMessage(const MessageOutgoing& outgoing);
};

class MessageOutgoing {
public:
    std::optional<std::string> Type = std::string("MessageOutgoing");
    std::optional<std::string> Username;
    std::optional<std::string> Message;
    Json::DateTime Sent;

    MessageOutgoing() = default;
    // Maps "IncomingMessage"/"IncomingMessagePGPClearSigned"/"IncomingMessageToDisconnect"; anything else
    // (absent included) gives "MessageOutgoing".
    explicit MessageOutgoing(const IncomingMessage& incoming);

    // The display line of a room's history, chosen by Type (empty for an unknown or absent Type).
    // Reads the current local time (the age test) and the current culture at the moment of the call.
    std::string ToString() const;
    std::string DisconnectMessage() const;
    std::string PGPClearSignedMessage() const;
};
