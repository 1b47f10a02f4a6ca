// Shutdown: the server's end on a console control event or the console command "endall": every client is
// sent "Disconnect" and closed, the queued history rows are written, the process ends.
#include "server/console/shutdown.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "server/network/inbound_connection_handler.h"
#include "server/platform/ignored_failure.h"
#include "server/storage/message_store.h"

namespace Program {

void Shutdown() {
    static std::mutex lock;
    static bool done = false;
    std::lock_guard guard(lock);
    if (done) return;
    done = true;
    // Best effort: the rows are still written when a disconnect goes wrong, and the process ends anyway.
    try {
        ConnectionManager::InboundConnectionHandler::DisconnectAll();
    } catch (...) {
        Platform::IgnoreFailure("Shutdown: disconnecting the clients");
    }
    try {
        DatabaseManager::CloseMessageStore();
    } catch (...) {
        Platform::IgnoreFailure("Shutdown: writing the queued rows");
    }
}

void ShutdownAndExit(int status) {
    Shutdown();
    std::fflush(stdout);
    std::fflush(stderr);
    // Pool threads, relay threads and the store worker still run: nothing may be torn down under them.
    std::_Exit(status);
}

}  // namespace Program
