// The shared connection of "chatroom.db", its lock, and the write episode that goes with it.
#include "server/storage/database.h"

#include <memory>
#include <stdexcept>

#include "server/platform/ignored_failure.h"
#include "server/platform/system.h"
#include "server/storage/message_store.h"
#include "server/storage/users.h"
#include "server/storage/write_episode.h"

namespace Program::DatabaseManager {
namespace {

// Deliberately never destroyed: the store's worker may still run while the process ends.
struct Database {
    Platform::Mutex lock;
    std::unique_ptr<Sqlite::Connection> connection;  // under lock
    std::string path;                                // under lock
};

Database& TheDatabase() {
    static Database* database = new Database();
    return *database;
}

}  // namespace

WriteEpisode& StoreEpisode() {
    static WriteEpisode* episode = new WriteEpisode();
    return *episode;
}

// The mask strips an extended result code down to its primary one, so SQLITE_IOERR_WRITE (778)
// becomes 778 & 0xff = 10, SQLITE_IOERR, and counts as passing.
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

std::filesystem::path DatabasePath() { return Platform::ExecutableDirectory() / DatabaseFileName; }

// Takes no lock itself: the caller holds ConnectionLock() for the call and for as long as it uses
// the reference, since OpenConnection destroys the old connection when it installs a new one.
// Throws std::logic_error before the first open.
Sqlite::Connection& Connection() {
    Database& database = TheDatabase();
    if (!database.connection) throw std::logic_error("the database connection is not open");
    return *database.connection;
}

Platform::Mutex& ConnectionLock() { return TheDatabase().lock; }

void OpenConnection() { OpenConnection(DatabasePath().string()); }

void OpenConnection(const std::string& path) {
    StopMessageStore();
    auto connection = std::make_unique<Sqlite::Connection>(path);
    {
        Platform::MutexLock lock(ConnectionLock());
        TheDatabase().connection = std::move(connection);
        TheDatabase().path = path;
    }
    StoreEpisode().Reset(path);
    ForgetKnownUsers();
    StartMessageStore();
}

void ReopenIfReadOnlyLocked() {
    Database& database = TheDatabase();
    if (!database.connection || !database.connection->ReadOnly()) return;
    try {
        auto reopened = std::make_unique<Sqlite::Connection>(database.path);
        if (!reopened->ReadOnly()) database.connection = std::move(reopened);
    } catch (const Sqlite::Error&) {
        // Not even readable now: the old connection stays, and the write fails as it would have.
        Platform::IgnoreFailure("reopening the database");
    }
}

}  // namespace Program::DatabaseManager
