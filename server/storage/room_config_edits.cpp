// DatabaseManager's console room edits: a room's two tables created and dropped, and the room added to (or
// removed from) "config.json" by rewriting the whole file in the indented form.
#include "server/storage/room_config_edits.h"

#include <filesystem>
#include <initializer_list>
#include <stdexcept>

#include "messages/json/indented_writer.h"
#include "server/config/server_configuration.h"
#include "server/output/msg_out.h"
#include "server/platform/temporary_file.h"
#include "server/storage/database.h"
#include "server/storage/statement_text.h"

namespace Program::DatabaseManager {
namespace {

const char* TargetArrayKey(const std::string& kind) { return kind == "chat" ? "rooms" : "voicerooms"; }

const Json::Value& RootObject(const Json::Value& root) {
    if (!root.IsObject()) {
        throw std::logic_error("config.json: the document is not an object.");
    }
    return root;
}

const std::vector<Json::Value>& TargetArray(const Json::Value& value, const char* key) {
    if (!value.IsArray()) {
        throw std::logic_error(std::string("The value of \"") + key + "\" in config.json is not an array.");
    }
    return value.Elements();
}

// A crash at any moment leaves either the old or the new file whole: the new text is written to a file of
// its own, flushed to disk, and only then renamed over the old one.
void ReplaceFileContents(const std::filesystem::path& target, std::string_view text) {
    Platform::TemporaryFile file(ServerConfiguration::RewriteTemporaryPrefix(target));
    file.CopyModeFrom(target);
    file.Write(text);
    file.Sync();
    file.RenameOver(target);
    Platform::SyncDirectoryOf(target);
}

// The name, its blanks removed, names exactly the room's own two tables: an unquoted identifier that is no
// keyword of the engine, none of the server's own tables and no other room's history table.
bool IsAcceptedRoomName(std::string_view name) {
    const std::string table = WithoutBlanks(name);
    return IsUnquotedIdentifier(table) &&
           sqlite3_keyword_check(table.data(), static_cast<int>(table.size())) == 0 &&
           !IsServerTable(table) && !IsHistoryTableName(table);
}

}  // namespace

// A refused name or a failed statement fails the caller too, so that config.json never gains a room whose
// tables the next start cannot make.
void CreateRoom(const std::string& name) {
    try {
        if (!IsAcceptedRoomName(name)) {
            throw std::invalid_argument("'" + name + "' does not name a room's own tables.");
        }
        const std::string table = WithoutBlanks(name);
        {
            Platform::MutexLock lock(ConnectionLock());
            ReopenIfReadOnlyLocked();
            Sqlite::Connection& connection = Connection();
            // Both tables or neither: the engine may refuse the second name alone ("sqlite" gives the
            // reserved "sqlite_MessageHistory").
            Sqlite::Transaction transaction(connection);
            for (const std::string& statement : RoomTableStatements(table, 12, 16, 20))
                connection.Execute(statement);
            transaction.Commit();
        }
        MsgOut("Room " + name + " created successfully.");
    } catch (...) {
        MsgOut("An unexpected error occurred when creating " + name + ".", MsgLevel::Error);
        throw;
    }
}

void CreateRoom(const std::string& name, const std::string& kind) {
    CreateRoom(name);
    UpdateConfigFile(name, kind, "create", std::string("A new room"));
}

void UpdateConfigFile(const std::string& name, const std::string& kind, const std::string& action,
                      const std::optional<std::string>& description) {
    const std::filesystem::path path = ServerConfiguration::ConfigFileName;
    Platform::MutexLock lock(ServerConfiguration::ConfigFileLock());
    const Json::Value root = ServerConfiguration::ReadConfigDocumentLocked(path.string());
    const Json::Value updated = action == "create" ? AddRoomToConfig(root, name, kind, description)
                                                   : RemoveRoomFromConfig(root, name, kind);
    // Built whole before the file is touched, so a failure above leaves config.json as it was.
    const std::string text = Json::ToIndentedJson(updated);
    // A linked config.json stays a link: the file it leads to is the one replaced.
    ReplaceFileContents(std::filesystem::canonical(path), text);
}

// A copy of the root in which every array under the kind's key is replaced by edit(its elements); every other
// member, and the order of all of them, stays as it was.
template <class Edit>
Json::Value WithTargetArrays(const Json::Value& root, const std::string& kind, Edit edit) {
    const char* key = TargetArrayKey(kind);
    std::vector<Json::Value::Member> members;
    for (const auto& [memberKey, value] : RootObject(root).Members()) {
        if (memberKey != key) {
            members.emplace_back(memberKey, value);
            continue;
        }
        members.emplace_back(memberKey, Json::Value::Array(edit(TargetArray(value, key))));
    }
    return Json::Value::Object(std::move(members));
}

Json::Value AddRoomToConfig(const Json::Value& root, const std::string& name, const std::string& kind,
                            const std::optional<std::string>& description) {
    return WithTargetArrays(root, kind, [&](const std::vector<Json::Value>& old) {
        std::vector<Json::Value> elements = old;
        elements.push_back(Json::Value::Object({
            {"name", Json::Value::String(name)},
            {"description", description ? Json::Value::String(*description) : Json::Value::Null()},
        }));
        return elements;
    });
}

Json::Value RemoveRoomFromConfig(const Json::Value& root, const std::string& name, const std::string& kind) {
    return WithTargetArrays(root, kind, [&](const std::vector<Json::Value>& old) {
        std::vector<Json::Value> kept;
        for (const Json::Value& element : old) {
            const Json::Value* elementName = element.Find("name");
            if (elementName == nullptr) {
                throw std::out_of_range("config.json: a room has no \"name\".");
            }
            bool matches = false;
            if (elementName->IsString()) {
                matches = elementName->AsString() == name;
            } else if (!elementName->IsNull()) {
                throw std::logic_error("A room name of config.json is not a string.");
            }
            if (!matches) kept.push_back(element);
        }
        return kept;
    });
}

void DeleteRoom(const std::string& name) {
    const std::string table = WithoutBlanks(name);
    // Only a room's own pair of tables is ever dropped, never another room's history table alone.
    if (!IsUnquotedIdentifier(table) || IsServerTable(table) || IsHistoryTableName(table)) {
        throw std::invalid_argument("'" + name + "' does not name a room's own tables.");
    }
    {
        Platform::MutexLock lock(ConnectionLock());
        ReopenIfReadOnlyLocked();
        Sqlite::Connection& connection = Connection();
        connection.Execute("DROP TABLE IF EXISTS " + table + ";");
        connection.Execute("DROP TABLE IF EXISTS " + table + "_MessageHistory;");
    }
    MsgOut("Room '" + name + "' deleted successfully.", MsgLevel::Success);
}

}  // namespace Program::DatabaseManager
