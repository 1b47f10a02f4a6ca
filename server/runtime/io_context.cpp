// The thread pool: one asio::io_context run by hardware_concurrency threads, on which the accept loop,
// handshakes, every client's receive loops and the voice broadcast loops run as coroutines.
#include "server/runtime/io_context.h"
#include "server/platform/ignored_failure.h"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

namespace Program {

namespace {
unsigned PoolSize() { return std::max(2u, std::thread::hardware_concurrency()); }

// The context and the guard that keeps run() from returning while there is momentarily no work.
// Deliberately never destroyed: the pool threads run until the process ends, and destroying the context
// under them during static destruction would pull it away mid-handler.
struct Pool {
    asio::io_context context{static_cast<int>(PoolSize())};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
};

Pool& ThePool() {
    static Pool* pool = new Pool();
    return *pool;
}
}  // namespace

asio::io_context& IoContext() { return ThePool().context; }

void StartIoThreads() {
    static std::once_flag once;
    std::call_once(once, [] {
        Pool& pool = ThePool();
        pool.guard.emplace(pool.context.get_executor());
        auto& context = pool.context;
        unsigned count = PoolSize();
        for (unsigned i = 0; i < count; ++i) {
            std::thread([&context] {
                while (true) {
                    try {
                        context.run();
                        return;
                    } catch (...) {
                        // A task that lets an exception escape loses that task only, never a pool thread.
                        Platform::IgnoreFailure("a pool task");
                    }
                }
            }).detach();
        }
    });
}

}  // namespace Program
