// RoomDefinedSchema with its two room lists: the room layout of "config.json" that every admitted client
// receives, with the client's UDP port.
#pragma once

#include <optional>
#include <string>
#include <vector>

// One chat room of the layout (lower-case class name as the wire vocabulary declares it).
class rooms {
public:
    std::optional<std::string> name;
    std::optional<std::string> description;
};

// One voice room of the layout.
class voicerooms {
public:
    std::optional<std::string> name;
    std::optional<std::string> description;
};

using RoomList = std::vector<std::optional<rooms>>;
using VoiceroomList = std::vector<std::optional<voicerooms>>;

class RoomDefinedSchema {
public:
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<RoomList> rooms = RoomList{};
    std::optional<VoiceroomList> voicerooms = VoiceroomList{};
    std::optional<std::string> udpport;

    // Display text: "name: description", "Rooms", the rooms, "Voicerooms", the voice rooms, CR LF after each.
    std::string ToString() const;
};
