// Roombase, Chatroom and Voiceroom: named places with members and a history, each under its own lock, and the
// hand-over of each message to the members on every shard. The audio relay of a voice room (VoiceroomClient)
// lives in voiceroom_client.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "messages/chat_messages.h"
#include "server/platform/thread_safety.h"
#include "server/rooms/room_member.h"

namespace Program {

class VoiceroomClient;

enum class RoomKind : std::int32_t { Chat = 0, Voice = 1 };

// Members are grouped by the shard that owns them. A message is added to the history, queued for the store
// and handed to each shard that holds members in one step under the room's lock; each shard then gives it
// to its own members on its own thread. Delivery so costs at most one post per shard, never one per member,
// and every member receives the room's messages in history order.
//
// A chat room keeps its members on as few shards as can serve them (ShardFor): a client moving in moves to
// one of them, so that most messages are delivered on the sender's own shard without waking another. A
// shard that falls behind spreads its largest room further (Relist).
//
// Thread-safety: every public member may be called from any thread. A member's SendMessageToClient is called
// on the member's own shard and must not call back into the room. Rooms are owned by shared_ptr (the
// registry, or a test), which a hand-over to another shard keeps alive: AddMessage needs that owner.
class Roombase : public std::enable_shared_from_this<Roombase> {
public:
    virtual ~Roombase() = default;
    Roombase(const Roombase&) = delete;
    Roombase& operator=(const Roombase&) = delete;

    const std::string Name;
    const std::string Description;
    const RoomKind Kind;
    const std::string Port;  // "0" for a chat room

    // How many of the newest messages a room keeps in memory: what the greeting and a move show. Older ones
    // live on only in the database.
    static constexpr std::size_t HistoryTail = 20;
    // How many members of a chat room one shard serves before the room takes one more shard. Chat at human
    // rates costs a shard little: a shard that falls behind spreads its rooms on its own (the balance check).
    static constexpr std::size_t MembersPerShard = 100;

    // Where a chat room's members live while one shard serves them all; rooms take the shards in turn.
    const std::size_t Home;

    // The shard that a client joining now is to live on. A voice room's members stay where they are (their
    // audio has threads of its own), as does a client already listed. A chat room keeps its members on its
    // home shard up to MembersPerShard, and then takes one more shard (the joiner's own) for each
    // MembersPerShard members; a joiner goes to its own shard when the room uses it and it has room, and
    // otherwise where the room has the fewest members.
    std::size_t ShardFor(const RoomMember& client);

