// Roombase, Chatroom and Voiceroom: named places with members and a history, each under its own lock.
// The audio relay of a voice room (VoiceroomClient) lives in voiceroom_client.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "messages/chat_messages.h"
#include "server/rooms/room_member.h"

namespace Program {

class VoiceroomClient;

enum class RoomKind : std::int32_t { Chat = 0, Voice = 1 };

class Roombase {
public:
    virtual ~Roombase() = default;
    Roombase(const Roombase&) = delete;
    Roombase& operator=(const Roombase&) = delete;

    const std::string Name;
    const std::string Description;
    const RoomKind Kind;
    const std::string Port;   // "0" for a chat room

    // How many of the newest messages a room keeps in memory: what the greeting and a move show. Older ones
    // live on only in the database.
    static constexpr std::size_t HistoryTail = 20;

    // Appends the member (no duplicate test) and sets its current room to Name.
    virtual void AddClient(const std::shared_ptr<RoomMember>& client);
    // Removes the first occurrence (identity); the member's current room is not changed.
    virtual void RemoveClient(const std::shared_ptr<RoomMember>& client);
    // Holds a place for a client about to move in, taken before it leaves its old room, so that a refused
    // move leaves it where it was. False (and nothing held) when the room has no place; the client's next
    // AddClient takes the place. A chat room always has a place and holds nothing.
    virtual bool ReserveSeat(const std::shared_ptr<RoomMember>& client);
    // Appends to the history (dropping its oldest entry past HistoryTail) and queues (message, Name) for the
    // store, as one step under the lock.
    void AddMessage(std::shared_ptr<const IncomingMessage> message);
    // The last `count` entries of the history held in memory (at most HistoryTail) as MessageOutgoing
    // records, oldest first.
    std::vector<MessageOutgoing> LastMessages(std::size_t count);

    // AddMessage and a copy of the member list, under one hold of the lock (the routing's step).
    std::vector<std::shared_ptr<RoomMember>> AddMessageAndCopyMembers(std::shared_ptr<const IncomingMessage> message);
    // Seeds the history at start-up (stored rows, oldest first; only the newest HistoryTail are kept);
    // nothing is queued.
    void AppendStoredHistory(std::vector<IncomingMessage> messages);

protected:
    Roombase(std::string name, std::string description, RoomKind kind, std::string port);
    // The bodies of AddClient, RemoveClient and AddMessage; the caller holds lock_.
    void AddClientLocked(const std::shared_ptr<RoomMember>& client);
    void RemoveClientLocked(const std::shared_ptr<RoomMember>& client);
    void AddMessageLocked(std::shared_ptr<const IncomingMessage> message);

    mutable std::mutex lock_;
    std::vector<std::shared_ptr<RoomMember>> clients_;
    std::deque<std::shared_ptr<const IncomingMessage>> messages_;
};

class Chatroom : public Roombase {
public:
    Chatroom(std::string name, std::string description);

protected:
    Chatroom(std::string name, std::string description, RoomKind kind, std::string port);
};

// Thrown by Voiceroom::AddClient when the room is full; nothing has changed then.
struct VoiceroomFull : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Voiceroom : public Chatroom {
public:
    // Every ordered pair of members has a sender thread: 32 members are at most 992 of them.
    static constexpr std::size_t MaxMembers = 32;

    // Binds its own IPv4 UDP socket to 0.0.0.0 at the port; a failed bind or a port outside 0..65535 throws.
    Voiceroom(std::string name, std::string description, std::string port);
    // Tests: the port text is checked and kept as Port, but the socket binds `bindPort` (0: system-chosen),
    // so that unit tests never take the fixed voice-room ports.
    Voiceroom(std::string name, std::string description, std::string port, std::uint16_t bindPort);
    ~Voiceroom() override;

    // Throws VoiceroomFull, after a warning line, when the room holds MaxMembers members and places
    // (a held place of this client counts as its own).
    void AddClient(const std::shared_ptr<RoomMember>& client) override;
    void RemoveClient(const std::shared_ptr<RoomMember>& client) override;
    // Refuses, with the same warning line, when the members and held places (the client itself not counted)
    // fill the room.
    bool ReserveSeat(const std::shared_ptr<RoomMember>& client) override;

    // The bound port of VoiceUdp (tests bind "0").
    std::uint16_t BoundPort() const;

private:
    void AddClientAndRelayLocked(const std::shared_ptr<RoomMember>& client);

    int voiceUdp_ = -1;  // VoiceUdp: carries no traffic, open until the process ends
    std::map<RoomMember*, std::shared_ptr<VoiceroomClient>> voiceClients_;  // VoiceClients
    std::set<const RoomMember*> reserved_;  // clients holding a place, between ReserveSeat and AddClient
};

}  // namespace Program
