// StoreRow: one history row written through the store's queue and flushed, as a room's message would be; for
// tests that need stored rows.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "messages/chat_messages.h"
#include "messages/json/date_time.h"
#include "server/storage/message_store.h"

namespace Program::Testing {

inline void StoreRow(const std::string& room, const std::optional<std::string>& username,
                     const std::optional<std::string>& text, const Json::DateTime& sent,
                     const std::optional<std::string>& type) {
    auto message = std::make_shared<IncomingMessage>();
    message->Username = username;
    message->Message = text;
    message->Sent = sent;
    message->Type = type;
    DatabaseManager::EnqueueMessage(DatabaseManager::room_msg_pair{std::move(message), room});
    DatabaseManager::FlushMessageQueue();
}

}  // namespace Program::Testing
