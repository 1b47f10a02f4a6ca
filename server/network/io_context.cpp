// The thread pool: one asio::io_context run by hardware_concurrency threads, on which the accept loop,
// handshakes, every client's receive loops and the voice broadcast loops run as coroutines.
#include "server/network/io_context.h"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <exception>
#include <mutex>
#include <thread>

namespace Program {

namespace {
// Keeps run() from returning while there is momentarily no work; never released, like the context.
asio::executor_work_guard<asio::io_context::executor_type>* WorkGuard = nullptr;
}  // namespace

asio::io_context& IoContext() {
    // Deliberately never destroyed: the pool threads run until the process ends, and destroying the context
    // under them during static destruction would pull it away mid-handler.
    static asio::io_context* context =
        new asio::io_context(static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
    return *context;
}

void StartIoThreads() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto& context = IoContext();
        WorkGuard = new asio::executor_work_guard<asio::io_context::executor_type>(context.get_executor());
        unsigned count = std::max(2u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < count; ++i) {
            std::thread([&context] {
                while (true) {
                    try {
                        context.run();
                        return;
                    } catch (...) {
                        // A task that lets an exception escape loses that task only, never a pool thread.
                    }
                }
            }).detach();
        }
    });
}

}  // namespace Program
