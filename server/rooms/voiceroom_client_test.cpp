// Tests of the voice relay with fake members: who hears whom in a voice room, that datagrams are shared and
// kept in order, that leaving ends a member's relay both ways, and that leaving never needs a pool thread.
#include "server/rooms/voiceroom_client.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/rooms/fake_room_member.h"
#include "server/rooms/rooms.h"

namespace Program {
namespace {

using namespace std::chrono_literals;
constexpr auto kTimeout = 20s;
// For checks that something does NOT arrive; never a bound on how fast anything is.
constexpr auto kQuiet = 150ms;

AudioDatagram Datagram(const std::string& text) {
    std::vector<std::byte> bytes;
    for (char c : text) bytes.push_back(static_cast<std::byte>(c));
    return std::make_shared<const std::vector<std::byte>>(std::move(bytes));
}

std::string Text(const AudioDatagram& datagram) {
    std::string text;
    for (std::byte b : *datagram) text.push_back(static_cast<char>(b));
    return text;
}

// A member with a real incoming-audio queue and arrival callback, recording the audio sent to it. After
// Forbid(), any use of its voice side by a relay is recorded as a fault.
class FakeVoiceMember : public RoomMember {
public:
    explicit FakeVoiceMember(std::string username) : username_(std::move(username)) {}

    const std::string& Username() const override { return username_; }
    std::string CurrentRoom() const override {
        std::lock_guard lock(lock_);
        return room_;
    }
    std::shared_ptr<Roombase> Room() const override { return nullptr; }
    void SetCurrentRoom(Roombase& room) override {
        std::lock_guard lock(lock_);
        room_ = room.Name;
    }
    void SendMessageToClient(std::shared_ptr<const std::string>) override {}
    std::size_t Shard() const override { return 0; }
    void MoveToShard(std::size_t) override {}

    std::optional<AudioDatagram> TryTakeIncomingAudio() override {
        std::lock_guard lock(lock_);
        if (forbidden_) faults_.push_back("audio taken after the relay ended");
        if (incoming_.empty()) return std::nullopt;
        AudioDatagram datagram = std::move(incoming_.front());
        incoming_.pop_front();
        changed_.notify_all();
        return datagram;
    }
    void SendAudioToMember(const AudioDatagram& datagram) override {
        std::lock_guard lock(lock_);
        if (forbidden_) faults_.push_back("audio sent after the relay ended");
        received_.push_back(datagram);
        changed_.notify_all();
    }
    void SetAudioArrivedCallback(std::function<void()> callback) override {
        std::function<void()> previous;
        std::lock_guard lock(callbackLock_);
        previous = std::exchange(callback_, std::move(callback));
    }

    // The member's client sends a datagram to its server port.
    void Speak(const AudioDatagram& datagram) {
        {
            std::lock_guard lock(lock_);
            incoming_.push_back(datagram);
        }
        std::lock_guard lock(callbackLock_);
        if (callback_) callback_();
    }
    void Speak(const std::string& text) { Speak(Datagram(text)); }

