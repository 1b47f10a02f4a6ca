// ConnectionManager: the active connections and the look-ups the console uses (the port and the two name
// lists are defined with the configuration, which fills them).
#include "server/network/connection_manager.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "server/network/client_handler.h"

namespace Program::ConnectionManager {

std::vector<std::shared_ptr<ClientHandler>> ActiveConnections;
std::mutex ActiveConnectionsLock;
std::stop_source ServerCts;

namespace {

std::shared_ptr<ClientHandler> FirstConnectionOf(std::string_view username) {
    std::lock_guard lock(ActiveConnectionsLock);
    auto it = std::find_if(ActiveConnections.begin(), ActiveConnections.end(),
                           [&](const auto& client) { return client->Username() == username; });
    return it == ActiveConnections.end() ? nullptr : *it;
}

}  // namespace

std::vector<std::string> GetActiveUsers() {
    std::lock_guard lock(ActiveConnectionsLock);
    std::vector<std::string> names;
    names.reserve(ActiveConnections.size());
    for (const auto& client : ActiveConnections) names.push_back(client->Username());
    return names;
}

bool UserIsConnected(std::string_view username, std::string& roomName) {
    if (auto client = FirstConnectionOf(username)) {
        roomName = client->CurrentRoom();
        return true;
    }
    roomName = "N/A";
    return false;
}

void AttemptKickUser(std::string_view username, std::string& message) {
    auto client = FirstConnectionOf(username);
    if (!client) {
        message = "User " + std::string(username) + " not found.";
        return;
    }
    message = "Attempting to kick user.";
    asio::co_spawn(
        client->Strand(), [client]() { return client->KickUserAsync(); }, asio::detached);
}

}  // namespace Program::ConnectionManager
