// PluginHandler: native plug-ins in ServerPlugins/ beside the executable, loaded at start-up and never
// unloaded, and the chain that passes a message text through each of them in configuration order.
// Loading happens at start-up before any client is accepted; afterwards the chain is only read, from any
// thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace PluginHandler {

// A plug-in's exported "PluginProcess": extern "C" char* PluginProcess(char* text). The argument is the
// server's buffer for the call (NULL for an absent text); the result stays the plug-in's, and a value below
// 65536 means no text.
using PluginProcessDelegate = char* (*)(char*);

// ServerPlugins/ in the executable's directory.
std::filesystem::path PluginDirectory();
// Creates the folder when missing (start-up, before the configuration is read).
void CreateFolder();
// Creates the folder when missing, then loads every name in order (start-up, once the configured list is
// known). Runs before any client is accepted: the loaded chain is only read afterwards.
void Initialize(const std::vector<std::optional<std::string>>& names);
// Loads ServerPlugins/<name>.so; "Plugin not found: " + name when there is no file; throws when the file is
// no loadable library or lacks "PluginProcess".
void LoadPlugin(const std::optional<std::string>& name);
// True when at least one plug-in is loaded.
bool HasPlugins();
// Replaces the text by the chain's result (each plug-in receives the previous one's result; absent = NULL).
// Throws when a result cannot be converted from the locale's codeset.
void ProcessIncomingMessage(std::optional<std::string>& text);
// Tests: forgets the loaded plug-ins (the libraries stay loaded).
void ResetForTests();

}  // namespace PluginHandler
