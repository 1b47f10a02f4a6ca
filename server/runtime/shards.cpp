// Shards: one io_context per thread, started once and never destroyed.
#include "server/runtime/shards.h"

#include <sched.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "server/platform/ignored_failure.h"
#include "server/platform/thread_safety.h"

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

// The tasks one shard hands another: filled by the one, emptied by the other.
struct Pair {
    Platform::Mutex lock;
    std::vector<std::function<void()>> tasks GUARDED_BY(lock);
    std::vector<std::function<void()>> spare GUARDED_BY(lock);  // keeps its capacity between drains
    bool posted GUARDED_BY(lock) = false;                       // a drain is on its way
};

struct Shard {
    asio::io_context context{1};
    // Made with the shard, so that its reactor (and the descriptors it holds) exists from the start: a
    // context makes one on first use, which past the descriptor limit would fail in the middle of serving.
    asio::steady_timer reactor{context};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::atomic<double> busy{0};
    std::vector<std::unique_ptr<Pair>> from;  // by the index of the shard that hands the tasks
};

// Deliberately never destroyed: the shard threads run until the process ends, and destroying a context
// under them during static destruction would pull it away mid-handler.
std::vector<std::unique_ptr<Shard>>& All() {
    static auto* shards = [] {
        auto* list = new std::vector<std::unique_ptr<Shard>>();
        const std::size_t count = AffinityCpus();
        for (std::size_t i = 0; i < count; ++i) {
            list->push_back(std::make_unique<Shard>());
            for (std::size_t j = 0; j < count; ++j) list->back()->from.push_back(std::make_unique<Pair>());
        }
        return list;
    }();
    return *shards;
}

thread_local std::size_t currentIndex = NoShard;
std::atomic<std::size_t> nextIndex{0};

void RunTask(const std::function<void()>& task) {
    try {
        task();
    } catch (...) {
        Platform::IgnoreFailure("a shard task");
    }
}

void Drain(Pair& pair) {
    std::vector<std::function<void()>> tasks;
    {
        Platform::MutexLock lock(pair.lock);
        tasks.swap(pair.tasks);
        pair.tasks.swap(pair.spare);
        pair.posted = false;
    }
    for (const auto& task : tasks) RunTask(task);
    tasks.clear();
    Platform::MutexLock lock(pair.lock);
    if (pair.spare.capacity() < tasks.capacity()) pair.spare.swap(tasks);
}

}  // namespace

std::size_t Count() { return All().size(); }

asio::io_context& Context(std::size_t index) { return All()[index]->context; }

std::size_t CurrentIndex() { return currentIndex; }

void Post(std::size_t to, std::function<void()> task) {
    Shard& shard = *All()[to];
    const std::size_t from = currentIndex;
    if (from == NoShard || from == to) {
        asio::post(shard.context, [task = std::move(task)] { RunTask(task); });
        return;
    }
    Pair& pair = *shard.from[from];
    {
        Platform::MutexLock lock(pair.lock);
        pair.tasks.push_back(std::move(task));
        if (std::exchange(pair.posted, true)) return;
    }
    asio::post(shard.context, [&pair] { Drain(pair); });
}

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
