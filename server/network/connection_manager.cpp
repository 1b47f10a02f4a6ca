// ConnectionManager: the listening port, the two name lists, the active connections and the look-ups the
// console uses.
#include "server/network/connection_manager.h"

#include "server/config/server_configuration.h"
#include "server/network/client_handler.h"

namespace Program::ConnectionManager {

// Both look-ups take a shared reference out of the registry and use the client after its lock is
// released, so a client removed meanwhile stays alive until they finish.
std::int32_t Port = ServerConfiguration::DefaultPort;
NameList Whitelist;
NameList Blacklist;
ConnectionRegistry ActiveConnections;

std::vector<std::string> GetActiveUsers() { return ActiveConnections.Usernames(); }

bool UserIsConnected(std::string_view username, std::string& roomName) {
    if (auto client = ActiveConnections.FirstWithName(username)) {
        roomName = client->CurrentRoom();
        return true;
    }
    // A miss overwrites the caller's string too, so no room from an earlier call survives.
    roomName = "N/A";
    return false;
}

void AttemptKickUser(std::string_view username, std::string& message) {
    auto client = ActiveConnections.FirstWithName(username);
    if (!client) {
        message = "User " + std::string(username) + " not found.";
        return;
    }
    // Set before the kick starts, so it reports an attempt, not an outcome.
    message = "Attempting to kick user.";
    client->Kick();
}

}  // namespace Program::ConnectionManager
