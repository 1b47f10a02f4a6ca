// RoomManager: the registry of chat and voice rooms, built once at start-up and read-only afterwards, so
// look-ups need no lock; each room guards its own members and history. Rooms live until the process ends.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "messages/room_layout.h"
#include "server/rooms/rooms.h"

namespace Program::RoomManager {

extern std::map<std::string, std::shared_ptr<Chatroom>, std::less<>> ChatRooms;
extern std::map<std::string, std::shared_ptr<Voiceroom>, std::less<>> VoiceRooms;
extern std::string DefaultRoom;

// Builds every room with its stored history and sets the default room. Throws on the first failure.
void InitializeRooms(const RoomDefinedSchema& layout);
// Chat room first, then voice room; nullptr when neither has the name.
std::shared_ptr<Roombase> GetRoomByName(std::string_view name);
// The last `count` display lines' records of the named room; the warning line and an empty list for an
// unknown name.
std::vector<MessageOutgoing> GetRoomMessageHistory(std::string_view name, std::size_t count);
// Leaves the member's current room and joins the named one, which sets its current room; the member receives
// every message added after the join, and the result holds the last `historyCount` messages before it.
// Nothing, and nothing changed, when there is no such room, or it is a full voice room or one that cannot
// start the member's relay (its warning shown).
std::optional<std::vector<MessageOutgoing>> MoveClientToRoom(const std::shared_ptr<RoomMember>& client,
                                                             std::string_view roomName,
                                                             std::size_t historyCount = 0);
// Tests: empties the registry.
void ResetForTests();
// Tests: voice rooms keep their port texts (5000, 5010, ...) but bind system-chosen ports.
void SetSystemChosenVoicePortsForTests(bool enabled);

}  // namespace Program::RoomManager
