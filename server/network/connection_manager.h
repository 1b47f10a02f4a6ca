// ConnectionManager: the listening port, the white list and black list, the active connections and the
// look-ups the console uses. The accept loop and handshake are in inbound_connection_handler.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/network/connection_registry.h"
#include "server/network/name_list.h"

namespace Program::ConnectionManager {

extern std::int32_t Port;  // 3000 until start-up sets it from "port"; written once before the listener starts

extern NameList Whitelist;
extern NameList Blacklist;
extern ConnectionRegistry ActiveConnections;

// User names of the active connections, in list order.
std::vector<std::string> GetActiveUsers();
// For the first active connection with that name: true and its current room; else false and "N/A".
bool UserIsConnected(std::string_view username, std::string& roomName);
// Kicks the first active connection with that name (started, not waited for).
// message: "Attempting to kick user." or "User " + name + " not found.".
void AttemptKickUser(std::string_view username, std::string& message);

}  // namespace Program::ConnectionManager