    // Waits until `count` datagrams have arrived in all; returns them (fails the test on timeout).
    std::vector<AudioDatagram> WaitForReceived(std::size_t count) {
        std::unique_lock lock(lock_);
        if (!changed_.wait_for(lock, kTimeout, [&] { return received_.size() >= count; }))
            ADD_FAILURE() << username_ << " received " << received_.size() << " of " << count << " datagrams";
        return received_;
    }
    // Waits until a datagram with this text has arrived (fails the test on timeout).
    void WaitForText(const std::string& text) {
        std::unique_lock lock(lock_);
        auto arrived = [&] {
            return std::any_of(received_.begin(), received_.end(),
                               [&](const auto& d) { return Text(d) == text; });
        };
        EXPECT_TRUE(changed_.wait_for(lock, kTimeout, arrived)) << username_ << " never received " << text;
    }
    std::vector<std::string> ReceivedTexts() {
        std::lock_guard lock(lock_);
        std::vector<std::string> texts;
        for (const auto& datagram : received_) texts.push_back(Text(datagram));
        return texts;
    }
    // Waits until the relay has taken every datagram spoken so far.
    void WaitUntilTaken() {
        std::unique_lock lock(lock_);
        EXPECT_TRUE(changed_.wait_for(lock, kTimeout, [&] { return incoming_.empty(); })) << username_;
    }
    std::size_t Waiting() {
        std::lock_guard lock(lock_);
        return incoming_.size();
    }
    void Forbid() {
        std::lock_guard lock(lock_);
        forbidden_ = true;
    }
    std::vector<std::string> Faults() {
        std::lock_guard lock(lock_);
        return faults_;
    }

private:
    const std::string username_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::string room_;
    std::deque<AudioDatagram> incoming_;
    std::vector<AudioDatagram> received_;
    bool forbidden_ = false;
    std::vector<std::string> faults_;
    std::mutex callbackLock_;
    std::function<void()> callback_;
};

std::size_t ThreadCount() {
    auto tasks = std::filesystem::directory_iterator("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

std::set<pid_t> ThreadIds() {
    std::set<pid_t> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(static_cast<pid_t>(std::stoi(entry.path().filename().string())));
    return ids;
}

// A joined thread may stay listed for a moment while the kernel releases it.
void ExpectThreadCount(std::size_t expected) {
    for (auto deadline = std::chrono::steady_clock::now() + kTimeout;
         ThreadCount() != expected && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(ThreadCount(), expected);
}

// The broadcast tasks run on a pool of two threads of the test's own, small enough to block them all.
class VoiceRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 2; ++i) pool_.emplace_back([this] { io_.run(); });
        SetBroadcastExecutorForTests(io_.get_executor());
    }
    // Every relay is gone by now; each stopped broadcast task must still finish once a thread is free.
    void TearDown() override {
        SetBroadcastExecutorForTests(std::nullopt);
        work_.reset();
        for (auto deadline = std::chrono::steady_clock::now() + kTimeout;
             !io_.stopped() && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(io_.stopped()) << "a broadcast task never finished";
        io_.stop();
        pool_.clear();
    }

    static std::shared_ptr<FakeVoiceMember> Member(const std::string& name) {
        return std::make_shared<FakeVoiceMember>(name);
    }

    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
    std::vector<std::jthread> pool_;
};

TEST_F(VoiceRelayTest, AudioReachesEveryOtherUserNameUnchangedSharedAndInOrder) {
    auto room = std::make_shared<Voiceroom>("General Talk", "", "0");
    auto ann = Member("ann"), annToo = Member("ann"), bob = Member("bob"), cid = Member("cid");
    for (const auto& member : {ann, annToo, bob, cid}) room->AddClient(member);
    EXPECT_EQ(cid->CurrentRoom(), "General Talk");

    const AudioDatagram first = Datagram(std::string("\0\x01\xff", 3));
    ann->Speak(first);
    ann->Speak("a2");
    annToo->Speak("t1");
    bob->Speak("b1");

    // bob and cid hear both connections of ann; the two ann connections hear bob but never each other.
    const auto atBob = bob->WaitForReceived(3);
    const auto atCid = cid->WaitForReceived(4);
    ann->WaitForReceived(1);
    annToo->WaitForReceived(1);
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(ann->ReceivedTexts(), std::vector<std::string>{"b1"});
    EXPECT_EQ(annToo->ReceivedTexts(), std::vector<std::string>{"b1"});
    ASSERT_EQ(bob->ReceivedTexts().size(), 3u);
    ASSERT_EQ(cid->ReceivedTexts().size(), 4u);

    // Each speaker's datagrams keep their order; one listener's copy is the very object the speaker sent.
    auto order = [](const std::vector<std::string>& texts, const std::string& a, const std::string& b) {
        return std::find(texts.begin(), texts.end(), a) < std::find(texts.begin(), texts.end(), b);
    };
    EXPECT_TRUE(order(bob->ReceivedTexts(), std::string("\0\x01\xff", 3), "a2"));
    EXPECT_TRUE(order(cid->ReceivedTexts(), std::string("\0\x01\xff", 3), "a2"));
    auto holds = [&](const std::vector<AudioDatagram>& got) {
        return std::find(got.begin(), got.end(), first) != got.end();
    };
    EXPECT_TRUE(holds(atBob));
    EXPECT_TRUE(holds(atCid));
}

TEST_F(VoiceRelayTest, LoneMembersAudioIsDiscardedAndAudioWaitingBeforeTheJoinFollowsInOrder) {
    auto room = std::make_shared<Voiceroom>("V", "", "0");
    auto ann = Member("ann"), bob = Member("bob");

    room->AddClient(ann);
    ann->Speak("alone");
    ann->WaitUntilTaken();  // taken and dropped: no listener

    bob->Speak("early1");  // sent while in no voice room: it waits for bob's relay
    bob->Speak("early2");
    room->AddClient(bob);
    ann->Speak("late");

    ann->WaitForReceived(2);
    bob->WaitForReceived(1);
    EXPECT_EQ(ann->ReceivedTexts(), (std::vector<std::string>{"early1", "early2"}));
    EXPECT_EQ(bob->ReceivedTexts(), std::vector<std::string>{"late"});
}

TEST_F(VoiceRelayTest, AddConnectionTwiceKeepsOneQueue) {
    auto speaker = Member("ann"), listener = Member("bob");
    VoiceroomClient from(speaker);
    VoiceroomClient to(listener);
    from.AddConnection(to);
    from.AddConnection(to);
    from.StartBroadcast();
    speaker->Speak("once");
    listener->WaitForReceived(1);
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(listener->ReceivedTexts(), std::vector<std::string>{"once"});
    from.RemoveConnection(to);
    from.RemoveConnection(to);  // nothing toward it any more
}

// bob streams audio while he leaves, so that his broadcast task and the senders are busy at that moment.
TEST_F(VoiceRelayTest, LeavingEndsTheLeaversRelayBothWaysBeforeRemoveClientReturns) {
    const std::size_t threadsBefore = ThreadCount();
    auto room = std::make_shared<Voiceroom>("V", "", "0");
    auto ann = Member("ann"), bob = Member("bob"), cid = Member("cid");
    for (const auto& member : {ann, bob, cid}) room->AddClient(member);
    ExpectThreadCount(threadsBefore + 6);  // one sender per ordered pair

    std::atomic<bool> streaming = true;
    std::jthread bobTalks([&] {
        while (streaming) {
            bob->Speak("bob");
            ann->Speak("ann");
            std::this_thread::sleep_for(200us);
        }
    });
    bob->WaitForReceived(5);
    cid->WaitForReceived(10);

    room->RemoveClient(bob);
    bob->Forbid();
    ExpectThreadCount(threadsBefore + 2 + 1);  // ann <-> cid, and bobTalks
    streaming = false;
    bobTalks.join();

    // bob's audio from now on waits in his own queue; ann and cid still hear each other.
    const std::size_t waiting = bob->Waiting();
    ann->Speak("to cid");
    cid->Speak("to ann");
    cid->WaitForText("to cid");
    ann->WaitForText("to ann");
    bob->Speak("bob alone");
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(bob->Waiting(), waiting + 1);
    EXPECT_EQ(bob->Faults(), std::vector<std::string>{});

    room->RemoveClient(ann);
    room->RemoveClient(cid);
    ExpectThreadCount(threadsBefore);
}

// Threads of the process that `join` started (and that still run).
std::size_t ThreadsStartedBy(const std::function<void()>& join) {
    const std::set<pid_t> before = ThreadIds();
    join();
    std::size_t started = 0;
    for (pid_t id : ThreadIds()) started += before.contains(id) ? 0 : 1;
    return started;
}

// A prepared join starts its threads beforehand, and a second preparation adds those of the members who
// came meanwhile; the join itself starts threads only for members who came after the last preparation. The
// members' queues toward the joiner take audio only from the join on.
TEST_F(VoiceRelayTest, APreparedJoinLinksWhatWasStartedAndFollowsWhoCameAndWentMeanwhile) {
    const std::size_t threadsBefore = ThreadCount();
    auto room = std::make_shared<Voiceroom>("V", "", "0");
    auto ann = Member("ann"), bob = Member("bob"), cid = Member("cid"), dan = Member("dan");
    room->AddClient(ann);
    room->AddClient(bob);
    ASSERT_TRUE(room->ReserveSeat(cid));
    room->PrepareJoin(cid);
    EXPECT_TRUE(room->JoinIsPrepared(cid));
    ExpectThreadCount(threadsBefore + 2 + 4);

    ann->Speak("before the join");
    bob->WaitForText("before the join");
    room->AddClient(dan);     // came meanwhile
    room->RemoveClient(bob);  // went meanwhile: its threads toward and from cid go with it
    ExpectThreadCount(threadsBefore + 2 + 2);  // ann <-> dan, ann <-> cid
    EXPECT_FALSE(room->JoinIsPrepared(cid));
    room->PrepareJoin(cid);
    EXPECT_TRUE(room->JoinIsPrepared(cid));
    EXPECT_EQ(ThreadsStartedBy([&] { room->AddClient(cid); }), 0u);

    ann->Speak("after");
    cid->Speak("from cid");
    cid->WaitForText("after");
    dan->WaitForText("after");
    ann->WaitForText("from cid");
    dan->WaitForText("from cid");
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(cid->ReceivedTexts(), std::vector<std::string>{"after"});
    EXPECT_EQ(bob->Faults(), std::vector<std::string>{});

    // Not prepared again: the join starts what the member who came after the preparation needs.
    auto eve = Member("eve"), fay = Member("fay");
    ASSERT_TRUE(room->ReserveSeat(eve));
    room->PrepareJoin(eve);
    room->AddClient(fay);
    EXPECT_EQ(ThreadsStartedBy([&] { room->AddClient(eve); }), 2u) << "eve <-> fay";
    fay->Speak("to eve");
    eve->WaitForText("to eve");

    for (const auto& member : {ann, cid, dan, eve, fay}) room->RemoveClient(member);
    ExpectThreadCount(threadsBefore);
}

TEST_F(VoiceRelayTest, ACancelledJoinEndsWhatWasPreparedAndGivesThePlaceBack) {
    const std::size_t threadsBefore = ThreadCount();
    auto room = std::make_shared<Voiceroom>("V", "", "0");
    std::vector<std::shared_ptr<FakeVoiceMember>> members;
    for (std::size_t i = 0; i + 1 < Voiceroom::MaxMembers; ++i) {
        members.push_back(Member("m" + std::to_string(i % 2)));  // two user names: few threads
        room->AddClient(members.back());
    }
    const std::size_t threadsInRoom = ThreadCount();
    auto mover = Member("mover"), late = Member("late");
    ASSERT_TRUE(room->ReserveSeat(mover));
    room->PrepareJoin(mover);
    EXPECT_FALSE(room->ReserveSeat(late)) << "the prepared mover holds the last place";

    room->CancelJoin(mover);
    ExpectThreadCount(threadsInRoom);
    EXPECT_TRUE(room->ReserveSeat(late));
    room->AddClient(late);
    members.front()->Speak("to late");
    late->WaitForText("to late");
    EXPECT_EQ(mover->ReceivedTexts(), std::vector<std::string>{});

    room->RemoveClient(late);
    for (const auto& member : members) room->RemoveClient(member);
    ExpectThreadCount(threadsBefore);
}

// What the system lets a thread of this process take, tried on a thread of the test's own.
struct AllowedScheduling {
    bool fifo = false;
    bool raisedNice = false;
};

AllowedScheduling ProbeScheduling() {
    AllowedScheduling allowed;
    std::thread([&] {
        sched_param param{};
        param.sched_priority = 1;
        allowed.fifo = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
        allowed.raisedNice = setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -1) == 0;
    }).join();
    return allowed;
}

// The top real-time level would put audio above the kernel's own real-time threads.
TEST_F(VoiceRelayTest, SenderThreadsTakeALowRealTimePriorityWhereAllowedElseARaisedNiceValue) {
    const AllowedScheduling allowed = ProbeScheduling();
    const std::set<pid_t> before = ThreadIds();
    auto room = std::make_shared<Voiceroom>("V", "", "0");
    auto ann = Member("ann"), bob = Member("bob");
    room->AddClient(ann);
    room->AddClient(bob);
    // A sender sets its priority before it sends anything: once audio has gone both ways, both have.
    ann->Speak("to bob");
    bob->Speak("to ann");
    bob->WaitForReceived(1);
    ann->WaitForReceived(1);

    std::vector<pid_t> senders;
    for (pid_t id : ThreadIds())
        if (!before.contains(id)) senders.push_back(id);
    ASSERT_EQ(senders.size(), 2u);
    for (pid_t id : senders) {
        sched_param param{};
        ASSERT_EQ(sched_getparam(id, &param), 0);
        if (allowed.fifo) {
            EXPECT_EQ(sched_getscheduler(id), SCHED_FIFO);
            EXPECT_GE(param.sched_priority, 1);
            EXPECT_LE(param.sched_priority, 10);
        } else {
            EXPECT_EQ(sched_getscheduler(id), SCHED_OTHER);
            if (allowed.raisedNice) {
                EXPECT_LT(getpriority(PRIO_PROCESS, static_cast<id_t>(id)), 0);
            }
        }
    }
    room->RemoveClient(ann);
    room->RemoveClient(bob);
}

// With every pool thread blocked in RemoveClient (one waiting for its leaver's relay under the room's lock,
// the others waiting for that lock), the relays must still end.
TEST_F(VoiceRelayTest, ManyMembersLeavingAtOnceFromATinyPoolDoNotDeadlock) {
    auto room = std::make_shared<Voiceroom>("V", "", "0");
    std::vector<std::shared_ptr<FakeVoiceMember>> members;
    for (int i = 0; i < 8; ++i) {
        members.push_back(Member("m" + std::to_string(i)));
        room->AddClient(members.back());
    }
    std::atomic<bool> streaming = true;
    std::jthread talk([&] {
        while (streaming) {
            for (const auto& member : members) member->Speak("x");
            std::this_thread::sleep_for(200us);
        }
    });
    members.back()->WaitForReceived(20);

    std::vector<std::future<void>> left;
    for (const auto& member : members) {
        auto done = std::make_shared<std::promise<void>>();
        left.push_back(done->get_future());
        asio::post(io_, [&room, member, done] {
            room->RemoveClient(member);
            done->set_value();
        });
    }
    for (auto& future : left) {
        if (future.wait_for(kTimeout) != std::future_status::ready) {
            ADD_FAILURE() << "members leaving from the pool deadlocked";
            std::fflush(stdout);
            std::_Exit(EXIT_FAILURE);  // the pool threads cannot be joined
        }
    }
    streaming = false;
    EXPECT_TRUE(Testing::MembersOf(*room).empty());
}

// Joins and leaves race with streaming audio (run under ThreadSanitizer); afterwards the two members that
// stay in the room still hear each other.
TEST_F(VoiceRelayTest, ConcurrentJoinsAndLeavesWhileAudioFlows) {
    auto room = std::make_shared<Voiceroom>("V", "", "0");
    std::vector<std::shared_ptr<FakeVoiceMember>> members;
    for (int i = 0; i < 6; ++i) members.push_back(Member("m" + std::to_string(i % 4)));
    for (const auto& member : members) room->AddClient(member);

    std::atomic<bool> streaming = true;
    std::jthread talk([&] {
        while (streaming) {
            for (const auto& member : members) member->Speak("x");
            std::this_thread::sleep_for(100us);
        }
    });
    {
        std::vector<std::jthread> movers;
        for (std::size_t i = 2; i < members.size(); ++i) {
            movers.emplace_back([&, i] {
                for (int step = 0; step < 40; ++step) {
                    room->RemoveClient(members[i]);
                    // Some joins prepared beforehand, some of those given up.
                    if (step % 3 != 0) room->PrepareJoin(members[i]);
                    if (step % 6 == 5) room->CancelJoin(members[i]);
                    room->AddClient(members[i]);
                }
                room->RemoveClient(members[i]);
            });
        }
    }
    streaming = false;
    talk.join();

    members[0]->Speak("end");
    members[1]->WaitForText("end");
    room->RemoveClient(members[0]);
    room->RemoveClient(members[1]);
}

}  // namespace
}  // namespace Program
