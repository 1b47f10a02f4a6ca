// Console control events on Linux: SIGINT, SIGTERM, SIGHUP and SIGQUIT, taken by one sigwait thread.
// BlockControlSignals runs before any other thread exists; the handler runs once, on that thread.
#pragma once

#include <functional>

namespace Platform {

// Blocks the control signals in the calling thread; call first in main, before any thread starts, so that
// every later thread inherits the mask.
void BlockControlSignals();
// Starts the one thread that waits for a control signal, runs the handler, then ends the process as the
// default action of that signal would. Returns false when the thread could not be started.
bool StartControlSignalThread(std::function<void()> handler);

}  // namespace Platform
