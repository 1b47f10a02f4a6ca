// DatabaseManager's storage side: the shared connection of "chatroom.db" and its lock, the schema, user
// records, and the message-history store with its queue and worker thread.
#include "server/storage/database_manager.h"
#include "server/storage/statement_text.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <thread>
#include <utility>

#include "server/output/msg_out.h"
#include "server/config/server_configuration.h"
#include "server/platform/system.h"

namespace Program::DatabaseManager {
namespace {

constexpr std::chrono::milliseconds WorkerPause{150};
// What the queue may hold while writes fail; past either bound the oldest rows are dropped.
constexpr std::size_t RetainedRowsLimit = 100'000;
constexpr std::size_t RetainedBytesLimit = 64 * 1024 * 1024;

// A failure episode of the writes to the database: its start and its end are one console line each, so that
// a failing store is seen without a line per row.
class WriteEpisode {
public:
    void Reset(std::string path) {
        std::lock_guard lock(lock_);
        path_ = std::move(path);
        failing_ = false;
        dropped_ = 0;
    }
    std::string Path() {
        std::lock_guard lock(lock_);
        return path_;
    }
    // `what` is the write that failed ("storing message history"), `reason` the engine's text.
    void Failed(std::string_view what, std::string_view reason) {
        std::string line;
        {
            std::lock_guard lock(lock_);
            if (failing_) return;
            failing_ = true;
            line = "An error occurred when " + std::string(what) + " in " + path_ + ": " +
                   std::string(reason) + ". Unstored messages are kept and retried.";
        }
        MsgOut(line, MsgLevel::Error);
    }
    void Dropped(std::size_t rows) {
        std::lock_guard lock(lock_);
        dropped_ += rows;
    }
    void Succeeded() {
        std::string line;
        {
            std::lock_guard lock(lock_);
            if (!failing_) return;
            failing_ = false;
            line = "Writing to " + path_ + " works again.";
            if (dropped_ == 1) line += " 1 queued message was dropped while it failed.";
            if (dropped_ > 1)
                line += " " + std::to_string(dropped_) + " queued messages were dropped while it failed.";
            dropped_ = 0;
        }
        MsgOut(line, MsgLevel::Success);
    }

private:
    std::mutex lock_;
    std::string path_;
    bool failing_ = false;
    std::size_t dropped_ = 0;
};

// Deliberately never destroyed: the worker may still run while the process ends, and nothing it uses may be
// torn down under it.
struct Store {
    std::mutex connectionLock;
    std::unique_ptr<Sqlite::Connection> connection;

    std::mutex queueLock;
    std::condition_variable_any queueChanged;
    std::deque<room_msg_pair> queue;
    // Held from taking a batch off the queue until it is written, so that batches (the worker's and a
    // flush's) reach the tables in queue order and a flush returns only after the batch before it.
    std::mutex writerLock;

