// Shards: N asio::io_contexts, each run by exactly one thread of its own (N = the CPUs this process may run
// on), created on first use and kept until the process ends. A client's sockets, timers and state belong to
// one shard, so its own paths need neither strand nor mutex; other threads reach it by posting to its shard.
#pragma once

#include <asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <limits>

namespace Program::Shards {

inline constexpr std::size_t NoShard = std::numeric_limits<std::size_t>::max();

// The CPUs of the process's affinity mask (so `taskset` is honoured), at least 1. Fixed at first use.
std::size_t Count();
// The shard's context; index < Count(). The contexts take no internal locks beyond what posting from other
// threads needs (concurrency hint 1).
asio::io_context& Context(std::size_t index);
// The shard that the calling thread runs, or NoShard on any other thread.
std::size_t CurrentIndex();
// Runs `task` on shard `to`, after what the calling thread handed that shard before. From another shard's
// thread the tasks wait in one queue for the pair of shards, and all that wait there cost the shard one
// wake-up; from any other thread, or to its own shard, the task is posted as it is. A task that throws loses
// itself only.
void Post(std::size_t to, std::function<void()> task);
// Hands out shards round robin (accepted connections); thread-safe.
std::size_t NextIndex();
// The share of the last balance period that the shard's thread spent working (0..1), as it last measured it;
// thread-safe.
double Busy(std::size_t index);
void SetBusy(std::size_t index, double share);
// Starts the shard threads (once); they inherit the caller's signal mask. Work posted before is kept.
void Start();

}  // namespace Program::Shards
