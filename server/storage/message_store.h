// The message-history store: the queue of (message, room) pairs that rooms fill, the worker thread that
// writes them to the rooms' history tables in batches, and the read of a room's stored tail. Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "messages/chat_messages.h"

namespace Program::DatabaseManager {

// The message-store queue element: the very message object the room holds, and the room's name.
struct room_msg_pair {
    std::shared_ptr<const IncomingMessage> message;
    std::string room;
    // A new user name rides the same queue (its Username), so that it is written in the same batches,
    // with the same promise, as the history.
    bool newUser = false;
};

// Producers (the rooms' AddMessage) put pairs here; never blocks on the database. The worker sleeps while
// the queue is empty; each turn it writes every pair queued at that moment, in queue order, in one
// transaction, then pauses 150 ms. An insert whose table is gone loses only its own row, silently. A failure
// that can pass (disk full, read-only, I/O error, busy) keeps the rows queued for the next turn, at most
// 100,000 rows or 64 MiB (the oldest are dropped past that); such a failure episode is one red console line,
// and its end, with the count of dropped rows, one green line.
void EnqueueMessage(room_msg_pair pair);
// Writes every pair still queued, in queue order, and returns when they are written or, after a failure that
// can pass, queued again (shutdown, end of input).
void FlushMessageQueue();
// The end of the process: writes every pair still queued, as FlushMessageQueue does, and then no more. Rows
// that are still unstored then (writing fails, or they came too late) are lost, and that is one red console
// line with their number, counting those dropped earlier in a failure episode that has not ended. A second
// call returns once the first has written its line.
void CloseMessageStore();
// Stops the worker after writing what is queued (tests).
void StopMessageStore();
// Queues a new user name for the table "Users" (the store's batch writes it; a name already there is
// skipped silently).
void EnqueueUser(const std::string& username);
// Starts the worker (OpenConnection does, once the connection is open), and opens a closed store again.
void StartMessageStore();
// The last `last` stored rows of the room's history table (by insertion order), oldest first. Throws on
// failure.
std::vector<IncomingMessage> GetMessageHistory(std::string_view room, std::size_t last);

}  // namespace Program::DatabaseManager
