// MessageRouter: delivers what a client says to its room: the sender check, the plug-in chain, the room's
// history (and so the store), and one serialised text written to every member, the sender included.
// Stateless; called from the sender's own receive task.
#pragma once

#include <optional>

#include "messages/chat_messages.h"
#include "server/rooms/room_member.h"

namespace Program::MessageRouter {

// Both forms run on the sender's receive task and complete once the message is in the room's history and
// queued for every member (or dropped). They never throw and report nothing.

// A chat line as the client sent it ("Type" "IncomingMessage"), relayed as "MessageOutgoing".
void RouteMessage(RoomMember& sender, IncomingMessage message);
// A record the connection built (a clear-signed message, a disconnect notice). Absent records are ignored;
// the record's "Message" becomes the text after the plug-ins.
void RouteMessage(RoomMember& sender, std::optional<MessageOutgoing>& message);

}  // namespace Program::MessageRouter
