// ConnectionRegistry: the active connections (admitted clients, in admission order) under their own lock.
// Every member is thread-safe; walks that call out work on a Snapshot, never under the lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Program {

class ClientHandler;

class ConnectionRegistry {
public:
    ConnectionRegistry() = default;
    ConnectionRegistry(const ConnectionRegistry&) = delete;
    ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

    void Add(std::shared_ptr<ClientHandler> client);
    // Removes the client if it is listed; its last reference may be released here, after the lock.
    void Remove(const ClientHandler* client);
    // The first listed client with that user name, or null.
    std::shared_ptr<ClientHandler> FirstWithName(std::string_view username) const;
    std::vector<std::string> Usernames() const;
    std::vector<std::shared_ptr<ClientHandler>> Snapshot() const;

private:
    mutable std::mutex lock_;
    std::vector<std::shared_ptr<ClientHandler>> clients_;
};

}  // namespace Program
