// RoomManager: builds the chat and voice rooms of the layout once at start-up, names the default room, and
// answers the lookups and room moves of the connection handling.
#include "server/rooms/room_manager.h"

#include <stdexcept>
#include <utility>

#include "server/output/msg_out.h"
#include "server/storage/message_store.h"

namespace Program::RoomManager {

std::map<std::string, std::shared_ptr<Chatroom>, std::less<>> ChatRooms;
std::map<std::string, std::shared_ptr<Voiceroom>, std::less<>> VoiceRooms;
std::string DefaultRoom;

namespace {

// Voice rooms that a later entry of the same name replaced. They take no further part, but their ports stay
// bound until the process ends.
std::vector<std::shared_ptr<Voiceroom>> ReplacedVoiceRooms;

bool SystemChosenVoicePorts = false;

template <class Entry>
const Entry& RequireEntry(const std::optional<Entry>& entry, const char* list, std::size_t position) {
    if (!entry) {
        throw std::invalid_argument("Entry " + std::to_string(position) + " of \"" + list + "\" is null");
    }
    if (!entry->name) {
        throw std::invalid_argument("Entry " + std::to_string(position) + " of \"" + list + "\" has no name");
    }
    return *entry;
}

}  // namespace

void InitializeRooms(const RoomDefinedSchema& layout) {
    if (!layout.rooms) throw std::invalid_argument("The room layout has no \"rooms\" list");
    std::size_t position = 0;
    for (const std::optional<rooms>& entry : *layout.rooms) {
        const rooms& room = RequireEntry(entry, "rooms", position++);
        const std::string& name = *room.name;
        auto chatroom = std::make_shared<Chatroom>(name, room.description.value_or(""));
        ChatRooms.insert_or_assign(name, chatroom);
        if (DefaultRoom.empty()) DefaultRoom = name;
        chatroom->AppendStoredHistory(DatabaseManager::GetMessageHistory(name, Roombase::HistoryTail));
    }

    if (!layout.voicerooms) throw std::invalid_argument("The room layout has no \"voicerooms\" list");
    position = 0;
    for (const std::optional<voicerooms>& entry : *layout.voicerooms) {
        // Every entry takes a port, a repeated name included.
        const std::size_t index = position++;
        const voicerooms& room = RequireEntry(entry, "voicerooms", index);
        const std::string& name = *room.name;
        const std::string port = std::to_string(5000 + 10 * static_cast<std::uint64_t>(index));
        auto voiceroom = SystemChosenVoicePorts
                             ? std::make_shared<Voiceroom>(name, room.description.value_or(""), port, 0)
                             : std::make_shared<Voiceroom>(name, room.description.value_or(""), port);
        if (auto [it, inserted] = VoiceRooms.try_emplace(name, voiceroom); !inserted) {
            ReplacedVoiceRooms.push_back(std::exchange(it->second, voiceroom));
        }
        if (DefaultRoom.empty()) DefaultRoom = name;
        voiceroom->AppendStoredHistory(DatabaseManager::GetMessageHistory(name, Roombase::HistoryTail));
    }
}

std::shared_ptr<Roombase> GetRoomByName(std::string_view name) {
    if (auto it = ChatRooms.find(name); it != ChatRooms.end()) return it->second;
    if (auto it = VoiceRooms.find(name); it != VoiceRooms.end()) return it->second;
    return nullptr;
}

std::vector<MessageOutgoing> GetRoomMessageHistory(std::string_view name, std::size_t count) {
    if (auto room = GetRoomByName(name)) return room->LastMessages(count);
    MsgOut("Room '" + EscapeControls(name) + "' does not exist.", MsgLevel::Warning);
    return {};
}

// Each room's own operation takes that room's lock, so the new room's lock is released before the old
// room's is taken. The place in the target is held first and the client joins before it leaves, so a client
// refused by a full room, or by a voice room that cannot start its relay, stays where it was. The client's
// messages keep their order all the same: the move runs on its shard, which hands the new room's messages
// to it only after the move; the old room's that are pending reach it as it leaves. A client whose new
// room lives on another shard is listed there at the join and follows once the move is done.
std::optional<std::vector<MessageOutgoing>> MoveClientToRoom(const std::shared_ptr<RoomMember>& client,
                                                             std::string_view roomName,
                                                             std::size_t historyCount) {
    std::shared_ptr<Roombase> target = GetRoomByName(roomName);
    if (!target || !target->ReserveSeat(client)) return std::nullopt;
    std::shared_ptr<Roombase> current = client->Room();
    const std::size_t from = client->Shard();
    client->MoveToShard(target->ShardFor(*client));
    std::optional<std::uint64_t> joinedAfter;
    try {
        joinedAfter = target->JoinBeforeLeaving(client, current == target);
    } catch (...) {
        client->MoveToShard(from);
        throw;
    }
    if (!joinedAfter) {
        client->MoveToShard(from);
        return std::nullopt;
    }
    if (current && current != target) current->RemoveClient(client);
    target->FinishJoin(client);
    return target->LastMessages(historyCount, *joinedAfter);
}

void ResetForTests() {
    ChatRooms.clear();
    VoiceRooms.clear();
    ReplacedVoiceRooms.clear();
    DefaultRoom.clear();
}

void SetSystemChosenVoicePortsForTests(bool enabled) { SystemChosenVoicePorts = enabled; }

}  // namespace Program::RoomManager
