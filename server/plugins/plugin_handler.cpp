// PluginHandler: loading the configured plug-in libraries from ServerPlugins/, and the calls through which
// each message text passes every loaded plug-in in configuration order.
#include "server/plugins/plugin_handler.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "server/output/msg_out.h"
#include "server/platform/code_page.h"
#include "server/platform/dynamic_library.h"
#include "server/platform/system.h"

namespace PluginHandler {
namespace {

constexpr const char* PluginFolderName = "ServerPlugins";
constexpr const char* PluginSuffix = ".so";
constexpr const char* EntryName = "PluginProcess";
// Result pointers below this value carry no text.
constexpr std::uintptr_t LowestTextAddress = 65536;

struct Plugin {
    std::string name;
    PluginProcessDelegate process;
};

// In configuration order. Filled on the main thread during start-up and only read afterwards, so the calls
// from the routing tasks need no lock.
std::vector<Plugin> Plugins;

struct FreeDeleter {
    void operator()(char* p) const noexcept { std::free(p); }
};
using ArgumentBuffer = std::unique_ptr<char, FreeDeleter>;

// The argument is the text in the locale's codeset with one zero byte after it, in a buffer that the server
// allocates with malloc and frees after the call, on every path.
std::optional<std::string> CallPlugin(PluginProcessDelegate process, const std::optional<std::string>& text) {
    ArgumentBuffer argument;
    if (text) {
        const std::string converted = Platform::ToAnsiCodePage(*text);
        argument.reset(static_cast<char*>(std::malloc(converted.size() + 1)));
        if (!argument) throw std::bad_alloc();
        std::memcpy(argument.get(), converted.data(), converted.size());
        argument.get()[converted.size()] = '\0';
    }
    const char* result = process(argument.get());
    if (reinterpret_cast<std::uintptr_t>(result) < LowestTextAddress) return std::nullopt;
    // Copied before the argument is freed: the result may point into it.
    const std::string bytes(result);
    return Platform::FromAnsiCodePage(bytes);
}

// Whatever is in the folder is loaded as native code at the next start: 0755, so that a lax umask never lets
// other users plant a library there (a stricter umask still applies).
void CreatePluginDirectoryIfMissing(const std::filesystem::path& directory) {
    if (::mkdir(directory.c_str(), 0755) == 0) return;
    int error = errno;
    if (error == EEXIST) {
        if (std::filesystem::is_directory(directory)) return;
        if (std::filesystem::exists(directory)) error = ENOTDIR;
    }
    throw std::filesystem::filesystem_error("cannot create directories", directory,
                                            std::error_code(error, std::generic_category()));
}

}  // namespace

std::filesystem::path PluginDirectory() {
    static const std::filesystem::path directory = Platform::ExecutableDirectory() / PluginFolderName;
    return directory;
}

void CreateFolder() { CreatePluginDirectoryIfMissing(PluginDirectory()); }

void Initialize(const std::vector<std::optional<std::string>>& names) {
    CreateFolder();
    for (const std::optional<std::string>& name : names) LoadPlugin(name);
}

// An absent name (a null element of "plugins") stands for the empty name.
void LoadPlugin(const std::optional<std::string>& name) {
    const std::string pluginName = name.value_or("");
    // An absolute name replaces the folder: the operator's own configuration chooses the path.
    const std::filesystem::path path = PluginDirectory() / (pluginName + PluginSuffix);
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (error || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) {
        Program::MsgOut("Plugin not found: " + Program::EscapeControls(pluginName));
        return;
    }
    PluginProcessDelegate process;
    try {
        const auto library = Platform::DynamicLibrary::Open(path);
        process = reinterpret_cast<PluginProcessDelegate>(library.Symbol(EntryName));
    } catch (const std::exception& e) {
        throw std::runtime_error("Plugin '" + pluginName + "' cannot be loaded: " + e.what());
    }
    auto it =
        std::find_if(Plugins.begin(), Plugins.end(), [&](const Plugin& p) { return p.name == pluginName; });
    if (it != Plugins.end()) {
        it->process = process;
    } else {
        Plugins.push_back({pluginName, process});
    }
    Program::MsgOut("Loaded plugin: " + Program::EscapeControls(pluginName));
}

bool HasPlugins() { return !Plugins.empty(); }

void ProcessIncomingMessage(std::optional<std::string>& text) {
    for (const Plugin& plugin : Plugins) text = CallPlugin(plugin.process, text);
}

void ResetForTests() { Plugins.clear(); }

}  // namespace PluginHandler
