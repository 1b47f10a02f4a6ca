// Tasks handed between shards: each runs on the shard it was handed to, in the order each thread handed them,
// and one that throws loses only itself.
#include "server/runtime/shards.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <utility>
#include <vector>

namespace Program {
namespace {

TEST(Shards, TasksHandedToAShardRunThereInTheOrderEachThreadHandedThem) {
    Shards::Start();
    if (Shards::Count() < 3) GTEST_SKIP() << "needs three shards";
    constexpr std::size_t kTo = 2;
    constexpr int kTasks = 2000;
    // Filled only on the receiving shard: (who handed it, its number there).
    std::vector<std::pair<std::size_t, int>> ran;
    bool elsewhere = false;
    const auto hand = [&](std::size_t from, int i) {
        Shards::Post(kTo, [&, from, i] {
            if (Shards::CurrentIndex() != kTo) elsewhere = true;
            if (i % 100 == 50) throw std::runtime_error("a task that fails");
            ran.emplace_back(from, i);
        });
    };
    // Two shards and this thread (on no shard) hand tasks at once, each its own numbers in turn.
    std::vector<std::future<void>> handed;
    for (const std::size_t from : {std::size_t{0}, std::size_t{1}}) {
        auto done = std::make_shared<std::promise<void>>();
        handed.push_back(done->get_future());
        Shards::Post(from, [&, from, done] {
            for (int i = 0; i < kTasks; ++i) hand(from, i);
            done->set_value();
        });
    }
    for (int i = 0; i < kTasks; ++i) hand(Shards::NoShard, i);
    for (auto& done : handed) done.wait();
    // Handed after all the others by each of the three, so it runs after them.
    std::promise<void> last;
    auto lastDone = last.get_future();
    int finals = 0;
    const auto finish = [&] {
        if (++finals == 3) last.set_value();
    };
    for (const std::size_t from : {std::size_t{0}, std::size_t{1}})
        Shards::Post(from, [&] { Shards::Post(kTo, finish); });
    Shards::Post(kTo, finish);
    lastDone.wait();

    EXPECT_FALSE(elsewhere);
    for (const std::size_t from : {std::size_t{0}, std::size_t{1}, Shards::NoShard}) {
        std::vector<int> order;
        for (const auto& [by, i] : ran) {
            if (by == from) order.push_back(i);
        }
        std::vector<int> expected;
        for (int i = 0; i < kTasks; ++i) {
            if (i % 100 != 50) expected.push_back(i);
        }
        EXPECT_EQ(order, expected) << "handed by " << from;
    }
}

}  // namespace
}  // namespace Program
