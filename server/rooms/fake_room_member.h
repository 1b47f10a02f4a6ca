// FakeRoomMember: a room member for unit tests, with a user name, a current room and a record of the texts
// sent to it; it has no sockets and its voice side does nothing. It lives on a real shard (TestShard unless
// moved), whose thread hands it the rooms' texts as it would a client; what it was sent is read once that
// shard has run what was handed to it before. MembersOf: a room's members as delivery sees them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "messages/chat_messages.h"
#include "server/rooms/room_member.h"
#include "server/rooms/rooms.h"

namespace Program::Testing {

// Where fakes live unless a test moves them.
inline constexpr std::size_t TestShard = 0;

// Returns once the shard has run everything handed to it from this thread before (and, through their own
// threads' joins, from threads this one has joined).
inline void Settle(std::size_t shard) {
    Shards::Start();
    if (Shards::CurrentIndex() == shard || shard >= Shards::Count()) return;
    std::promise<void> done;
    Shards::Post(shard, [&] { done.set_value(); });
    done.get_future().wait();
}

inline void SettleAll() {
    for (std::size_t shard = 0; shard < Shards::Count(); ++shard) Settle(shard);
}

class FakeRoomMember : public RoomMember, public std::enable_shared_from_this<FakeRoomMember> {
public:
    explicit FakeRoomMember(std::string username, std::string currentRoom = "")
        : username_(std::move(username)), currentRoom_(std::move(currentRoom)) {
        Shards::Start();
        std::lock_guard lock(AllLock());
        All().push_back(this);
    }
    ~FakeRoomMember() override {
        std::lock_guard lock(AllLock());
        std::erase(All(), this);
    }

    const std::string& Username() const override { return username_; }
    std::string CurrentRoom() const override {
        std::lock_guard lock(lock_);
        return currentRoom_;
    }
    std::shared_ptr<Roombase> Room() const override {
        std::lock_guard lock(lock_);
        return room_.lock();
    }
    void SetCurrentRoom(Roombase& room) override {
        std::lock_guard lock(lock_);
        currentRoom_ = room.Name;
        room_ = room.weak_from_this();
    }
    void SendMessageToClient(std::shared_ptr<const std::string> text) override {
        static std::atomic<std::uint64_t> order{0};
        std::lock_guard lock(lock_);
        sent_.push_back(*text);
        stamps_.push_back(++order);
    }
    std::optional<AudioDatagram> TryTakeIncomingAudio() override { return std::nullopt; }
    void SendAudioToMember(const AudioDatagram&) override {}
    std::size_t Shard() const override { return shard_.load(); }
    // Takes effect at once: a fake has nothing to carry over.
    void MoveToShard(std::size_t shard) override { shard_.store(shard); }

    std::vector<std::string> Sent() const {
        SettleAll();
        std::lock_guard lock(lock_);
        return sent_;
    }

    // Every fake alive, and when each received a text (a count across all fakes).
    static std::vector<std::pair<std::uint64_t, std::shared_ptr<RoomMember>>> Received(
        const std::string& text) {
        std::vector<std::pair<std::uint64_t, std::shared_ptr<RoomMember>>> found;
        SettleAll();
        std::lock_guard all(AllLock());
        for (FakeRoomMember* fake : All()) {
            auto self = fake->weak_from_this().lock();
            if (!self) continue;
            std::lock_guard lock(fake->lock_);
            for (std::size_t i = 0; i < fake->sent_.size(); ++i) {
                if (fake->sent_[i] == text) found.emplace_back(fake->stamps_[i], self);
            }
        }
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        return found;
    }

private:
    // Never destroyed: a shard thread may drop the last reference to a fake while the process ends.
    static std::vector<FakeRoomMember*>& All() {
        static auto* all = new std::vector<FakeRoomMember*>();
        return *all;
    }
    static std::mutex& AllLock() {
        static auto* lock = new std::mutex();
        return *lock;
    }

    const std::string username_;
    std::atomic<std::size_t> shard_{TestShard};
    mutable std::mutex lock_;
    std::string currentRoom_;
    std::weak_ptr<Roombase> room_;
    std::vector<std::string> sent_;
    std::vector<std::uint64_t> stamps_;
};

// The room's members in join order, as many times as each joined: the fakes that receive a probe message
// (which joins the room's history).
inline std::vector<std::shared_ptr<RoomMember>> MembersOf(Roombase& room) {
    static std::atomic<int> probes{0};
    const std::string text = "probe " + std::to_string(++probes);
    auto probe = std::make_shared<IncomingMessage>();
    probe->Message = text;
    room.AddMessage(std::move(probe), std::make_shared<const std::string>(text));
    std::vector<std::shared_ptr<RoomMember>> members;
    for (auto& [stamp, member] : FakeRoomMember::Received(text)) members.push_back(std::move(member));
    return members;
}

}  // namespace Program::Testing
