// Backpressure: what each shard has taken on for its clients but not yet handed to their sockets, the budget
// past which every shard stops reading lines until that shard is below its low mark again, the readers that
// wait meanwhile, and the console lines of an overload episode.
#pragma once

#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

namespace Program::Backpressure {

using Clock = std::chrono::steady_clock;

// A shard's backlog counts the queued bytes of its clients whose sockets take bytes: what waits only for the
// shard's own turn. Bytes of a client whose socket pushes back are that client's delay, not the server's,
// and never slow anyone else. Past the budget the shard is saturated until its backlog falls below the low
// mark; while any shard is saturated, readers on every shard wait before their next line, since a room's
// members are spread over all of them.
inline constexpr std::size_t Budget = 512 * 1024;
inline constexpr std::size_t LowMark = Budget / 2;
// An episode ends once no shard has been saturated for this long, so that a server that keeps passing its
// budget shows one pair of console lines, not one per pass.
inline constexpr Clock::duration CaughtUpAfter = std::chrono::seconds(5);

// Thread-safe: true while some shard is saturated.
bool Saturated();

// On the shard `shard`: its backlog grows (or, negative, shrinks) by `bytes`. The first pass of the budget
// in an episode shows the warning; falling below the low mark wakes the waiting readers of every shard once
// no shard is saturated.
void Change(std::size_t shard, std::ptrdiff_t bytes);

// On the shard: the reader whose `pause` timer this is waits until the server reads again (its timer is
// cancelled). The caller sets the timer to wait forever first and then waits on it, unless Saturated() has
// become false meanwhile. `read` tells whether the reader handled a line since it last waited: readers that
// did not come first at the next wake-up, so that every client gets its turn. `owner` keeps the timer alive
// for as long as it is alive itself; a wake-up after it has gone is skipped.
void Park(std::size_t shard, std::weak_ptr<void> owner, asio::steady_timer& pause, bool read);

// On the shard: whether it was saturated at any time since the last call.
bool SaturatedSinceAsked(std::size_t shard);

// From any shard's periodic check: shows the recovery line once the episode has ended.
void Tick(Clock::time_point now);

}  // namespace Program::Backpressure
