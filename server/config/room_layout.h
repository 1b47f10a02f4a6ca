// GetRoomDefinedSchema: the room layout (name, description, rooms, voice rooms) as "config.json" reads at the
// moment of the call. Thread-safe; the last layout read is kept and served again while the file's inode,
// size, modification time and change time stay the same.
#pragma once

#include <string>

#include "messages/room_layout.h"

namespace Program::ServerConfiguration {

// "udpport" is left unset. Throws when the file cannot be read, is no object, or lacks a key.
RoomDefinedSchema GetRoomDefinedSchema();
// The layout as the named file reads now, parsed afresh (start-up and tests).
RoomDefinedSchema ReadRoomDefinedSchema(const std::string& fileName);

}  // namespace Program::ServerConfiguration
