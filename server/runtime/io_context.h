// The thread pool: one asio::io_context run by hardware_concurrency threads, on which the accept loop,
// handshakes, every client's receive loops and the voice broadcast loops run as coroutines.
#pragma once

#include <asio/io_context.hpp>

namespace Program {

asio::io_context& IoContext();
// Starts the pool threads (once); they inherit the caller's signal mask.
void StartIoThreads();

}  // namespace Program
