// ConnectionRegistry: the active connections under their own lock.
#include "server/network/connection_registry.h"

#include <algorithm>

#include "server/network/client_handler.h"

namespace Program {

// Keeps shared client pointers in one vector, in the order added, behind a mutex that each method
// here takes. Look-ups and copies hand out shared pointers, so callers use clients without the
// lock, even after removal.
void ConnectionRegistry::Add(std::shared_ptr<ClientHandler> client) {
    std::lock_guard lock(lock_);
    clients_.push_back(std::move(client));
}

void ConnectionRegistry::Remove(const ClientHandler* client) {
    std::shared_ptr<ClientHandler> removed;  // released after the lock
    std::lock_guard lock(lock_);
    auto it =
        std::find_if(clients_.begin(), clients_.end(), [client](const auto& c) { return c.get() == client; });
    if (it == clients_.end()) return;
    // Moving the pointer out first keeps erase from dropping a last reference, and so running the
    // client's destructor, while the mutex is held.
    removed = std::move(*it);
    clients_.erase(it);
}

std::shared_ptr<ClientHandler> ConnectionRegistry::FirstWithName(std::string_view username) const {
    std::lock_guard lock(lock_);
    auto it = std::find_if(clients_.begin(), clients_.end(),
                           [&](const auto& client) { return client->Username() == username; });
    return it == clients_.end() ? nullptr : *it;
}

std::vector<std::string> ConnectionRegistry::Usernames() const {
    std::lock_guard lock(lock_);
    std::vector<std::string> names;
    names.reserve(clients_.size());
    for (const auto& client : clients_) names.push_back(client->Username());
    return names;
}

std::vector<std::shared_ptr<ClientHandler>> ConnectionRegistry::Snapshot() const {
    std::lock_guard lock(lock_);
    // The copy is complete before the guard unlocks, so later additions and removals leave it
    // unchanged.
    return clients_;
}

}  // namespace Program
