// ServerConfiguration: the process-wide switches, "config.json" (its default text, its strict reading under
// the configuration file lock) and LoadServerConfiguration, which reads the settings once at start-up.
#include "server/config/server_configuration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "messages/json/utf8.h"
#include "server/output/msg_out.h"
#include "server/platform/regular_file.h"
#include "server/platform/temporary_file.h"

namespace Program::ServerConfiguration {

// These initial values hold until something assigns them. LoadServerConfiguration sets IsPrivate
// and PluginsEnabled, and only when the file gives a Boolean for them; it leaves the two message
// log switches alone.
std::atomic<bool> IsPrivate{false};
std::atomic<bool> StoreMsgLogEncrypted{false};
std::atomic<bool> DisplayDecryptedMessageLog{true};
std::atomic<bool> PluginsEnabled{false};
// A plain vector without a lock of its own, unlike the atomic switches above. Start-up fills it
// and hands it to the plug-in handler before the listener starts.
std::vector<std::optional<std::string>> Plugins;

namespace {

// The room layout reader throws when name, description, rooms or voicerooms is missing, so
// dropping one of them here would make the first start fail. LoadServerConfiguration does not read
// admins or moderators.
constexpr char kDefaultConfigText[] =
    "\r\n"
    "{\r\n"
    "    \"name\": \"Main Chat Room Server\",\r\n"
    "    \"description\": \"This is the main chat room server.\",\r\n"
    "    \"admins\": [\"admin1\", \"admin2\", \"admin3\"],\r\n"
    "    \"moderators\": [\"mod1\", \"mod2\"],\r\n"
    "    \"port\": 3000,\r\n"
    "    \"whitelist\": [],\r\n"
    "    \"blacklist\": [\"baduser1\", \"baduser2\"],\r\n"
    "    \"public\": true,\r\n"
    "    \"pluginsenabled\": true,\r\n"
    "    \"plugins\": [],\r\n"
    "    \"rooms\": [\r\n"
    "      {\r\n"
    "        \"name\": \"General Discussion\",\r\n"
    "        \"description\": \"This is a general chat room for all users.\"\r\n"
    "      },\r\n"
    "      {\r\n"
    "        \"name\": \"Secret Meeting\",\r\n"
    "        \"description\": \"This is a private chat room for important discussions.\"\r\n"
    "      },\r\n"
    "      {\r\n"
    "        \"name\": \"Tech Talk\",\r\n"
    "        \"description\": \"Discuss the latest tech news and trends.\"\r\n"
    "      }\r\n"
    "    ],\r\n"
    "    \"voicerooms\": [\r\n"
    "        {\r\n"
    "            \"name\": \"General Talk\",\r\n"
    "            \"description\": \"This is a voice chat room.\"\r\n"
    "        }\r\n"
    "    ]\r\n"
    "}\r\n";

// Serves the error messages only. The switch has no default branch, so a compiler can warn about a
// new kind, and the final return covers values outside the enumeration.
const char* KindName(Json::ValueKind kind) {
    switch (kind) {
        case Json::ValueKind::Null:
            return "Null";
        case Json::ValueKind::False:
            return "False";
        case Json::ValueKind::True:
            return "True";
        case Json::ValueKind::Number:
            return "Number";
        case Json::ValueKind::String:
            return "String";
        case Json::ValueKind::Array:
            return "Array";
        case Json::ValueKind::Object:
            return "Object";
    }
    return "Undefined";
}

// A list element of "whitelist", "blacklist" or "plugins": a name, or null for an entry without one.
std::optional<std::string> NameElement(const Json::Value& element) {
    if (element.IsNull()) return std::nullopt;
    if (element.IsString()) return element.AsString();
    throw std::logic_error(std::string("config.json: a list element is ") + KindName(element.Kind()) +
                           ", not a string or null.");
}

// Keeps order, repeats and null entries, so the user and plug-in counts in the log include entries
// without a name. One element of another kind throws and discards the whole list.
std::vector<std::optional<std::string>> Names(const Json::Value& array) {
    std::vector<std::optional<std::string>> names;
    for (const Json::Value& element : array.Elements()) names.push_back(NameElement(element));
    return names;
}

// A missing key and a value that is no array both give nullptr, so callers treat them alike. The
// pointer refers into root and must not outlive it.
const Json::Value* ArrayMember(const Json::Value& root, std::string_view key) {
    const Json::Value* value = root.Find(key);
    return value && value->IsArray() ? value : nullptr;
}

}  // namespace

// sizeof counts the terminating zero of the literal, and subtracting one keeps that byte out of
// the written file.
const std::string_view DefaultConfigText{kDefaultConfigText, sizeof kDefaultConfigText - 1};

Platform::Mutex& ConfigFileLock() {
    static Platform::Mutex lock;
    return lock;
}

Json::Value ReadConfigDocumentLocked(const std::string& fileName) {
    Platform::RegularFileRead read = Platform::ReadRegularFile(fileName, MaxConfigFileSize);
    if (read.outcome == Platform::RegularFileRead::Outcome::NotRegular)
        throw std::runtime_error("The file '" + fileName + "' is " + Platform::FileTypeName(read.type) +
                                 ", not a regular file.");
    if (read.outcome == Platform::RegularFileRead::Outcome::TooLarge)
        throw std::runtime_error("The file '" + fileName + "' is larger than " +
                                 std::to_string(MaxConfigFileSize / (1024 * 1024)) + " MiB.");
    // Json::Parse skips the byte-order mark; invalid UTF-8 becomes U+FFFD here, once.
    return Json::Parse(Utf8::Sanitize(read.bytes));
}

Json::Value ReadConfigDocument(const std::string& fileName) {
    Platform::MutexLock lock(ConfigFileLock());
    return ReadConfigDocumentLocked(fileName);
}

void WriteDefaultConfigIfMissing() {
    Platform::MutexLock lock(ConfigFileLock());
    // Only a name that leads nowhere is missing: a link in a loop, or a folder that cannot be searched, is
    // an error, not a reason to write the default text.
    struct stat status {};
    if (::stat(ConfigFileName, &status) == 0) return;
    if (errno != ENOENT)
        throw std::system_error(errno, std::generic_category(),
                                std::string("Could not read the file '") + ConfigFileName + "'");
    MsgOut("Default config.json configuration file not found, one is being created.", MsgLevel::Warning);
    // 0644 whatever the umask allows beyond that: other users must not rewrite the server's settings.
    const int fd = ::open(ConfigFileName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool written = fd >= 0;
    std::string_view rest = DefaultConfigText;
    while (written && !rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (fd >= 0 && ::close(fd) != 0) written = false;
    if (!written) throw std::runtime_error(std::string("Could not write the file '") + ConfigFileName + "'.");
}

std::string RewriteTemporaryPrefix(const std::filesystem::path& target) { return target.string() + ".tmp-"; }

void RemoveStaleRewriteFiles() {
    std::error_code error;
    const std::filesystem::path target = std::filesystem::canonical(ConfigFileName, error);
    if (error) return;
    Platform::RemoveStaleTemporaryFiles(target.parent_path(), RewriteTemporaryPrefix(target.filename()));
}

// The results go two ways: the port and the name lists are returned for the caller to pass on,
// while IsPrivate, PluginsEnabled and Plugins are set here directly. A throw part of the way
// through leaves the switches already set as they are.
StartupSettings LoadServerConfiguration(const std::string& fileName) {
    StartupSettings settings;
    const Json::Value root = ReadConfigDocument(fileName);
    if (!root.IsObject())
        throw std::logic_error(std::string("config.json: the document is ") + KindName(root.Kind()) +
                               ", not an object.");

    const Json::Value* port = root.Find("port");
    // A port given as text, such as "3000", is treated like a missing one: the default stays and a
    // warning is written.
    if (port && port->IsNumber()) {
        settings.port = port->AsInt32();
        MsgOut("Server port: " + std::to_string(settings.port));
    } else {
        MsgOut("Server port not set in config file. Default port: " + std::to_string(settings.port),
               MsgLevel::Warning);
    }

    const Json::Value* isPublic = root.Find("public");
    if (isPublic && isPublic->IsBool()) {
        // The file states the opposite of the switch: "public": true stores false in IsPrivate.
        IsPrivate = !isPublic->AsBool();
        MsgOut(std::string("Server is set to ") + (IsPrivate ? "private" : "public") + " mode.");
    } else {
        MsgOut(std::string("Server mode not set in config file. Default mode: ") +
                   (IsPrivate ? "private" : "public"),
               MsgLevel::Warning);
    }

    if (const Json::Value* whitelist = ArrayMember(root, "whitelist")) {
        settings.whitelist = Names(*whitelist);
        MsgOut("Whitelist loaded with " + std::to_string(settings.whitelist.size()) + " users.",
               MsgLevel::Info);
    }

    if (const Json::Value* blacklist = ArrayMember(root, "blacklist")) {
        settings.blacklist = Names(*blacklist);
        MsgOut("Blacklist loaded with " + std::to_string(settings.blacklist.size()) + " users.",
               MsgLevel::Info);
    }

    const Json::Value* pluginsEnabled = root.Find("pluginsenabled");
    if (pluginsEnabled && pluginsEnabled->IsBool()) {
        PluginsEnabled = pluginsEnabled->AsBool();
        MsgOut(std::string("Plugins are ") + (PluginsEnabled ? "enabled" : "disabled") + ".", MsgLevel::Info);
    }

    const Json::Value* plugins = ArrayMember(root, "plugins");
    // PluginsEnabled must be settled before this test. When plug-ins are off or the list is no
    // array, Plugins stays untouched and loadPlugins is not set.
    if (!plugins || !PluginsEnabled) return settings;
    Plugins = Names(*plugins);
    MsgOut("Found " + std::to_string(Plugins.size()) + " plugins from configuration.", MsgLevel::Info);
    // Set for an empty list as well: the default file enables plug-ins and lists none, so the log
    // reports 0 plugins and the plug-in handler is still initialised.
    settings.loadPlugins = true;
    return settings;
}

}  // namespace Program::ServerConfiguration
