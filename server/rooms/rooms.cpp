// Roombase and Chatroom: membership and history of a room under the room's lock, the hand-over of each new
// message to the message store, and its delivery to the members shard by shard.
#include "server/rooms/rooms.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <utility>

#include "server/runtime/shards.h"
#include "server/storage/message_store.h"

namespace Program {

namespace {

// Hands out shard indexes in turn, so with 4 shards successive rooms get 0, 1, 2, 3, 0. Relaxed
// ordering is enough because only the uniqueness of each increment matters; no other data is
// published through the counter.
std::size_t NextHome() {
    static std::atomic<std::size_t> next{0};
    return next.fetch_add(1, std::memory_order_relaxed) % Shards::Count();
}

}  // namespace

Roombase::Roombase(std::string name, std::string description, RoomKind kind, std::string port)
    : Name(std::move(name)),
      Description(std::move(description)),
      Kind(kind),
      Port(std::move(port)),
      Home(NextHome()) {
    // Filled once here and not resized afterwards, so PartOf and DeliverPending may index the
    // vector without lock_. Each part sits behind a unique_ptr because it contains a mutex and
    // must keep its address.
    shards_.reserve(Shards::Count());
    for (std::size_t i = 0; i < Shards::Count(); ++i) shards_.push_back(std::make_unique<ShardMembers>());
}

std::uint64_t Roombase::AddClient(const std::shared_ptr<RoomMember>& client) {
    Platform::MutexLock lock(lock_);
    return AddClientLocked(client);
}

void Roombase::RemoveClient(const std::shared_ptr<RoomMember>& client) {
    LeftOver left;
    {
        Platform::MutexLock lock(lock_);
        left = RemoveClientLocked(client);
    }
    HandLeftOver(*client, std::move(left));
}

// The texts go out only on the shard the member was listed on, which keeps them behind what that
// shard sent it earlier. A default LeftOver, as returned for a client that is no member, has no
// texts and does nothing.
void Roombase::HandLeftOver(RoomMember& client, LeftOver left) {
    if (!left.texts.empty() && left.shard == Shards::CurrentIndex()) client.SendMessagesToClient(left.texts);
}

bool Roombase::ReserveSeat(const std::shared_ptr<RoomMember>&) { return true; }

std::optional<std::uint64_t> Roombase::JoinBeforeLeaving(const std::shared_ptr<RoomMember>& client,
                                                         bool rejoin) {
    LeftOver left;
    std::uint64_t joinedAfter = 0;
    {
        Platform::MutexLock lock(lock_);
        // Leaving and joining again share one hold of the lock, so no message falls between them.
        // With sequence_ at 7 and messages 6 and 7 still in the mailbox, both become left-overs,
        // and the new entry, with joinedAfter 7, starts at message 8.
        if (rejoin) left = RemoveClientLocked(client);
        joinedAfter = AddClientLocked(client);
    }
    HandLeftOver(*client, std::move(left));
    return joinedAfter;
}

void Roombase::FinishJoin(const std::shared_ptr<RoomMember>&) {}

std::size_t Roombase::ShardFor(const RoomMember& client) {
    const std::size_t current = client.Shard();
    if (Kind != RoomKind::Chat) return current;
    Platform::MutexLock lock(lock_);
    if (listedOn_.contains(&client)) return current;
    if (clients_.empty()) return Home;
    // The number of shards the room may use once this client joins: 99 members give 1, 100 give 2,
    // 250 give 3, capped at the number of shards.
    const std::size_t wanted = std::min(shards_.size(), clients_.size() / MembersPerShard + 1);
    std::size_t used = 0;
    std::size_t fewestShard = Home;
    std::size_t fewest = SIZE_MAX;
    for (std::size_t shard = 0; shard < shards_.size(); ++shard) {
        // The list sizes are read without membersLock, since lists change only while lock_ is held
        // too.
        const std::size_t members = shards_[shard]->members.size();
        if (members == 0) continue;
        ++used;
        if (members < fewest) {
            fewest = members;
            fewestShard = shard;
        }
    }
    const std::size_t own = shards_[current]->members.size();
    if (own > 0 && own < MembersPerShard) return current;
    // The joiner's own shard is opened for the room only while the room is below its allowance.
    // With 100 members all on shard 0, a joiner from shard 2 stays on 2; with 40 there, it is sent
    // to shard 0.
    if (own == 0 && used < wanted) return current;
    return fewestShard;
}

// Changes only the per-shard listing; clients_ is untouched, so the join order stays. Taking the
// member out and listing it again happen under one hold of lock_, so AddMessage never finds it on
// neither shard or on both.
bool Roombase::Relist(const std::shared_ptr<RoomMember>& client) {
    LeftOver left;
    {
        Platform::MutexLock lock(lock_);
        const auto listed = listedOn_.find(client.get());
        if (listed == listedOn_.end()) return false;
        ShardMembers* from = PartOf(listed->second);
        ShardMembers* to = PartOf(client->Shard());
        if (!from || !to) return false;
        if (from == to) return true;
        const std::optional<Member> member = TakeFromShard(*from, client, left);
        if (!member) return false;
        left.shard = listed->second;
        {
            Platform::MutexLock members(to->membersLock);
            // Everything up to sequence_ was either handed over already or is in `left`, so the
            // new entry starts after it. The old joinedAfter would let texts waiting in the new
            // shard's mailbox reach the member a second time.
            to->members.push_back(Member{client, sequence_});
        }
        listed->second = client->Shard();
    }
    HandLeftOver(*client, std::move(left));
    return true;
}

std::vector<bool> Roombase::ShardsInUse() {
    Platform::MutexLock lock(lock_);
    std::vector<bool> used(shards_.size());
    for (std::size_t shard = 0; shard < shards_.size(); ++shard)
        used[shard] = !shards_[shard]->members.empty();
    return used;
}

std::optional<Roombase::Member> Roombase::TakeMember(std::vector<Member>& list,
                                                     const std::shared_ptr<RoomMember>& client) {
    auto it = std::find_if(list.begin(), list.end(), [&](const Member& m) { return m.client == client; });
    if (it == list.end()) return std::nullopt;
    Member member = std::move(*it);
    list.erase(it);
    return member;
}

std::optional<Roombase::Member> Roombase::TakeFromShard(ShardMembers& part,
                                                        const std::shared_ptr<RoomMember>& client,
                                                        LeftOver& left) {
    std::optional<Member> member;
    {
        Platform::MutexLock members(part.membersLock);
        member = TakeMember(part.members, client);
    }
    if (!member) return member;
    // The mailbox is only read, because the shard's other members still need it. A member with
    // joinedAfter 5 is owed message 6 but not 5. The caller fills in left.shard.
    for (const Pending& item : part.mailbox) {
        if (member->joinedAfter < item.sequence) left.texts.push_back(item.text);
    }
    return member;
}

Roombase::ShardMembers* Roombase::PartOf(std::size_t shard) {
    return shard < shards_.size() ? shards_[shard].get() : nullptr;
}

// The member is listed with its shard under this same hold of the lock, so every message added after the
// join finds it there.
std::uint64_t Roombase::AddClientLocked(const std::shared_ptr<RoomMember>& client) {
    assert(client);
    const std::size_t shard = client->Shard();
    // at() throws for an index past the shards before anything has been changed, so a failed join
    // leaves the lists as they were.
    ShardMembers& part = *shards_.at(shard);
    clients_.push_back(client);
    listedOn_[client.get()] = shard;
    {
        Platform::MutexLock members(part.membersLock);
        part.members.push_back(Member{client, sequence_});
    }
    client->SetCurrentRoom(*this);
    return sequence_;
}

Roombase::LeftOver Roombase::RemoveClientLocked(const std::shared_ptr<RoomMember>& client) {
    LeftOver left;
    auto it = std::find(clients_.begin(), clients_.end(), client);
    if (it == clients_.end()) return left;
    clients_.erase(it);
    const auto listed = listedOn_.find(client.get());
    if (listed != listedOn_.end()) {
        // Read before the erase below, which invalidates the iterator.
        left.shard = listed->second;
        // A member joined twice without a leave between stays listed where its last join put it.
        if (std::find(clients_.begin(), clients_.end(), client) == clients_.end()) listedOn_.erase(listed);
    }
    if (ShardMembers* part = PartOf(left.shard)) TakeFromShard(*part, client, left);
    return left;
}

// Appending, queueing and handing out under the one hold keeps the stored rows and every shard's deliveries
// in the order of the history.
void Roombase::AddMessage(std::shared_ptr<const IncomingMessage> message,
                          std::shared_ptr<const std::string> text) {
    assert(message);
    const std::size_t here = Shards::CurrentIndex();
    bool handOverHere = false;
    std::shared_ptr<Roombase> self;
    {
        Platform::MutexLock lock(lock_);
        // Incremented first, so the first message is number 1 and reaches members who joined at 0.
        const std::uint64_t sequence = ++sequence_;
        messages_.push_back(Entry{sequence, message});
        if (messages_.size() > HistoryTail) messages_.pop_front();
        DatabaseManager::EnqueueMessage(DatabaseManager::room_msg_pair{std::move(message), Name});
        // Without a text the message is only kept in the history and queued for the store; no
        // mailbox is touched.
        if (!text) return;
        for (std::size_t shard = 0; shard < shards_.size(); ++shard) {
            ShardMembers& part = *shards_[shard];
            // Read without membersLock: the list changes only under lock_, which is held here.
            if (part.members.empty()) continue;
            part.mailbox.push_back(Pending{sequence, text});
            // The sender's own shard hands over at once, once the lock is released, even when a posted
            // hand-over is due: the sender's next reply (a move's answer, say) then follows its own echo.
            if (shard == here) {
                handOverHere = true;
                // Set so that a message added by another thread before DeliverPending runs below
                // just joins the mailbox instead of posting again.
                part.handOverDue = true;
                continue;
            }
            if (std::exchange(part.handOverDue, true)) continue;  // a hand-over will take it
            // The captured pointer keeps the room alive until the posted hand-over has run. It is
            // taken only when a post is needed, and shared_from_this throws if no shared_ptr owns
            // the room.
            if (!self) self = shared_from_this();
            Shards::Post(shard, [self, shard] { self->DeliverPending(shard); });
        }
    }
    // Runs after the block above because DeliverPending takes lock_ itself.
    if (handOverHere) DeliverPending(here);
}

void Roombase::DeliverPending(std::size_t shard) {
    ShardMembers& part = *shards_[shard];
    std::vector<Pending> pending;
    {
        Platform::MutexLock lock(lock_);
        // Emptying the mailbox and clearing the flag must be one step: a message added later then
        // sees the flag down and arranges a new hand-over. A run that finds the mailbox already
        // emptied sends nothing.
        pending.swap(part.mailbox);
        part.handOverDue = false;
    }
    std::vector<std::shared_ptr<const std::string>> texts;
    texts.reserve(pending.size());
    // Held throughout the sending, so the list cannot change under the loop; joins and leaves on
    // this shard wait for it.
    Platform::MutexLock members(part.membersLock);
    for (const Member& member : part.members) {
        texts.clear();
        for (const Pending& item : pending) {
            // Skips messages older than the member's join: someone who joined at 8 while 8 and 9
            // were pending gets only 9.
            if (member.joinedAfter < item.sequence) texts.push_back(item.text);
        }
        if (!texts.empty()) member.client->SendMessagesToClient(texts);
    }
}

// The records are immutable and shared, so only the pointers are copied under the lock; the conversion runs
// outside it.
std::vector<MessageOutgoing> Roombase::LastMessages(std::size_t count, std::uint64_t upTo) {
    std::vector<std::shared_ptr<const IncomingMessage>> last;
    {
        Platform::MutexLock lock(lock_);
        // Sequence numbers rise towards the back, so stepping back from the end drops what came
        // after upTo. With entries 5 to 10, upTo 8 and count 2, the result is 7 and 8.
        auto end = messages_.end();
        while (end != messages_.begin() && std::prev(end)->sequence > upTo) --end;
        const auto n = std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(count), end - messages_.begin());
        for (auto it = end - n; it != end; ++it) last.push_back(it->message);
    }
    std::vector<MessageOutgoing> result;
    result.reserve(last.size());
    for (const auto& message : last) result.emplace_back(*message);
    return result;
}

void Roombase::AppendStoredHistory(std::vector<IncomingMessage> messages) {
    Platform::MutexLock lock(lock_);
    // For 50 stored rows the first 30 are skipped, and in a new room the rest are numbered 1 to
    // 20. These numbers come from sequence_, so members who join later have a joinedAfter past
    // them.
    const std::size_t skip = messages.size() > HistoryTail ? messages.size() - HistoryTail : 0;
    for (std::size_t i = skip; i < messages.size(); ++i) {
        messages_.push_back(
            Entry{++sequence_, std::make_shared<const IncomingMessage>(std::move(messages[i]))});
    }
    while (messages_.size() > HistoryTail) messages_.pop_front();
}

// The Chat kind is what makes ShardFor choose a shard; for other kinds it returns the client's
// current one.
Chatroom::Chatroom(std::string name, std::string description)
    : Chatroom(std::move(name), std::move(description), RoomKind::Chat, "0") {}

Chatroom::Chatroom(std::string name, std::string description, RoomKind kind, std::string port)
    : Roombase(std::move(name), std::move(description), kind, std::move(port)) {}

}  // namespace Program
