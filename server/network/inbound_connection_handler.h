// InboundConnectionHandler: the listener, its accept loop and the handshake of every new connection, and
// the disconnection of every client at shutdown. Thread-safe.
#pragma once

#include <string_view>

namespace Program::ConnectionManager::InboundConnectionHandler {

bool IsBanned(std::string_view username);
// Creates the dual-stack listener on Port and starts the accept loop on the pool; returns at once.
// A port outside 0..65535 throws; a port that cannot be opened shows the critical error line and returns.
void StartListener();
// Kicks every active client at once and returns when all kicks have finished, at most the kick limit later
// (2 s; clients whose "Disconnect" has not gone out by then are closed without it).
void DisconnectAll();

}  // namespace Program::ConnectionManager::InboundConnectionHandler
