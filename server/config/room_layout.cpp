// GetRoomDefinedSchema: the room layout as "config.json" reads at the moment of the call.
// Nothing is cached, so every handshake sees the file's last rewrite.
#include "server/config/room_layout.h"

#include <stdexcept>
#include <string>

#include "messages/serialization_handler.h"
#include "server/config/server_configuration.h"

namespace Program::ServerConfiguration {
namespace {

const Json::Value& RequiredMember(const Json::Value& root, std::string_view key) {
    const Json::Value* value = root.Find(key);
    if (!value)
        throw std::out_of_range("config.json: the key \"" + std::string(key) + "\" is missing.");
    return *value;
}

std::optional<std::string> TextMember(const Json::Value& root, std::string_view key) {
    const Json::Value& value = RequiredMember(root, key);
    if (value.IsNull()) return std::nullopt;
    if (!value.IsString())
        throw std::logic_error(
            "config.json: \"" + std::string(key) + "\" is neither a string nor null.");
    return value.AsString();
}

}  // namespace

RoomDefinedSchema GetRoomDefinedSchema() {
    const Json::Value root = ReadConfigDocument();
    if (!root.IsObject())
        throw std::logic_error(
            std::string(ConfigFileName) + ": the document is not an object.");

    RoomDefinedSchema layout;
    layout.name = TextMember(root, "name");
    layout.description = TextMember(root, "description");
    const std::string roomsText = RequiredMember(root, "rooms").ToCompactJson();
    layout.rooms = SerializationHandler::Deserialize<RoomList>(std::string_view(roomsText));
    const std::string voiceroomsText = RequiredMember(root, "voicerooms").ToCompactJson();
    layout.voicerooms = SerializationHandler::Deserialize<VoiceroomList>(std::string_view(voiceroomsText));
    return layout;
}

}  // namespace Program::ServerConfiguration
