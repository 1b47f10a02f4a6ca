// User records in the table "Users".
#include "server/storage/users.h"

#include <cstdint>
#include <stdexcept>

#include "server/output/msg_out.h"
#include "server/platform/ignored_failure.h"
#include "server/storage/database.h"
#include "server/storage/write_episode.h"

namespace Program::DatabaseManager {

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
        StoreEpisode().Succeeded();
        MsgOut("User '" + EscapeControls(*username) + "' is a new user and has been added to the record.");
    } catch (const Sqlite::Error& error) {
        // Not retried: the name's next handshake finds it missing and records it then.
        if (CanPass(error.Code())) StoreEpisode().Failed("recording a new user", error.what());
        // Otherwise two handshakes of one new name raced here; the second insert fails and stays silent.
    } catch (...) {
        Platform::IgnoreFailure("recording a new user");
    }
}

}  // namespace Program::DatabaseManager
