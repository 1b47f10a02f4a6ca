// VoiceroomClient: the audio relay of one member of one voice room: a queue and a sender thread toward each
// listener, and the broadcast task that spreads the member's incoming audio over those queues.
#include "server/rooms/voiceroom_client.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "server/platform/ignored_failure.h"
#include "server/runtime/shards.h"

namespace Program {
namespace {

// Asks for a low real-time priority, below the kernel's own real-time threads (interrupt threads run at
// 50), else for the lowest nice value; whatever the system refuses stays as it is.
void RaiseThreadPriority() {
    sched_param param{};
    param.sched_priority = SenderRealtimePriority;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) return;
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0) {
        param.sched_priority = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, param.sched_priority));
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) return;
    }
    const auto self = static_cast<id_t>(gettid());
    if (setpriority(PRIO_PROCESS, self, -20) == 0) return;
    // RLIMIT_NICE allows a nice value down to 20 - its value.
    if (getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur > 20 && limit.rlim_cur <= 40) {
        (void)setpriority(PRIO_PROCESS, self, 20 - static_cast<int>(limit.rlim_cur));
    }
}

std::mutex testExecutorLock;
std::optional<asio::any_io_executor> testExecutor;

}  // namespace

asio::any_io_executor BroadcastExecutor(const RoomMember& member) {
    std::lock_guard lock(testExecutorLock);
    if (testExecutor) return *testExecutor;
    // The member's own shard: the audio that wakes the task arrives there.
    const std::size_t shard = member.Shard();
    return Shards::Context(shard < Shards::Count() ? shard : 0).get_executor();
}

void SetBroadcastExecutorForTests(std::optional<asio::any_io_executor> executor) {
    std::lock_guard lock(testExecutorLock);
    testExecutor = std::move(executor);
}

// One listener's queue: filled by the speaker's broadcast task, emptied by the sender thread toward it.
struct VoiceroomClient::OutgoingQueue {
    std::mutex lock;
    std::condition_variable_any ready;
    std::deque<AudioDatagram> datagrams;
    bool removed = false;  // no longer registered: the sender ends

    void Push(const AudioDatagram& datagram) {
        {
            std::lock_guard guard(lock);
            if (removed) return;
            datagrams.push_back(datagram);
        }
        ready.notify_one();
    }

    void Remove() {
        {
            std::lock_guard guard(lock);
            removed = true;
            datagrams.clear();
        }
        ready.notify_one();
    }
};

// What the broadcast task works on. Shared with the task's frame, which may outlive the relay by a moment: a
// stopped task only has to be resumed once to finish, and nothing waits for that.
struct VoiceroomClient::Broadcast : std::enable_shared_from_this<Broadcast> {
    Broadcast(std::shared_ptr<RoomMember> speaker, const asio::any_io_executor& executor)
        : member(std::move(speaker)), strand(asio::make_strand(executor)), wake(strand) {}

    const std::shared_ptr<RoomMember> member;
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer wake;  // touched on the strand only

    std::mutex buffersLock;
    std::map<const VoiceroomClient*, std::shared_ptr<OutgoingQueue>> outgoingBuffers;  // one per listener

    // Held for the length of each turn. Once `ended` is set under it, no turn runs or will run: that is the
    // end of the task as far as the room is concerned, reached without a thread of the executor.
    std::mutex turnLock;
    bool ended = false;

    // Moves at most one datagram; true when one was taken. It is taken and spread under the lock of the
    // listener list, so it reaches exactly the listeners of the moment it was taken: audio taken while the
    // speaker was alone never reaches a member who joins later.
    bool Turn() {
        std::lock_guard lock(buffersLock);
        std::optional<AudioDatagram> datagram = member->TryTakeIncomingAudio();
        if (!datagram) return false;
        if (!*datagram) return true;
        for (auto& [listener, queue] : outgoingBuffers) queue->Push(*datagram);
        return true;
    }

    // Ends a wait for audio. Posted to the strand, so it cannot slip in between the task's look at the
    // member's queue and the start of its wait.
    void Wake() {
        asio::post(strand, [self = shared_from_this()] { self->wake.cancel(); });
    }
};

VoiceroomClient::VoiceroomClient(std::shared_ptr<RoomMember> client)
    : VoiceroomClient(client, BroadcastExecutor(*client)) {}

