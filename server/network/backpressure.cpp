// Backpressure: the backlog of each shard, the budget and low mark that pause and resume reading on every
// shard, the waiting readers in their order, and the console lines of an overload episode.
#include "server/network/backpressure.h"

#include <atomic>
#include <cassert>
#include <mutex>
#include <utility>
#include <vector>

#include "server/output/msg_out.h"
#include "server/runtime/shards.h"

namespace Program::Backpressure {
namespace {

struct Parked {
    std::weak_ptr<void> owner;
    asio::steady_timer* pause;
};

// Shard-only, but for `anyParked`, which a shard that ends its saturation reads to know whom to wake.
struct ShardState {
    std::size_t backlog = 0;
    bool saturated = false;
    bool saturatedSinceAsked = false;
    // Woken in this order: first those that waited without reading since their last wake-up, then the rest.
    std::vector<Parked> waitedLonger;
    std::vector<Parked> readLast;
    std::atomic<bool> anyParked{false};
};

std::vector<ShardState>& States() {
    static auto* states = new std::vector<ShardState>(Shards::Count());
    return *states;
}

std::atomic<int> saturatedShards{0};

// The episode: opened by the first saturation, closed CaughtUpAfter after the last one ended.
std::mutex episodeLock;
bool episodeOpen = false;                      // under episodeLock
std::atomic<Clock::rep> lastSaturationEnd{0};  // time_since_epoch of the last shard to leave
constexpr const char* kSaturatedText =
    "The server cannot keep up: it reads from its clients more slowly for now.";
constexpr const char* kCaughtUpText = "The server keeps up again: it reads from its clients at full speed.";

void OpenEpisode() {
    std::lock_guard lock(episodeLock);
    if (episodeOpen) return;
    episodeOpen = true;
    MsgOut(kSaturatedText, MsgLevel::Warning);
}

void WakeParked(std::size_t shard) {
    ShardState& state = States()[shard];
    state.anyParked = false;
    std::vector<Parked> order;
    order.swap(state.waitedLonger);
    order.insert(order.end(), state.readLast.begin(), state.readLast.end());
    state.readLast.clear();
    // Each timer's wait completes in the order cancelled, so the readers run in this order.
    for (const Parked& parked : order) {
        if (auto alive = parked.owner.lock()) parked.pause->cancel();
    }
}

// The last saturated shard is below its low mark: every shard with waiting readers reads again.
void ResumeAll(std::size_t here) {
    auto& states = States();
    for (std::size_t shard = 0; shard < states.size(); ++shard) {
        if (!states[shard].anyParked) continue;
        if (shard == here) {
            WakeParked(shard);
        } else {
            Shards::Post(shard, [shard] {
                if (saturatedShards == 0) WakeParked(shard);
            });
        }
    }
}

}  // namespace

bool Saturated() { return saturatedShards.load() > 0; }

bool SaturatedSinceAsked(std::size_t shard) {
    ShardState& state = States()[shard];
    return std::exchange(state.saturatedSinceAsked, state.saturated);
}

void Change(std::size_t shard, std::ptrdiff_t bytes) {
    ShardState& state = States()[shard];
    assert(bytes >= 0 || state.backlog >= static_cast<std::size_t>(-bytes));
    state.backlog = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(state.backlog) + bytes);
    if (!state.saturated && state.backlog > Budget) {
        state.saturated = true;
        state.saturatedSinceAsked = true;
        if (saturatedShards.fetch_add(1) == 0) OpenEpisode();
    } else if (state.saturated && state.backlog < LowMark) {
        state.saturated = false;
        // Stored first, so that a check that finds no shard saturated also finds this time.
        lastSaturationEnd = Clock::now().time_since_epoch().count();
        if (saturatedShards.fetch_sub(1) == 1) ResumeAll(shard);
    }
}

void Park(std::size_t shard, std::weak_ptr<void> owner, asio::steady_timer& pause, bool read) {
    ShardState& state = States()[shard];
    (read ? state.readLast : state.waitedLonger).push_back(Parked{std::move(owner), &pause});
    // Seen by the shard that ends the saturation before it reads anyParked, or that shard sees this: either
    // way the reader is woken.
    state.anyParked = true;
    if (saturatedShards.load() == 0) WakeParked(shard);
}

void Tick(Clock::time_point now) {
    if (saturatedShards.load() > 0) return;
    const Clock::time_point ended{Clock::duration(lastSaturationEnd.load())};
    if (now - ended < CaughtUpAfter) return;
    std::lock_guard lock(episodeLock);
    if (!episodeOpen || saturatedShards.load() > 0) return;
    episodeOpen = false;
    MsgOut(kCaughtUpText, MsgLevel::Success);
}

}  // namespace Program::Backpressure
