// The message-history store: its queue, its worker thread and its batches, and the read of a stored tail.
#include "server/storage/message_store.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "messages/json/date_time.h"
#include "server/platform/ignored_failure.h"
#include "server/storage/database.h"
#include "server/storage/statement_text.h"
#include "server/storage/write_episode.h"

namespace Program::DatabaseManager {
namespace {

constexpr std::chrono::milliseconds WorkerPause{150};
constexpr std::size_t kRowsBetweenYields = 32;
// What the queue may hold while writes fail; past either bound the oldest rows are dropped.
constexpr std::size_t RetainedRowsLimit = 100'000;
constexpr std::size_t RetainedBytesLimit = 64 * 1024 * 1024;

// Deliberately never destroyed: the worker may still run while the process ends, and nothing it uses may be
// torn down under it.
struct Store {
    std::mutex queueLock;
    std::condition_variable_any queueChanged;  // rows arrived while the worker waited for some
    bool workerWaits = false;                  // under queueLock
    std::condition_variable_any pause;         // only a stop request ends the pause early
    std::deque<room_msg_pair> queue;
    // Held from taking a batch off the queue until it is written, so that batches (the worker's and a
    // flush's) reach the tables in queue order and a flush returns only after the batch before it.
    std::mutex writerLock;
    bool closed = false;  // under writerLock: the process ends, and nothing more is written