    WriteEpisode episode;
    std::jthread worker;
};

Store& TheStore() {
    static Store* store = new Store();
    return *store;
}

std::string FixedTableReferencingUsers(const std::string& table) {
    return "CREATE TABLE IF NOT EXISTS " + table +
           " (ID INTEGER PRIMARY KEY AUTOINCREMENT, UserID INTEGER NOT NULL, FOREIGN KEY (UserID) REFERENCES "
           "Users(ID))";
}

const std::vector<std::string>& FixedTableStatements() {
    static const std::vector<std::string> statements = {
        IndentedLines({{20, "CREATE TABLE IF NOT EXISTS Users ("},
                       {24, "ID INTEGER PRIMARY KEY AUTOINCREMENT,"},
                       {24, "Username TEXT NOT NULL UNIQUE"},
                       {20, ")"}}),
        "CREATE TABLE IF NOT EXISTS Users (ID INTEGER PRIMARY KEY AUTOINCREMENT, Username TEXT NOT NULL "
        "UNIQUE)",
        FixedTableReferencingUsers("Admins"),
        FixedTableReferencingUsers("Moderators"),
        FixedTableReferencingUsers("Whitelist"),
        FixedTableReferencingUsers("Blacklist"),
        IndentedLines({{16, "CREATE TABLE IF NOT EXISTS MessageHistory ("},
                       {20, "ID INTEGER PRIMARY KEY AUTOINCREMENT,"},
                       {20, "Username TEXT NOT NULL,"},
                       {20, "Contents TEXT NOT NULL,"},
                       {20, "Timestamp DATETIME DEFAULT CURRENT_TIMESTAMP,"},
                       {20, "FOREIGN KEY (Username) REFERENCES Users(Username)"},
                       {16, ")"}}),
    };
    return statements;
}

std::string HistoryTable(std::string_view room) { return WithoutBlanks(room) + "_MessageHistory"; }

void ExecuteLocked(Sqlite::Connection& connection, const std::string& sql) {
    std::lock_guard lock(TheStore().connectionLock);
    connection.Execute(sql);
}

// The caller holds the connection lock. Absent texts are stored as empty ones.
void InsertHistoryRow(Sqlite::Connection& connection, std::string_view room,
                      const std::optional<std::string>& username, const std::optional<std::string>& message,
                      const Json::DateTime& sent, const std::optional<std::string>& type) {
    auto statement =
        connection.Prepare("INSERT INTO " + HistoryTable(room) +
                           " (Username, Contents, Timestamp, Type) VALUES (@username, @contents, "
                           "@timestamp, @type)");
    statement.BindText("@username", username.value_or(""));
    statement.BindText("@contents", message.value_or(""));
    statement.BindText("@timestamp", Json::ToStampString(sent));
    statement.BindText("@type", type.value_or(""));
    statement.Run();
}

// Failures that the same write can get past later: a full disk, a read-only file, an I/O error, a busy or
// locked database, a journal that could not be opened. Any other (above all a table that is gone) is final.
bool CanPass(int code) {
    switch (code & 0xff) {
        case SQLITE_FULL:
        case SQLITE_READONLY:
        case SQLITE_IOERR:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_CANTOPEN:
            return true;
        default:
            return false;
    }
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
    Store& store = TheStore();
    BatchOutcome outcome;
    // Held for the whole transaction: another thread's statement on this connection would otherwise join it.
    std::lock_guard lock(store.connectionLock);
    if (!store.connection) return outcome;
    Sqlite::Connection& connection = *store.connection;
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
    }
    std::vector<std::size_t> uncommitted;  // rows inserted in the open transaction
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (!batch[i].message) continue;
        const IncomingMessage& m = *batch[i].message;
        try {
            InsertHistoryRow(connection, batch[i].room, m.Username, m.Message, m.Sent, m.Type);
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

// Takes everything queued at this moment and writes it; returns once it is written or handed back.
void DrainQueue() {
    Store& store = TheStore();
    std::lock_guard writer(store.writerLock);
    std::deque<room_msg_pair> batch;
    {
        std::lock_guard lock(store.queueLock);
        batch.swap(store.queue);
    }
    if (batch.empty()) return;
    BatchOutcome outcome = WriteBatch(batch);
    if (outcome.failure) {
        store.episode.Failed("storing message history", *outcome.failure);
        store.episode.Dropped(Requeue(std::move(outcome.retry)));
    } else if (outcome.written > 0) {
        store.episode.Succeeded();
    }
}

// A write that is rolled back leaves the file as it was, yet meets whatever would stop the store's writes.
void WarnIfNotWritable(Sqlite::Connection& connection) {
    std::string reason;
    {
        std::lock_guard lock(TheStore().connectionLock);
        try {
            Sqlite::Transaction probe(connection);
            std::int64_t version = 0;
            {
                auto read = connection.Prepare("PRAGMA user_version");
                if (read.Step()) version = read.ColumnInt64(0);
            }
            connection.Execute("PRAGMA user_version = " + std::to_string(version));
            return;
        } catch (const std::exception& error) {
            reason = error.what();
        }
    }
    MsgOut("The database " + TheStore().episode.Path() + " cannot be written: " + reason +
               ". Messages and new users are not stored while this lasts.",
           MsgLevel::Warning);
}

// The worker: sleeps while the queue is empty, writes what is queued, pauses, and on a stop request writes
// what is still queued before it ends.
void ProcessQueue(std::stop_token stop) {
    Store& store = TheStore();
    for (;;) {
        {
            std::unique_lock lock(store.queueLock);
            if (!store.queueChanged.wait(lock, stop, [&] { return !store.queue.empty(); })) return;
        }
        DrainQueue();
        std::unique_lock lock(store.queueLock);
        store.queueChanged.wait_for(lock, stop, WorkerPause, [] { return false; });
    }
}

}  // namespace

std::filesystem::path DatabasePath() { return Platform::ExecutableDirectory() / DatabaseFileName; }

std::string ConnectionString() { return "Data Source=" + DatabasePath().string(); }

Sqlite::Connection& Connection() {
    Store& store = TheStore();
    if (!store.connection) throw std::logic_error("the database connection is not open");
    return *store.connection;
}

std::mutex& ConnectionLock() { return TheStore().connectionLock; }

void OpenConnection() { OpenConnection(DatabasePath().string()); }

void OpenConnection(const std::string& path) {
    Store& store = TheStore();
    StopMessageStore();
    auto connection = std::make_unique<Sqlite::Connection>(path);
    {
        std::lock_guard lock(store.connectionLock);
        store.connection = std::move(connection);
    }
    store.episode.Reset(path);
    store.worker = std::jthread(ProcessQueue);
}

void StartDatabaseConnection() {
    const Json::Value document = ServerConfiguration::ReadConfigDocument();
    Sqlite::Connection& connection = Connection();
    for (const std::string& statement : FixedTableStatements()) ExecuteLocked(connection, statement);
    for (const char* key : {"rooms", "voicerooms"}) {
        if (const Json::Value* rooms = document.Find(key))
            CreateRoomsAndMessageHistoryTables(connection, *rooms);
    }
    WarnIfNotWritable(connection);
}

void CreateRoomsAndMessageHistoryTables(Sqlite::Connection& connection, const Json::Value& roomArray) {
    if (!roomArray.IsArray()) throw std::invalid_argument("a room list of config.json is not an array");
    for (const Json::Value& room : roomArray.Elements()) {
        if (!room.IsObject()) throw std::invalid_argument("a room of config.json is not an object");
        const Json::Value* name = room.Find("name");
        if (name == nullptr) throw std::out_of_range("a room of config.json has no \"name\"");
        if (!name->IsString()) throw std::invalid_argument("a room name of config.json is not a string");
        const std::string table = WithoutBlanks(name->AsString());
        ExecuteLocked(connection, IndentedLines({{16, "CREATE TABLE IF NOT EXISTS " + table + " ("},
                                                 {20, "ID INTEGER PRIMARY KEY AUTOINCREMENT,"},
                                                 {20, "RoomID INTEGER NOT NULL,"},
                                                 {20, "FOREIGN KEY (RoomID) REFERENCES Rooms(ID)"},
                                                 {16, ")"}}));
        ExecuteLocked(connection,
                      IndentedLines({{16, "CREATE TABLE IF NOT EXISTS " + table + "_MessageHistory ("},
                                     {20, "ID INTEGER PRIMARY KEY AUTOINCREMENT,"},
                                     {20, "Username TEXT NOT NULL,"},
                                     {20, "Contents TEXT NOT NULL,"},
                                     {20, "Timestamp DATETIME DEFAULT CURRENT_TIMESTAMP,"},
                                     {20, "Type TEXT NOT NULL,  -- Adding the 'Type' column"},
                                     {20, "FOREIGN KEY (Username) REFERENCES Users(Username)"},
                                     {16, ")"}}));
    }
}

void AddUser(const std::optional<std::string>& username) {
    if (!username) throw std::invalid_argument("an absent user name cannot be bound");
    std::int64_t count = 0;
    {
        std::lock_guard lock(ConnectionLock());
        auto statement = Connection().Prepare("SELECT COUNT(1) FROM Users WHERE Username = @username");
        statement.BindText("@username", *username);
        if (statement.Step()) count = statement.ColumnInt64(0);
    }
    if (count > 0) {
        MsgOut("User '" + EscapeControls(*username) + "' is recognized previous user.", MsgLevel::Success);
        return;
    }
    try {
        {
            std::lock_guard lock(ConnectionLock());
            auto statement = Connection().Prepare("INSERT INTO Users (Username) VALUES (@username)");
            statement.BindText("@username", *username);
            statement.Run();
        }
        TheStore().episode.Succeeded();
        MsgOut("User '" + EscapeControls(*username) + "' is a new user and has been added to the record.");
    } catch (const Sqlite::Error& error) {
        // Not retried: the name's next handshake finds it missing and records it then.
        if (CanPass(error.Code())) TheStore().episode.Failed("recording a new user", error.what());
        // Otherwise two handshakes of one new name raced here; the second insert fails and stays silent.
    } catch (...) {
    }
}

void EnqueueMessage(room_msg_pair pair) {
    Store& store = TheStore();
    {
        std::lock_guard lock(store.queueLock);
        store.queue.push_back(std::move(pair));
    }
    store.queueChanged.notify_one();
}

void FlushMessageQueue() { DrainQueue(); }

void StopMessageStore() {
    Store& store = TheStore();
    if (store.worker.joinable()) {
        store.worker.request_stop();
        store.worker.join();
    }
    DrainQueue();
}

void AddMessageToRoom(std::string_view room, const std::optional<std::string>& username,
                      const std::optional<std::string>& message, const Json::DateTime& sent,
                      const std::optional<std::string>& type) {
    try {
        std::lock_guard lock(ConnectionLock());
        InsertHistoryRow(Connection(), room, username, message, sent, type);
    } catch (...) {
        // The row is lost; the message stays in the room's history in memory.
    }
}

// Newest first by rowid, the order of insertion, so that only the tail is read; reversed to oldest first.
std::vector<IncomingMessage> GetMessageHistory(std::string_view room, std::size_t last) {
    constexpr auto kMaxLimit = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
    std::vector<IncomingMessage> history;
    std::lock_guard lock(ConnectionLock());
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
