// Program.Main: the start-up order of the server and the console control handler.
// Takes no arguments and reads no environment variables of its own.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "server/config/room_layout.h"
#include "server/config/server_configuration.h"
#include "server/console/command_parser.h"
#include "server/console/shutdown.h"
#include "server/keys/encryption_handler.h"
#include "server/network/connection_manager.h"
#include "server/network/inbound_connection_handler.h"
#include "server/output/msg_out.h"
#include "server/platform/console.h"
#include "server/platform/signals.h"
#include "server/platform/system.h"
#include "server/plugins/plugin_handler.h"
#include "server/rooms/room_manager.h"
#include "server/runtime/shards.h"
#include "server/storage/database.h"
#include "server/storage/message_store.h"
#include "server/storage/schema.h"

namespace Program {
namespace {

constexpr const char* kBanner = "Corvel Server - a chat server";

// Runs on the signal thread: every client is sent "Disconnect" and closed and the queued history rows are
// written; the process then ends as the signal's default action would.
void HandleConsoleCtrl() { Shutdown(); }

// The process ends at once: no static destructors, no joins of the worker threads.
[[noreturn]] void EndProcess(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

// The settings read from "config.json" reach the subsystems that use them; the plug-ins load last, after
// every line of the configuration step, and only when the configuration named them.
void ApplySettings(const ServerConfiguration::StartupSettings& settings) {
    ConnectionManager::Port = settings.port;
    ConnectionManager::Whitelist.Append(settings.whitelist);
    ConnectionManager::Blacklist.Append(settings.blacklist);
    if (settings.loadPlugins) PluginHandler::Initialize(ServerConfiguration::Plugins);
}

void StartUp() {
    Platform::InitCulture();
    Platform::RaiseOpenFileLimit();

    ResetTextColour();
    Platform::Console::SetTitle("Corvel Server");
    MsgOut(std::string(kBanner) + "\n");

    Platform::StartControlSignalThread(HandleConsoleCtrl);

    ServerConfiguration::WriteDefaultConfigIfMissing();
    ServerConfiguration::RemoveStaleRewriteFiles();
    PluginHandler::CreateFolder();
    EncryptionHandler::Initialize();
    DatabaseManager::OpenConnection();
    DatabaseManager::StartDatabaseConnection();
    ApplySettings(ServerConfiguration::LoadServerConfiguration(ServerConfiguration::ConfigFileName));
    RoomManager::InitializeRooms(ServerConfiguration::GetRoomDefinedSchema());

    Shards::Start();
    ConnectionManager::InboundConnectionHandler::StartListener();
}

}  // namespace
}  // namespace Program

int main() {
    // Before any thread exists, so that only the signal thread ever takes the control signals.
    Platform::BlockControlSignals();
    // A vanished peer or console reader shows up as a failed write, not as the end of the process.
    ::signal(SIGPIPE, SIG_IGN);

    try {
        Program::StartUp();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Fatal: %s\n", error.what());
        Program::EndProcess(1);
    } catch (...) {
        std::fprintf(stderr, "Fatal: unknown error\n");
        Program::EndProcess(1);
    }

    Program::CommandParser::HandleInput();
    // End of console input: the queued history rows are written, then the process ends at once.
    Program::DatabaseManager::CloseMessageStore();
    Program::EndProcess(0);
}