    std::jthread worker;
};

Store& TheStore() {
    static Store* store = new Store();
    return *store;
}

std::string HistoryTable(std::string_view room) { return WithoutBlanks(room) + "_MessageHistory"; }

// The inserts, each prepared once for the connection it runs on: preparing one costs more than running it.
// Used under the connection lock. A connection replaced by a reopen stays open (closed for use) until its
// statements here are gone, so its handle cannot be taken by the new one.
class PreparedInserts {
public:
    // Ready to run, its parameters unbound.
    Sqlite::Statement& For(Sqlite::Connection& connection, const std::string& sql) {
        if (connection.Handle() != handle_) {
            statements_.clear();
            handle_ = connection.Handle();
        }
        auto it = statements_.find(sql);
        if (it == statements_.end()) it = statements_.emplace(sql, connection.Prepare(sql)).first;
        return it->second;
    }

private:
    sqlite3* handle_ = nullptr;
    std::map<std::string, Sqlite::Statement, std::less<>> statements_;
};

PreparedInserts& Inserts() {
    static auto* inserts = new PreparedInserts();  // never destroyed, as the store
    return *inserts;
}

// Runs a statement of Inserts() and leaves it ready for the next row, however the run ends.
void RunInsert(Sqlite::Statement& statement) {
    struct ResetAfter {
        Sqlite::Statement& statement;
        ~ResetAfter() { statement.Reset(); }
    } reset{statement};
    statement.Run();
}

// The caller holds the connection lock. Absent texts are stored as empty ones.
void InsertHistoryRow(Sqlite::Connection& connection, std::string_view room,
                      const std::optional<std::string>& username, const std::optional<std::string>& message,
                      const Json::DateTime& sent, const std::optional<std::string>& type) {
    Sqlite::Statement& statement =
        Inserts().For(connection, "INSERT INTO " + HistoryTable(room) +
                                      " (Username, Contents, Timestamp, Type) VALUES (@username, @contents, "
                                      "@timestamp, @type)");
    statement.BindText("@username", username.value_or(""));
    statement.BindText("@contents", message.value_or(""));
    statement.BindText("@timestamp", Json::ToStampString(sent));
    statement.BindText("@type", type.value_or(""));
    RunInsert(statement);
}

void InsertUser(Sqlite::Connection& connection, const std::string& username) {
    Sqlite::Statement& statement =
        Inserts().For(connection, "INSERT INTO Users (Username) VALUES (@username)");
    statement.BindText("@username", username);
    RunInsert(statement);
}

std::size_t RowBytes(const room_msg_pair& pair) {
    std::size_t bytes = pair.room.size();
    if (pair.message) {
        for (const auto* text : {&pair.message->Username, &pair.message->Message, &pair.message->Type}) {
            if (*text) bytes += (*text)->size();
        }
    }
    return bytes;
}

struct BatchOutcome {
    std::size_t written = 0;
    std::optional<std::string> failure;  // the engine's text of a failure that can pass
    std::deque<room_msg_pair> retry;     // the rows that failed so, in queue order
};

// Every pair in one transaction. A pair whose insert fails for good (its table is gone) loses only its own
// row, silently. A failure that can pass rolls the transaction back and hands every row not lost for good
// back for a later turn. Should BEGIN fail for good, each row goes in on its own.
BatchOutcome WriteBatch(std::deque<room_msg_pair>& batch) {
    BatchOutcome outcome;
    // Held for the whole transaction: another thread's statement on this connection would otherwise join it.
    Platform::MutexLock lock(ConnectionLock());
    ReopenIfReadOnlyLocked();
    Sqlite::Connection* open = nullptr;
    try {
        open = &Connection();
    } catch (const std::logic_error&) {
        return outcome;  // no database yet (tests): the rows wait for none
    }
    Sqlite::Connection& connection = *open;
    std::optional<Sqlite::Transaction> transaction;
    try {
        transaction.emplace(connection);
    } catch (const Sqlite::Error& error) {
        if (CanPass(error.Code())) {
            outcome.failure = error.what();
            outcome.retry = std::move(batch);
            return outcome;
        }
    } catch (...) {
        Platform::IgnoreFailure("writing a history batch");
    }
    std::vector<std::size_t> uncommitted;  // rows inserted in the open transaction
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (!batch[i].message) continue;
        // A shard that shares this CPU and was woken meanwhile gets it back within a few rows.
        if (i % kRowsBetweenYields == kRowsBetweenYields - 1) sched_yield();
        const IncomingMessage& m = *batch[i].message;
        try {
            if (batch[i].newUser) {
                InsertUser(connection, m.Username.value_or(""));
            } else {
                InsertHistoryRow(connection, batch[i].room, m.Username, m.Message, m.Sent, m.Type);
            }
            if (transaction) {
                uncommitted.push_back(i);
            } else {
                ++outcome.written;
            }
        } catch (const Sqlite::Error& error) {
            if (!CanPass(error.Code())) continue;
            outcome.failure = error.what();
            for (std::size_t row : uncommitted) outcome.retry.push_back(std::move(batch[row]));
            for (std::size_t row = i; row < batch.size(); ++row)
                outcome.retry.push_back(std::move(batch[row]));
            return outcome;
        } catch (...) {
            Platform::IgnoreFailure("writing a history batch");
        }
    }
    if (transaction) {
        try {
            transaction->Commit();
            outcome.written += uncommitted.size();
        } catch (const Sqlite::Error& error) {
            if (CanPass(error.Code())) {
                outcome.failure = error.what();
                for (std::size_t row : uncommitted) outcome.retry.push_back(std::move(batch[row]));
            }
        } catch (...) {
            Platform::IgnoreFailure("writing a history batch");
        }
    }
    return outcome;
}

// Puts rows that failed back in front of what was queued meanwhile, then drops the oldest past the bounds.
// The caller holds the writer lock. Returns how many were dropped.
std::size_t Requeue(std::deque<room_msg_pair> rows) {
    Store& store = TheStore();
    std::lock_guard lock(store.queueLock);
    store.queue.insert(store.queue.begin(), std::make_move_iterator(rows.begin()),
                       std::make_move_iterator(rows.end()));
    std::size_t bytes = 0;
    for (const room_msg_pair& pair : store.queue) bytes += RowBytes(pair);
    std::size_t dropped = 0;
    while (!store.queue.empty() && (store.queue.size() > RetainedRowsLimit || bytes > RetainedBytesLimit)) {
        bytes -= RowBytes(store.queue.front());
        store.queue.pop_front();
        ++dropped;
    }
    return dropped;
}

// Takes everything queued at this moment and writes it; returns once it is written or handed back. The
// caller holds the writer lock.
void DrainQueueLocked() {
    Store& store = TheStore();
    if (store.closed) return;
    std::deque<room_msg_pair> batch;
    {
        std::lock_guard lock(store.queueLock);
        batch.swap(store.queue);
    }
    if (batch.empty()) return;
    BatchOutcome outcome = WriteBatch(batch);
    if (outcome.failure) {
        const bool user = !outcome.retry.empty() && outcome.retry.front().newUser;
        StoreEpisode().Failed(user ? "recording a new user" : "storing message history", *outcome.failure);
        StoreEpisode().Dropped(Requeue(std::move(outcome.retry)));
    } else if (outcome.written > 0) {
        StoreEpisode().Succeeded();
    }
}

void DrainQueue() {
    std::lock_guard writer(TheStore().writerLock);
    DrainQueueLocked();
}

// The worker: sleeps while the queue is empty, writes what is queued, pauses, and on a stop request writes
// what is still queued before it ends.
void ProcessQueue(std::stop_token stop) {
    // Writing waits well; deliveries do not: where the store shares a CPU with a shard, a batch must not
    // hold the shard up. Best effort.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
    Store& store = TheStore();
    for (;;) {
        {
            std::unique_lock lock(store.queueLock);
            store.workerWaits = true;
            const bool rows = store.queueChanged.wait(lock, stop, [&] { return !store.queue.empty(); });
            store.workerWaits = false;
            if (!rows) return;
        }
        DrainQueue();
        std::unique_lock lock(store.queueLock);
        store.pause.wait_for(lock, stop, WorkerPause, [] { return false; });
        // Rows that cannot be written stay queued, so the wait above would never end the loop.
        if (stop.stop_requested()) return;
    }
}

}  // namespace

