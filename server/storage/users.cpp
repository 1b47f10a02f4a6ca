// User records: the names known in memory, loaded from "Users" at the first handshake; a new name is written
// by the history store's worker in its next batch.
#include "server/storage/users.h"

#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "server/output/msg_out.h"
#include "server/storage/database.h"
#include "server/storage/message_store.h"

namespace Program::DatabaseManager {
namespace {

struct KnownUsers {
    std::mutex lock;
    bool loaded = false;
    std::unordered_set<std::string> names;
};

KnownUsers& Known() {
    static KnownUsers* known = new KnownUsers();
    return *known;
}

// The caller holds the set's lock. Throws when the table cannot be read; the next handshake tries again.
void LoadLocked(KnownUsers& known) {
    std::unordered_set<std::string> names;
    {
        Platform::MutexLock lock(ConnectionLock());
        auto statement = Connection().Prepare("SELECT Username FROM Users");
        while (statement.Step()) names.insert(statement.ColumnText(0));
    }
    known.names = std::move(names);
    known.loaded = true;
}

}  // namespace

void AddUser(const std::optional<std::string>& username) {
    if (!username) throw std::invalid_argument("an absent user name cannot be bound");
    KnownUsers& known = Known();
    bool added = false;
    {
        std::lock_guard lock(known.lock);
        if (!known.loaded) LoadLocked(known);
        added = known.names.insert(*username).second;
    }
    if (!added) {
        MsgOut("User '" + EscapeControls(*username) + "' is recognized previous user.", MsgLevel::Success);
        return;
    }
    // Said before the row is queued, so that a failure to store it never shows up ahead of this line.
    MsgOut("User '" + EscapeControls(*username) + "' is a new user and has been added to the record.");
    EnqueueUser(*username);
}

void ForgetKnownUsers() {
    std::lock_guard lock(Known().lock);
    Known().loaded = false;
    Known().names.clear();
}

}  // namespace Program::DatabaseManager
