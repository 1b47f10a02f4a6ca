// GetRoomDefinedSchema: the room layout (name, description, rooms, voice rooms) as "config.json" reads at the
// moment of the call. Thread-safe: the read holds the configuration file lock.
#pragma once

#include "messages/room_layout.h"

namespace Program::ServerConfiguration {

// "udpport" is left unset. Throws when the file cannot be read, is no object, or lacks a key.
RoomDefinedSchema GetRoomDefinedSchema();

}  // namespace Program::ServerConfiguration
