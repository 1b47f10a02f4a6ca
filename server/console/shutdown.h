// Shutdown: the server's end on a console control event or the console command "endall": every client is
// sent "Disconnect" and closed, the queued history rows are written, the process ends. Callable from the
// signal thread or the main thread; the first caller ends the process.
#pragma once

namespace Program {

// Disconnects every client and writes the queued history rows; does not end the process. Callable from the
// console thread and the control signal thread at once: a second caller waits for the first and returns.
void Shutdown();
// Shutdown(), then the process ends at once with the status (no static destructors, no thread joins).
[[noreturn]] void ShutdownAndExit(int status);

}  // namespace Program