    // Appends the member (no duplicate test) and sets its current room to Name. Returns the sequence number
    // of the last message before the join: the member receives every later one.
    virtual std::uint64_t AddClient(const std::shared_ptr<RoomMember>& client);
    // Removes the first occurrence (identity); the member's current room is not changed.
    virtual void RemoveClient(const std::shared_ptr<RoomMember>& client);
    // Holds a place for a client about to move in, taken before it leaves its old room, so that a refused
    // move leaves it where it was. False (and nothing held) when the room has no place; the client's next
    // AddClient or JoinBeforeLeaving takes the place. A chat room always has a place and holds nothing.
    virtual bool ReserveSeat(const std::shared_ptr<RoomMember>& client);
    // A move's join, made while the client is still a member of its old room, so that a join that fails
    // leaves it there; `rejoin`: the old room is this one, and the client joins it anew at the end of the
    // list, having received what is pending for it. Returns what AddClient returns. A voice room links the
    // client's relays now and starts taking its audio only in FinishJoin, once its relay in the old room has
    // ended. Nothing, with nothing changed and the reason shown, when a voice room cannot start the relays'
    // sender threads; throws VoiceroomFull as AddClient does.
    virtual std::optional<std::uint64_t> JoinBeforeLeaving(const std::shared_ptr<RoomMember>& client,
                                                           bool rejoin);
    // After the old room's RemoveClient.
    virtual void FinishJoin(const std::shared_ptr<RoomMember>& client);
    // Off the shards, before a move's join (its place held): does what the join would spend long on (a
    // voice room starts the sender threads), so that the client's next JoinBeforeLeaving here, on its
    // shard, only links it. Called again, it adds what the members who came meanwhile need. Chat rooms need
    // nothing.
    virtual void PrepareJoin(const std::shared_ptr<RoomMember>&) {}
    // Whether the client's join would find everything prepared (or a preparation that failed) now.
    virtual bool JoinIsPrepared(const std::shared_ptr<RoomMember>&) { return true; }
    // A prepared move that will not happen: what was prepared and the place held go.
    virtual void CancelJoin(const std::shared_ptr<RoomMember>&) {}
    // On the member's shard, once its Shard() names another one: lists it there, in its place in the room,
    // and hands it what it was owed here. False, with nothing changed, for a client that is no member.
    bool Relist(const std::shared_ptr<RoomMember>& client);
    // Which shards list members of the room now, by shard index.
    std::vector<bool> ShardsInUse();
    // Appends to the history (dropping its oldest entry past HistoryTail) and queues (message, Name) for the
    // store, as one step under the lock; `text` (when not null) then reaches every member, the sender
    // included.
    void AddMessage(std::shared_ptr<const IncomingMessage> message,
                    std::shared_ptr<const std::string> text = {});
    // The last `count` entries of the history held in memory (at most HistoryTail) as MessageOutgoing
    // records, oldest first; with `upTo`, only those with a sequence number up to it (what a join saw).
    std::vector<MessageOutgoing> LastMessages(std::size_t count,
                                              std::uint64_t upTo = std::numeric_limits<std::uint64_t>::max());
    // Seeds the history at start-up (stored rows, oldest first; only the newest HistoryTail are kept);
    // nothing is queued.
    void AppendStoredHistory(std::vector<IncomingMessage> messages);

protected:
    Roombase(std::string name, std::string description, RoomKind kind, std::string port);
    // What was added for a leaving member while it was listed but not yet handed to it.
    struct LeftOver {
        std::size_t shard = Shards::NoShard;  // of the member's listing
        std::vector<std::shared_ptr<const std::string>> texts;
    };
    // The bodies of AddClient and RemoveClient. The member is listed on the shard that its Shard() names at
    // the join.
    std::uint64_t AddClientLocked(const std::shared_ptr<RoomMember>& client) REQUIRES(lock_);
    LeftOver RemoveClientLocked(const std::shared_ptr<RoomMember>& client) REQUIRES(lock_);
    // After the lock is released: hands the leaver what it was still owed, when called on the shard it was
    // listed on (which holds its write path), so that it receives every message of its time in the room.
    static void HandLeftOver(RoomMember& client, LeftOver left);

    mutable Platform::Mutex lock_;
    std::vector<std::shared_ptr<RoomMember>> clients_ GUARDED_BY(lock_);  // every member, in join order

private:
    struct Member {
        std::shared_ptr<RoomMember> client;
        std::uint64_t joinedAfter;  // sequence number of the last message before the join
    };
    struct Pending {
        std::uint64_t sequence;
        std::shared_ptr<const std::string> text;
    };
    // One shard's share of the room.
    struct ShardMembers {
        // Changed under lock_ and membersLock; the shard's hand-over reads it under membersLock alone.
        std::vector<Member> members;
        Platform::Mutex membersLock;
        // Under lock_: texts not yet handed to the shard's members, and whether a hand-over is due.
        std::vector<Pending> mailbox;
        bool handOverDue = false;
    };
    struct Entry {
        std::uint64_t sequence;
        std::shared_ptr<const IncomingMessage> message;
    };

    // On the shard: hands its pending texts to its members.
    void DeliverPending(std::size_t shard);
    // Takes the client's first entry out of `list`, if it has one.
    static std::optional<Member> TakeMember(std::vector<Member>& list,
                                            const std::shared_ptr<RoomMember>& client);
    // Takes the client out of the shard's part, with the texts of the part's mailbox it was owed (the shard's
    // next hand-over no longer gives them to it).
    std::optional<Member> TakeFromShard(ShardMembers& part, const std::shared_ptr<RoomMember>& client,
                                        LeftOver& left) REQUIRES(lock_);
    // The shard's part of the room, or null for an index past the shards.
    ShardMembers* PartOf(std::size_t shard);

