// Backpressure on a real shard: the budget and its low mark, the order in which waiting readers read again,
// and one console line for the start and one for the end of an episode.
#include "server/network/backpressure.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "server/platform/console.h"
#include "server/runtime/shards.h"

namespace Program {
namespace {

constexpr std::size_t kShard = 0;
constexpr auto kBudget = static_cast<std::ptrdiff_t>(Backpressure::Budget);
constexpr auto kLowMark = static_cast<std::ptrdiff_t>(Backpressure::LowMark);

// Runs `work` on the shard's thread and waits for it.
void OnShard(const std::function<void()>& work) {
    Shards::Start();
    std::promise<void> done;
    asio::post(Shards::Context(kShard), [&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

// A reader of the test: its timer and the object whose life it shares.
struct Reader {
    std::string name;
    std::shared_ptr<int> owner = std::make_shared<int>(0);
    std::unique_ptr<asio::steady_timer> pause;
};

TEST(Backpressure, ReadersWaitFromTheBudgetToTheLowMarkAndThoseThatWaitedLongerReadFirst) {
    std::vector<Reader> readers(3);
    std::vector<std::string> woken;
    std::promise<void> allWoken;
    OnShard([&] {
        Backpressure::Change(kShard, kBudget);
        EXPECT_FALSE(Backpressure::Saturated()) << "at the budget exactly";
        Backpressure::Change(kShard, 1);
        EXPECT_TRUE(Backpressure::Saturated());
        // "b" was woken before and found the server saturated again without reading a line.
        const std::vector<std::pair<std::string, bool>> parked = {{"a", true}, {"b", false}, {"c", true}};
        for (std::size_t i = 0; i < readers.size(); ++i) {
            Reader& reader = readers[i];
            reader.name = parked[i].first;
            reader.pause = std::make_unique<asio::steady_timer>(Shards::Context(kShard));
            reader.pause->expires_at(Backpressure::Clock::time_point::max());
            Backpressure::Park(kShard, reader.owner, *reader.pause, parked[i].second);
            reader.pause->async_wait([&, name = reader.name](std::error_code) {
                woken.push_back(name);
                if (woken.size() == readers.size()) allWoken.set_value();
            });
        }
        Backpressure::Change(kShard, -(kBudget + 1 - kLowMark));
        EXPECT_TRUE(Backpressure::Saturated()) << "at the low mark exactly";
        EXPECT_TRUE(woken.empty());
        Backpressure::Change(kShard, -1);
        EXPECT_FALSE(Backpressure::Saturated());
    });
    ASSERT_EQ(allWoken.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(woken, (std::vector<std::string>{"b", "a", "c"}));
    OnShard([&] {
        readers.clear();
        Backpressure::Change(kShard, -(kLowMark - 1));
        Backpressure::Tick(Backpressure::Clock::now() + Backpressure::CaughtUpAfter * 2);
    });
}

TEST(Backpressure, AnEpisodeIsOneWarningAndOneRecoveryLineHoweverOftenTheBudgetIsPassed) {
    std::string console;
    Platform::Console::SetOutputForTests([&](std::string_view text) { console += text; });
    OnShard([] {
        for (int pass = 0; pass < 3; ++pass) {
            Backpressure::Change(kShard, kBudget + 1);
            Backpressure::Change(kShard, -(kBudget + 1));
        }
        Backpressure::Tick(Backpressure::Clock::now());
    });
    EXPECT_EQ(console, "The server cannot keep up: it reads from its clients more slowly for now.\n");
    OnShard([] {
        const auto later = Backpressure::Clock::now() + Backpressure::CaughtUpAfter;
        Backpressure::Tick(later);
        Backpressure::Tick(later);
    });
    Platform::Console::SetOutputForTests(nullptr);
    EXPECT_EQ(console,
              "The server cannot keep up: it reads from its clients more slowly for now.\n"
              "The server keeps up again: it reads from its clients at full speed.\n");
}

}  // namespace
}  // namespace Program
