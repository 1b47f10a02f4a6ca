// VoiceroomClient: the audio relay of one member of one voice room: a queue and a sender thread toward each
// listener, and the broadcast task that spreads the member's incoming audio over those queues.
#pragma once

#include <pthread.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>

#include "server/rooms/room_member.h"

namespace Program {

// The SCHED_FIFO priority of the sender threads where the process may set it; else they take the lowest nice
// value allowed.
inline constexpr int SenderRealtimePriority = 10;

// A thread with a small stack (a full room runs hundreds of them, made and ended as members come and go),
// joined when it is destroyed.
class SenderThread {
public:
    SenderThread() = default;
    // Starts `body` on a thread of its own; throws std::system_error when no thread can be started.
    explicit SenderThread(std::function<void()> body);
    SenderThread(SenderThread&& other) noexcept;
    SenderThread& operator=(SenderThread&& other) noexcept;
    ~SenderThread() { Join(); }
    void Join();

private:
    std::optional<pthread_t> thread_;
};

// Relays compare by identity. A member has at most one relay at a time (a room move ends the old relay
// before the new one is made), since the relay owns the member's audio-arrived callback.
//
// Threading: StartBroadcast, AddConnection, RemoveConnection and Stop are called by one thread at a time (the
// voice room calls them under its lock). The broadcast task and the sender threads take no room lock, and
// ending them needs no thread of the executor: Stop returns even when all of its threads are blocked.
class VoiceroomClient {
public:
    // The broadcast task will run on BroadcastExecutor(*client), or on `executor`.
    explicit VoiceroomClient(std::shared_ptr<RoomMember> client);
    VoiceroomClient(std::shared_ptr<RoomMember> client, const asio::any_io_executor& executor);
    // Stop().
    ~VoiceroomClient();
    VoiceroomClient(const VoiceroomClient&) = delete;
    VoiceroomClient& operator=(const VoiceroomClient&) = delete;

    // The speaker: the member whose audio this relay spreads.
    const std::shared_ptr<RoomMember> Client;

    // Starts the broadcast task (once). The room starts it after linking the new relay, so that audio that
    // waited from before the join reaches the members already there instead of being dropped.
    void StartBroadcast();
    // Creates the queue toward the listener and starts its sender thread, unless a queue toward it exists.
    // Throws when the thread cannot be started; nothing is registered then.
    void AddConnection(const VoiceroomClient& listener);

    // AddConnection in steps, so that the thread can be started without the room's lock: StartConnection
    // (any thread, while both relays live) starts a queue toward the listener with its sender thread;
    // AdoptConnection makes it this relay's, not yet taking audio (it is ended instead when this relay has
    // stopped or has a queue toward the listener); LinkConnection lets it take audio (false when no adopted
    // queue waits for the listener).
    struct StartedConnection;
    StartedConnection StartConnection(const VoiceroomClient& listener) const;
    void AdoptConnection(StartedConnection connection);
    bool LinkConnection(const VoiceroomClient& listener);
    // Ends a started connection that no relay adopted.
    static void EndConnection(StartedConnection connection);
    // A queue toward the listener, linked or not, is this relay's.
    bool HasConnection(const VoiceroomClient& listener) const;
    // Discards the queue toward the listener, linked or not (its unsent audio too) and returns once its
    // sender thread sends nothing more; the thread ends and is joined soon after (WaitForEndedSenderThreads).
    // Nothing happens when there is no queue toward it.
    void RemoveConnection(const VoiceroomClient& listener);
    // Returns once the broadcast task takes no more audio and no sender thread sends any more; the audio
    // still queued in the relay is discarded, and Cts is set as the threads end, as RemoveConnection's do.
    // Later calls do nothing.
    void Stop();

private:
    struct OutgoingQueue;
    struct Broadcast;

public:
    struct StartedConnection {
        const VoiceroomClient* listener = nullptr;
        std::shared_ptr<OutgoingQueue> queue;
        SenderThread thread;
    };

private:
    static asio::awaitable<void> BroadcastIncomingAudio(std::shared_ptr<Broadcast> broadcast,
                                                        std::stop_token token);
    static void SendAudioToClient(const std::shared_ptr<OutgoingQueue>& queue,
                                  const std::shared_ptr<RoomMember>& listener, std::stop_token token);

    std::stop_source cts_;                      // ends the broadcast and the sender threads
    std::shared_ptr<Broadcast> broadcastTask_;  // holds the listeners' queues, which it fills
    std::map<const VoiceroomClient*, SenderThread> senderThreads_;               // one per listener
    std::map<const VoiceroomClient*, std::shared_ptr<OutgoingQueue>> unlinked_;  // prepared, not yet linked
    bool started_ = false;
    bool stopped_ = false;
};

// Sender threads that a relay ended are joined by a thread of their own, later; this returns once all that
// were ended so far are gone (a relay that could not start its threads waits for them before it tries again).
void WaitForEndedSenderThreads();

// Work that would hold a shard for milliseconds (starting a voice join's sender threads) runs on a thread of
// its own, in the order handed in; here, when no thread can be started.
void RunOffTheShards(std::function<void()> job);
// Returns once all that was handed in so far has run and that thread has ended. Not from such a job.
void WaitForOffShardWork();

// The executor of a member's broadcast task: the member's shard, unless a test has set another.
asio::any_io_executor BroadcastExecutor(const RoomMember& member);
// Tests: relays made from now on use `executor` (nullopt: the pool again).
void SetBroadcastExecutorForTests(std::optional<asio::any_io_executor> executor);

}  // namespace Program
