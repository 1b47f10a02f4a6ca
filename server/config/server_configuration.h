// ServerConfiguration: the process-wide switches, "config.json" (its default text, its strict reading under
// the configuration file lock) and LoadServerConfiguration, which reads the settings once at start-up.
// The switches are atomics, safe from any thread; Plugins is written once at start-up before any reader runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "messages/json/value.h"
#include "server/platform/thread_safety.h"

namespace Program::ServerConfiguration {

inline constexpr const char* ConfigFileName = "config.json";  // in the working directory
inline constexpr std::int32_t DefaultPort = 3000;

extern std::atomic<bool> IsPrivate;                   // false at start
extern std::atomic<bool> StoreMsgLogEncrypted;        // false at start
extern std::atomic<bool> DisplayDecryptedMessageLog;  // true at start
extern std::atomic<bool> PluginsEnabled;              // false at start
// Written once at start-up before any reader runs; a null element of "plugins" is an absent name.
extern std::vector<std::optional<std::string>> Plugins;

// The default text of "config.json" (888 ASCII characters, CR LF line ends).
extern const std::string_view DefaultConfigText;

// Serialises every read of "config.json" and its rewrite.
Platform::Mutex& ConfigFileLock();

// What a reading of "config.json" takes in at most: a file is never read without bound.
inline constexpr std::size_t MaxConfigFileSize = 16 * 1024 * 1024;

// Reads the whole file (a UTF-8 byte-order mark is skipped) and parses it strictly. Only a regular file of at
// most MaxConfigFileSize bytes is read, without blocking (a FIFO or a device in its place is refused, not
// opened). Throws std::runtime_error (file unreadable, not a regular file, too large) or Json::JsonError.
Json::Value ReadConfigDocumentLocked(const std::string& fileName = ConfigFileName) REQUIRES(ConfigFileLock());
// The same, taking the lock for the read.
Json::Value ReadConfigDocument(const std::string& fileName = ConfigFileName);

// Start-up step: when no "config.json" exists, the warning line and the default text (no byte-order mark).
// A name that cannot be looked up for another reason (a link in a loop, say) throws instead.
void WriteDefaultConfigIfMissing();

// The prefix of the temporary file that the rewrite of `target` (the file config.json leads to) writes
// beside it before renaming it over the target.
std::string RewriteTemporaryPrefix(const std::filesystem::path& target);
// Start-up step: removes the temporary files that a rewrite killed midway left beside that file.
void RemoveStaleRewriteFiles();

// What start-up hands to the connection manager: the listening port and the two initial name lists.
struct StartupSettings {
    std::int32_t port = DefaultPort;
    std::vector<std::optional<std::string>> whitelist;
    std::vector<std::optional<std::string>> blacklist;
    bool loadPlugins = false;  // plug-ins enabled and "plugins" an array: Plugins holds the names to load
};

// Reads port, mode, white list, black list and plug-in settings, with their console lines. Sets IsPrivate,
// PluginsEnabled and Plugins; returns the rest for start-up to apply. Every failure goes to the caller.
StartupSettings LoadServerConfiguration(const std::string& fileName);

}  // namespace Program::ServerConfiguration
