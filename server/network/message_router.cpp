// MessageRouter: delivers what a client says to its room: the sender check, the plug-in chain, the room's
// history (and so the store), and one serialised text written to every member, the sender included.
#include "server/network/message_router.h"

#include <memory>
#include <string>

#include "messages/serialization_handler.h"
#include "server/config/server_configuration.h"
#include "server/platform/ignored_failure.h"
#include "server/plugins/plugin_handler.h"
#include "server/rooms/room_manager.h"

namespace Program::MessageRouter {

namespace {

// False when the plug-in chain fails: the message is then dropped.
bool ApplyPlugins(std::optional<std::string>& text) {
    if (!ServerConfiguration::PluginsEnabled.load() || !PluginHandler::HasPlugins()) return true;
    try {
        PluginHandler::ProcessIncomingMessage(text);
        return true;
    } catch (...) {
        Platform::IgnoreFailure("the plug-in chain");
        return false;
    }
}

void Deliver(const RoomMember& sender, std::shared_ptr<const IncomingMessage> stored,
             std::shared_ptr<const std::string> relayed) {
    auto room = sender.Room();
    if (!room) return;
    room->AddMessage(std::move(stored), std::move(relayed));
}

}  // namespace

void RouteMessage(RoomMember& sender, IncomingMessage message) {
    try {
        if (message.Username != sender.Username()) return;
        if (!ApplyPlugins(message.Message)) return;
        auto relayed =
            std::make_shared<const std::string>(SerializationHandler::Serialize(MessageOutgoing(message)));
        Deliver(sender, std::make_shared<const IncomingMessage>(std::move(message)), std::move(relayed));
    } catch (...) {
        Platform::IgnoreFailure("routing a message");
        // Any failure drops this one message.
    }
}

void RouteMessage(RoomMember& sender, std::optional<MessageOutgoing>& message) {
    try {
        if (!message || message->Username != sender.Username()) return;
        if (!ApplyPlugins(message->Message)) return;
        auto relayed = std::make_shared<const std::string>(SerializationHandler::Serialize(*message));
        Deliver(sender, std::make_shared<const IncomingMessage>(*message), std::move(relayed));
    } catch (...) {
        Platform::IgnoreFailure("routing a notice");
    }
}

}  // namespace Program::MessageRouter