    std::uint64_t sequence_ GUARDED_BY(lock_) = 0;  // of the last message added
    // One per shard, made with the room; a part's mailbox and hand-over flag are under lock_ too.
    std::vector<std::unique_ptr<ShardMembers>> shards_;
    std::map<const RoomMember*, std::size_t> listedOn_
        GUARDED_BY(lock_);  // each member's shard, as of its join
    std::deque<Entry> messages_ GUARDED_BY(lock_);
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

// Thrown by Voiceroom::AddClient when the relay's sender threads cannot be started (the reason shown);
// nothing has changed then.
struct VoiceroomUnavailable : std::runtime_error {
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
    // (a held place of this client counts as its own), and VoiceroomUnavailable as JoinBeforeLeaving
    // fails.
    std::uint64_t AddClient(const std::shared_ptr<RoomMember>& client) override;
    void RemoveClient(const std::shared_ptr<RoomMember>& client) override;
    // Refuses, with the same warning line, when the members and held places (the client itself not counted)
    // fill the room.
    bool ReserveSeat(const std::shared_ptr<RoomMember>& client) override;
    // Links the client's new relay with every member's before anything else changes; when a sender thread
    // cannot be started, every link made is undone, the client keeps its place in its old room (and its
    // relay, when that is this room), and the console says so once per episode of such failures.
    std::optional<std::uint64_t> JoinBeforeLeaving(const std::shared_ptr<RoomMember>& client,
                                                   bool rejoin) override;
    void FinishJoin(const std::shared_ptr<RoomMember>& client) override;
    // Starts the sender threads toward and from the members of the moment that the client's prepared relay
    // has no link with yet, without the room's lock; a member who leaves is unlinked as it leaves, and one
    // who joins after the last preparation is linked at the client's join. When a thread cannot be started,
    // nothing is kept but the reason, for the join to refuse with.
    void PrepareJoin(const std::shared_ptr<RoomMember>& client) override;
    bool JoinIsPrepared(const std::shared_ptr<RoomMember>& client) override;
    void CancelJoin(const std::shared_ptr<RoomMember>& client) override;

    // The bound port of the room's own UDP socket (tests bind "0").
    std::uint16_t BoundPort() const;

private:
    // Takes the client's held place, or a free one; false when there is neither.
    bool TakeSeatLocked(const std::shared_ptr<RoomMember>& client) REQUIRES(lock_);
    // A relay for the client linked both ways with every member of another user name, its broadcast not
    // started; nothing when a sender thread cannot be started (every link undone).
    // `linked`: a sender thread was started.
    std::shared_ptr<VoiceroomClient> LinkedRelayLocked(const std::shared_ptr<RoomMember>& client,
                                                       bool& linked) REQUIRES(lock_);
    struct PreparedJoin {
        std::shared_ptr<VoiceroomClient> relay;  // broadcast not started; members' queues toward it unlinked
        std::optional<std::string> failure;      // why no sender thread could be started
    };
    // Kept for the client's join, or throws as LinkedRelayLocked (what was prepared before stays).
    void StartPreparedRelay(const std::shared_ptr<RoomMember>& client) EXCLUDES(lock_);
    // The prepared relay, linked with every member of another user name; ended when a sender thread cannot
    // be started (and that thrown).
    std::shared_ptr<VoiceroomClient> LinkPreparedLocked(std::shared_ptr<VoiceroomClient> relay, bool& linked)
        REQUIRES(lock_);
    // Ends the client's relay, if it has one: no member's audio reaches it, and its own reaches no one.
    void EndRelayLocked(const std::shared_ptr<RoomMember>& client) REQUIRES(lock_);
    // Ends the relay prepared for the client, if there is one.
    void DropPreparedLocked(const RoomMember* client) REQUIRES(lock_);
    void EndPreparedLocked(PreparedJoin& prepared) REQUIRES(lock_);
    // Ends a relay no member of the room has yet, and the members' links toward it.
    void EndUnjoinedRelayLocked(VoiceroomClient& relay) REQUIRES(lock_);

    int voiceUdp_ = -1;  // the room's port: carries no traffic, open until the process ends
    std::map<RoomMember*, std::shared_ptr<VoiceroomClient>> voiceClients_
        GUARDED_BY(lock_);  // each member's relay
    // Clients holding a place, between ReserveSeat and AddClient.
    std::set<const RoomMember*> reserved_ GUARDED_BY(lock_);
    std::map<const RoomMember*, PreparedJoin> prepared_ GUARDED_BY(lock_);
};

}  // namespace Program
