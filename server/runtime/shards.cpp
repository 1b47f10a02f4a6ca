// Shards: one io_context per thread, started once and never destroyed.
#include "server/runtime/shards.h"

#include <sched.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "server/platform/ignored_failure.h"

namespace Program::Shards {
namespace {

std::size_t AffinityCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

struct Shard {
    asio::io_context context{1};
    // Made with the shard, so that its reactor (and the descriptors it holds) exists from the start: a
    // context makes one on first use, which past the descriptor limit would fail in the middle of serving.
    asio::steady_timer reactor{context};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::atomic<double> busy{0};
};

// Deliberately never destroyed: the shard threads run until the process ends, and destroying a context
// under them during static destruction would pull it away mid-handler.
std::vector<std::unique_ptr<Shard>>& All() {
    static auto* shards = [] {
        auto* list = new std::vector<std::unique_ptr<Shard>>();
        const std::size_t count = AffinityCpus();
        for (std::size_t i = 0; i < count; ++i) list->push_back(std::make_unique<Shard>());
        return list;
    }();
    return *shards;
}

thread_local std::size_t currentIndex = NoShard;
std::atomic<std::size_t> nextIndex{0};

}  // namespace

std::size_t Count() { return All().size(); }

asio::io_context& Context(std::size_t index) { return All()[index]->context; }

std::size_t CurrentIndex() { return currentIndex; }

double Busy(std::size_t index) { return All()[index]->busy.load(std::memory_order_relaxed); }

void SetBusy(std::size_t index, double share) { All()[index]->busy.store(share, std::memory_order_relaxed); }

std::size_t NextIndex() { return nextIndex.fetch_add(1, std::memory_order_relaxed) % Count(); }

void Start() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto& shards = All();
        for (std::size_t i = 0; i < shards.size(); ++i) {
            Shard& shard = *shards[i];
            shard.guard.emplace(shard.context.get_executor());
            std::thread([&shard, i] {
                currentIndex = i;
                // The thread's first allocation makes its malloc arena, which opens a file for a moment to
                // count the CPUs: done now, not in the middle of serving, where the descriptor limit may be
                // reached.
                void* volatile first = std::malloc(64);
                std::free(first);
                while (true) {
                    try {
                        shard.context.run();
                        return;
                    } catch (...) {
                        // A task that lets an exception escape loses that task only, never a shard thread.
                        Platform::IgnoreFailure("a shard task");
                    }
                }
            }).detach();
        }
    });
}

}  // namespace Program::Shards
