// ServerConfiguration: the process-wide switches, "config.json" (its default text, its strict reading under
// the configuration file lock) and LoadServerConfiguration, which applies the settings once at start-up.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "messages/json/value.h"

namespace Program::ServerConfiguration {

inline constexpr const char* ConfigFileName = "config.json";  // in the working directory

extern std::atomic<bool> IsPrivate;                   // false at start
extern std::atomic<bool> StoreMsgLogEncrypted;        // false at start
extern std::atomic<bool> DisplayDecryptedMessageLog;  // true at start
extern std::atomic<bool> PluginsEnabled;              // false at start
// Written once at start-up before any reader runs; a null element of "plugins" is an absent name.
extern std::vector<std::optional<std::string>> Plugins;

// The default text of "config.json" (888 ASCII characters, CR LF line ends).
extern const std::string_view DefaultConfigText;

// Serialises every read of "config.json" and its rewrite.
std::mutex& ConfigFileLock();

// Reads the whole file (a UTF-8 byte-order mark is skipped) and parses it strictly. The caller holds
// ConfigFileLock. Throws std::runtime_error (file unreadable) or Json::JsonError.
Json::Value ReadConfigDocumentLocked(const std::string& fileName = ConfigFileName);
// The same, taking the lock for the read.
Json::Value ReadConfigDocument(const std::string& fileName = ConfigFileName);

// Start-up step: when no "config.json" exists, the warning line and the default text (no byte-order mark).
void WriteDefaultConfigIfMissing();

// Applies port, mode, white list, black list and plug-in settings, with their console lines; loads the
// enabled plug-ins at its end. Every failure goes to the caller.
void LoadServerConfiguration(const std::string& fileName);

}  // namespace Program::ServerConfiguration
