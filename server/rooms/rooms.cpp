// Roombase and Chatroom: membership and history of a room under the room's lock, and the hand-over of each
// new message to the message store.
#include "server/rooms/rooms.h"

#include <algorithm>
#include <cassert>
#include <limits>
#include <utility>

#include "server/storage/message_store.h"

namespace Program {

Roombase::Roombase(std::string name, std::string description, RoomKind kind, std::string port)
    : Name(std::move(name)), Description(std::move(description)), Kind(kind), Port(std::move(port)) {}

void Roombase::AddClient(const std::shared_ptr<RoomMember>& client) {
    std::lock_guard lock(lock_);
    AddClientLocked(client);
}

void Roombase::RemoveClient(const std::shared_ptr<RoomMember>& client) {
    std::lock_guard lock(lock_);
    RemoveClientLocked(client);
}

bool Roombase::ReserveSeat(const std::shared_ptr<RoomMember>&) { return true; }

void Roombase::AddMessage(std::shared_ptr<const IncomingMessage> message) {
    std::lock_guard lock(lock_);
    AddMessageLocked(std::move(message));
}

void Roombase::AddClientLocked(const std::shared_ptr<RoomMember>& client) {
    assert(client);
    clients_.push_back(client);
    client->SetCurrentRoom(Name);
}

void Roombase::RemoveClientLocked(const std::shared_ptr<RoomMember>& client) {
    auto it = std::find(clients_.begin(), clients_.end(), client);
    if (it != clients_.end()) clients_.erase(it);
}

// Appending and queueing under the one hold keeps the stored rows in the order of the history in memory.
void Roombase::AddMessageLocked(std::shared_ptr<const IncomingMessage> message) {
    assert(message);
    messages_.push_back(message);
    if (messages_.size() > HistoryTail) messages_.pop_front();
    DatabaseManager::EnqueueMessage(DatabaseManager::room_msg_pair{std::move(message), Name});
}

// The records are immutable and shared, so only the pointers are copied under the lock; the conversion runs
// outside it.
std::vector<MessageOutgoing> Roombase::LastMessages(std::size_t count) {
    std::vector<std::shared_ptr<const IncomingMessage>> last;
    {
        std::lock_guard lock(lock_);
        const std::size_t n = std::min(count, messages_.size());
        last.assign(messages_.end() - static_cast<std::ptrdiff_t>(n), messages_.end());
    }
    std::vector<MessageOutgoing> result;
    result.reserve(last.size());
    for (const auto& message : last) result.emplace_back(*message);
    return result;
}

std::vector<std::shared_ptr<RoomMember>> Roombase::AddMessageAndCopyMembers(
    std::shared_ptr<const IncomingMessage> message) {
    std::lock_guard lock(lock_);
    AddMessageLocked(std::move(message));
    return clients_;
}

void Roombase::AppendStoredHistory(std::vector<IncomingMessage> messages) {
    std::lock_guard lock(lock_);
    const std::size_t skip = messages.size() > HistoryTail ? messages.size() - HistoryTail : 0;
    for (std::size_t i = skip; i < messages.size(); ++i) {
        messages_.push_back(std::make_shared<const IncomingMessage>(std::move(messages[i])));
    }
    while (messages_.size() > HistoryTail) messages_.pop_front();
}

Chatroom::Chatroom(std::string name, std::string description)
    : Chatroom(std::move(name), std::move(description), RoomKind::Chat, "0") {}

Chatroom::Chatroom(std::string name, std::string description, RoomKind kind, std::string port)
    : Roombase(std::move(name), std::move(description), kind, std::move(port)) {}

}  // namespace Program
