// IncomingMessage and MessageOutgoing: a chat message as a client sends it and as the server relays and
// displays it; their conversions and the display text of history lines.
#include "messages/chat_messages.h"

#include <string_view>

namespace {

// An absent text adds nothing, so the display lines simply close up around it.
void Append(std::string& out, const std::optional<std::string>& text) {
    if (text) out += *text;
}

// An absent type matches no word, not even an empty one.
bool Is(const std::optional<std::string>& type, std::string_view word) { return type && *type == word; }

}  // namespace

// Type is left out of the initialiser list, so it begins with the default from the class, and the
// branches replace it only for the two special types.
IncomingMessage::IncomingMessage(const MessageOutgoing& outgoing)
    : Username(outgoing.Username), Message(outgoing.Message), Sent(outgoing.Sent) {
    if (Is(outgoing.Type, "MessageOutgoingDisconnect")) {
        Type = "IncomingMessageToDisconnect";
    } else if (Is(outgoing.Type, "MessageOutgoingPGPSigned")) {
        Type = "IncomingMessagePGPClearSigned";
    }
}

MessageOutgoing::MessageOutgoing(const IncomingMessage& incoming)
    : Username(incoming.Username), Message(incoming.Message), Sent(incoming.Sent) {
    if (Is(incoming.Type, "IncomingMessagePGPClearSigned")) {
        Type = "MessageOutgoingPGPSigned";
    } else if (Is(incoming.Type, "IncomingMessageToDisconnect")) {
        Type = "MessageOutgoingDisconnect";
    }
}

std::string MessageOutgoing::ToString() const {
    if (Is(Type, "MessageOutgoing")) {
        // Age in days with its fraction, taken from the raw ticks. Six and a half days gives 6.5
        // and the long form; exactly 6.0, or a Sent in the future, keeps the short form. The short
        // form names only a weekday, which would become ambiguous after a week.
        const double age = static_cast<double>(Json::DateTime::Now().Ticks - Sent.Ticks) /
                           static_cast<double>(Json::DateTime::TicksPerDay);
        std::string out;
        Append(out, Username);
        out += ": ";
        Append(out, Message);
        out += "\r\n    #";
        out += age > 6.0 ? Json::FormatLongDisplay(Sent) : Json::FormatShortDisplay(Sent);
        return out;
    }
    if (Is(Type, "MessageOutgoingPGPSigned")) return PGPClearSignedMessage();
    if (Is(Type, "MessageOutgoingDisconnect")) return DisconnectMessage();
    return std::string();
}

// With an English locale this gives "    #ann disconnected Tue, 14:07:09".
std::string MessageOutgoing::DisconnectMessage() const {
    std::string out = "    #";
    Append(out, Username);
    out += " disconnected ";
    out += Json::FormatShortDisplay(Sent);
    return out;
}

// Unlike the plain message, this form uses the short time whatever the age.
std::string MessageOutgoing::PGPClearSignedMessage() const {
    std::string out = "    #";
    Append(out, Username);
    out += " PGP signed message:\r\n";
    Append(out, Message);
    out += "\r\n    #";
    out += Json::FormatShortDisplay(Sent);
    return out;
}