VoiceroomClient::VoiceroomClient(std::shared_ptr<RoomMember> client, const asio::any_io_executor& executor)
    : Client(std::move(client)), broadcastTask_(std::make_shared<Broadcast>(Client, executor)) {}

void VoiceroomClient::StartBroadcast() {
    if (started_ || stopped_) return;
    started_ = true;
    std::weak_ptr<Broadcast> weak = broadcastTask_;
    Client->SetAudioArrivedCallback([weak] {
        if (auto broadcast = weak.lock()) broadcast->Wake();
    });
    asio::co_spawn(broadcastTask_->strand, BroadcastIncomingAudio(broadcastTask_, cts_.get_token()),
                   asio::detached);
}

VoiceroomClient::~VoiceroomClient() { Stop(); }

void VoiceroomClient::AddConnection(const VoiceroomClient& listener) {
    if (stopped_) return;
    Broadcast& broadcast = *broadcastTask_;
    {
        std::lock_guard lock(broadcast.buffersLock);
        if (broadcast.outgoingBuffers.contains(&listener)) return;
    }
    auto queue = std::make_shared<OutgoingQueue>();
    std::jthread sender([queue, target = listener.Client, token = cts_.get_token()] {
        RaiseThreadPriority();
        SendAudioToClient(queue, target, token);
    });
    {
        std::lock_guard lock(broadcast.buffersLock);
        broadcast.outgoingBuffers.emplace(&listener, queue);
    }
    senderThreads_.emplace(&listener, std::move(sender));
}

void VoiceroomClient::RemoveConnection(const VoiceroomClient& listener) {
    std::shared_ptr<OutgoingQueue> queue;
    {
        std::lock_guard lock(broadcastTask_->buffersLock);
        auto it = broadcastTask_->outgoingBuffers.find(&listener);
        if (it == broadcastTask_->outgoingBuffers.end()) return;
        queue = std::move(it->second);
        broadcastTask_->outgoingBuffers.erase(it);
    }
    queue->Remove();
    if (auto it = senderThreads_.find(&listener); it != senderThreads_.end()) {
        it->second.join();
        senderThreads_.erase(it);
    }
}

void VoiceroomClient::Stop() {
    if (stopped_) return;
    stopped_ = true;
    cts_.request_stop();
    {
        std::lock_guard turn(broadcastTask_->turnLock);
        broadcastTask_->ended = true;
    }
    if (started_) {
        Client->SetAudioArrivedCallback(nullptr);
        // Lets a waiting task finish when a thread of its executor is free; nothing here waits for that.
        broadcastTask_->Wake();
    }
    senderThreads_.clear();  // each sender has seen the signal; this joins them
    std::lock_guard lock(broadcastTask_->buffersLock);
    broadcastTask_->outgoingBuffers.clear();
}

asio::awaitable<void> VoiceroomClient::BroadcastIncomingAudio(std::shared_ptr<Broadcast> broadcast,
                                                              std::stop_token token) {
    while (true) {
        bool took = false;
        {
            std::lock_guard turn(broadcast->turnLock);
            if (broadcast->ended || token.stop_requested()) break;
            try {
                took = broadcast->Turn();
            } catch (...) {
                Platform::IgnoreFailure("a broadcast turn");
                took = true;  // a failed turn is dropped; the next one follows at once
            }
        }
        if (took) {
            // One datagram per turn; other tasks of the executor run in between.
            co_await asio::post(broadcast->strand, asio::use_awaitable);
        } else {
            broadcast->wake.expires_at(asio::steady_timer::time_point::max());
            co_await broadcast->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        }
    }
}

void VoiceroomClient::SendAudioToClient(const std::shared_ptr<OutgoingQueue>& queue,
                                        const std::shared_ptr<RoomMember>& listener, std::stop_token token) {
    std::vector<AudioDatagram> batch;
    std::unique_lock lock(queue->lock);
    while (true) {
        queue->ready.wait(lock, token, [&] { return queue->removed || !queue->datagrams.empty(); });
        if (token.stop_requested() || queue->removed) return;
        // Whatever waits goes out together, in one system call.
        batch.assign(std::make_move_iterator(queue->datagrams.begin()),
                     std::make_move_iterator(queue->datagrams.end()));
        queue->datagrams.clear();
        lock.unlock();
        try {
            listener->SendAudioBatchToMember(batch);  // to the listener's endpoint of this moment
        } catch (...) {
            Platform::IgnoreFailure("an audio send");
        }
        batch.clear();
        lock.lock();
    }
}

}  // namespace Program
