// ConnectionManager: the listening port, the white list and black list (each under its lock), the active
// connections and the look-ups the console uses; InboundConnectionHandler: the accept loop and handshake.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace Program {
class ClientHandler;
}

namespace Program::ConnectionManager {

extern std::int32_t Port;  // 3000 until "port" sets it; written once at start-up

// A null entry (from "config.json") is a name that matches no user name and lists as empty.
extern std::vector<std::optional<std::string>> Whitelist;
extern std::mutex WhitelistLock;
extern std::vector<std::optional<std::string>> Blacklist;
extern std::mutex BlacklistLock;
// True when the name list holds that name (exact comparison; a null entry matches nothing). The caller holds
// the list's lock.
bool ListContains(const std::vector<std::optional<std::string>>& list, std::string_view name);

extern std::vector<std::shared_ptr<ClientHandler>> ActiveConnections;
extern std::mutex ActiveConnectionsLock;

// Never set by the server; the accept loop runs while it is not.
extern std::stop_source ServerCts;

// User names of the active connections, in list order.
std::vector<std::string> GetActiveUsers();
// For the first active connection with that name: true and its current room; else false and "N/A".
bool UserIsConnected(std::string_view username, std::string& roomName);
// Kicks the first active connection with that name (started, not waited for).
// message: "Attempting to kick user." or "User " + name + " not found.".
void AttemptKickUser(std::string_view username, std::string& message);

}  // namespace Program::ConnectionManager

namespace Program::ConnectionManager::InboundConnectionHandler {

bool IsBanned(std::string_view username);
// Creates the dual-stack listener on Port and starts the accept loop on the pool; returns at once.
// A port outside 0..65535 throws; a port that cannot be opened shows the critical error line and returns.
void StartListener(std::stop_token token);
// Kicks every active client at once and returns when all kicks have finished, at most the kick limit later
// (2 s; clients whose "Disconnect" has not gone out by then are closed without it).
void DisconnectAll();

}  // namespace Program::ConnectionManager::InboundConnectionHandler