void EnqueueMessage(room_msg_pair pair) {
    Store& store = TheStore();
    bool wake = false;
    {
        std::lock_guard lock(store.queueLock);
        store.queue.push_back(std::move(pair));
        wake = std::exchange(store.workerWaits, false);
    }
    // Only a waiting worker is woken: while it writes or pauses, rows gather for its next turn.
    if (wake) store.queueChanged.notify_one();
}

void EnqueueUser(const std::string& username) {
    auto row = std::make_shared<IncomingMessage>();
    row->Username = username;
    EnqueueMessage(room_msg_pair{std::move(row), "", true});
}

void FlushMessageQueue() { DrainQueue(); }

void CloseMessageStore() {
    Store& store = TheStore();
    // Held to the end, line included, so that a second caller returns only after the first has told it.
    std::lock_guard writer(store.writerLock);
    if (store.closed) return;
    DrainQueueLocked();
    store.closed = true;
    std::size_t unstored = 0;
    {
        std::lock_guard lock(store.queueLock);
        unstored = store.queue.size();
    }
    StoreEpisode().Abandoned(unstored);
}

void StartMessageStore() {
    {
        std::lock_guard writer(TheStore().writerLock);
        TheStore().closed = false;
    }
    TheStore().worker = std::jthread(ProcessQueue);
}

void StopMessageStore() {
    Store& store = TheStore();
    if (store.worker.joinable()) {
        store.worker.request_stop();
        store.worker.join();
    }
    DrainQueue();
}

// Newest first by rowid, the order of insertion, so that only the tail is read; reversed to oldest first.
std::vector<IncomingMessage> GetMessageHistory(std::string_view room, std::size_t last) {
    constexpr auto kMaxLimit = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
    std::vector<IncomingMessage> history;
    Platform::MutexLock lock(ConnectionLock());
    auto statement =
        Connection().Prepare("SELECT Username, Contents, Timestamp, Type FROM " + HistoryTable(room) +
                             " ORDER BY rowid DESC LIMIT " + std::to_string(std::min(last, kMaxLimit)));
    while (statement.Step()) {
        IncomingMessage message;
        message.Username = statement.ColumnText(0);
        message.Message = statement.ColumnText(1);
        const std::string stamp = statement.ColumnText(2);
        const std::optional<Json::DateTime> sent = Json::ParseStamp(stamp);
        if (!sent) throw std::runtime_error("unreadable time stamp in " + HistoryTable(room) + ": " + stamp);
        message.Sent = *sent;
        message.Type = statement.ColumnText(3);
        history.push_back(std::move(message));
    }
    std::reverse(history.begin(), history.end());
    return history;
}

}  // namespace Program::DatabaseManager
