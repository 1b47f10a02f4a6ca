// FakeRoomMember: a room member for unit tests, with a user name, a current room and a record of the texts
// sent to it; it has no sockets and its voice side does nothing. MembersOf: a room's members, for tests.
#pragma once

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

class FakeRoomMember : public RoomMember {
public:
    explicit FakeRoomMember(std::string username, std::string currentRoom = "")
        : username_(std::move(username)), currentRoom_(std::move(currentRoom)) {}

    const std::string& Username() const override { return username_; }
    std::string CurrentRoom() const override {
        std::lock_guard lock(lock_);
        return currentRoom_;
    }
    void SetCurrentRoom(const std::string& room) override {
        std::lock_guard lock(lock_);
        currentRoom_ = room;
    }
    void SendMessageToClient(std::shared_ptr<const std::string> text) override {
        std::lock_guard lock(lock_);
        sent_.push_back(*text);
    }
    std::optional<AudioDatagram> TryTakeIncomingAudio() override { return std::nullopt; }
    void SendAudioToMember(const AudioDatagram&) override {}

    std::vector<std::string> Sent() const {
        std::lock_guard lock(lock_);
        return sent_;
    }

private:
    const std::string username_;
    mutable std::mutex lock_;
    std::string currentRoom_;
    std::vector<std::string> sent_;
};

// The room's members as routing sees them, in join order: a probe message (which joins the room's history)
// reaches exactly these.
inline std::vector<std::shared_ptr<RoomMember>> MembersOf(Roombase& room) {
    auto probe = std::make_shared<IncomingMessage>();
    probe->Message = "probe";
    return room.AddMessageAndCopyMembers(std::move(probe));
}

}  // namespace Program::Testing
