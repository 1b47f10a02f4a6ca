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
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "server/platform/ignored_failure.h"
#include "server/platform/thread_safety.h"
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

// A thread that runs the jobs handed to it in order, started when one is handed in and ending a moment
// after its last one. The next one joins it first, so that Drain() leaves none of its threads behind.
class LingeringWorker {
public:
    // Runs `job` there, or here when no thread can be started.
    void Run(std::function<void()> job) {
        std::unique_lock lock(lock_);
        jobs_.push_back(std::move(job));
        if (running_) {
            work_.notify_one();
            return;
        }
        if (thread_.joinable()) thread_.join();  // it has left Loop() already
        try {
            thread_ = std::thread([this] { Loop(); });
            running_ = true;
        } catch (const std::system_error&) {
            std::deque<std::function<void()>> jobs;
            jobs.swap(jobs_);
            lock.unlock();
            for (auto& next : jobs) next();
        }
    }

    // Returns once every job handed in so far has run and the thread has ended; never from a job.
    void Drain() {
        std::unique_lock lock(lock_);
        draining_ = true;
        work_.notify_one();
        idle_.wait(lock, [this] { return !running_; });
        draining_ = false;
        if (thread_.joinable()) thread_.join();
    }

private:
    static constexpr auto kLinger = std::chrono::milliseconds(200);

    void Loop() {
        std::unique_lock lock(lock_);
        do {
            RunJobs(lock);
        } while (!draining_ && work_.wait_for(lock, kLinger, [this] { return draining_ || !jobs_.empty(); }));
        RunJobs(lock);  // handed in while draining: run before the drain returns
        running_ = false;
        idle_.notify_all();
    }

    void RunJobs(std::unique_lock<std::mutex>& lock) {
        while (!jobs_.empty()) {
            std::function<void()> next = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            try {
                next();
            } catch (...) {
                Platform::IgnoreFailure("a voice room job");
            }
            lock.lock();
        }
    }

    std::mutex lock_;
    std::condition_variable work_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> jobs_;  // under lock_
    bool running_ = false;                    // under lock_: Loop() has not ended
    bool draining_ = false;                   // under lock_
    std::thread thread_;                      // under lock_
};

// Sender threads that were told to end are joined here rather than by the thread that ends them: each join
// waits for its thread to wake and exit, which for a room's worth of them would hold a shard for
// milliseconds. The wake is run here too: a woken sender may take the CPU of the thread that wakes it, as
// its priority is higher.
// Never destroyed (nor the starter): threads may still end while the process does; both are drained first.
LingeringWorker& Reaper() {
    static auto* reaper = [] {
        auto* made = new LingeringWorker();
        std::atexit([] { Reaper().Drain(); });
        return made;
    }();
    return *reaper;
}

void Reap(std::function<void()> wake, std::vector<SenderThread> threads) {
    auto owned = std::make_shared<std::vector<SenderThread>>(std::move(threads));
    Reaper().Run([wake = std::move(wake), owned] {
        if (wake) wake();
        for (SenderThread& thread : *owned) thread.Join();
    });
}

// Voice joins start their sender threads here, off the shards; it ends its jobs before the reaper ends its
// own, as a job may hand the reaper threads.
LingeringWorker& Starter() {
    static auto* starter = [] {
        Reaper();  // drained after this one: exit handlers run in reverse
        auto* made = new LingeringWorker();
        std::atexit([] { Starter().Drain(); });
        return made;
    }();
    return *starter;
}

}  // namespace

void WaitForEndedSenderThreads() { Reaper().Drain(); }

void RunOffTheShards(std::function<void()> job) { Starter().Run(std::move(job)); }

void WaitForOffShardWork() { Starter().Drain(); }

namespace {

// Ample for a sender, which keeps its batch on the heap; the sanitizers need stacks larger than that.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kSenderStack = 0;
#else
constexpr std::size_t kSenderStack = 256 * 1024;
#endif

void* RunSender(void* body) {
    const std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(body));
    try {
        (*owned)();
    } catch (...) {
        Platform::IgnoreFailure("a sender thread");
    }
    return nullptr;
}

}  // namespace

SenderThread::SenderThread(std::function<void()> body) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (kSenderStack > 0) pthread_attr_setstacksize(&attributes, kSenderStack);
    pthread_t thread{};
    const int error = pthread_create(&thread, &attributes, RunSender, owned.get());
    pthread_attr_destroy(&attributes);
    if (error != 0) throw std::system_error(error, std::generic_category(), "sender thread");
    owned.release();
    thread_ = thread;
}

SenderThread::SenderThread(SenderThread&& other) noexcept
    : thread_(std::exchange(other.thread_, std::nullopt)) {}

SenderThread& SenderThread::operator=(SenderThread&& other) noexcept {
    if (this != &other) {
        Join();
        thread_ = std::exchange(other.thread_, std::nullopt);
    }
    return *this;
}

void SenderThread::Join() {
    if (thread_) pthread_join(*std::exchange(thread_, std::nullopt), nullptr);
}

asio::any_io_executor BroadcastExecutor(const RoomMember& member) {
    std::lock_guard lock(testExecutorLock);
    if (testExecutor) return *testExecutor;
    // The member's own shard: the audio that wakes the task arrives there.
    return Shards::Context(member.Shard()).get_executor();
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
    std::atomic<bool> removed = false;  // set under lock: no longer registered, the sender ends
    // Held by the sender for each send, so that once Remove() and a hold of it have returned nothing more is
    // sent, though the thread may take a moment longer to end.
    std::mutex sending;

    void Push(const AudioDatagram& datagram) {
        {
            std::lock_guard guard(lock);
            if (removed) return;
            datagrams.push_back(datagram);
        }
        ready.notify_one();
    }

    // The sender learns of it when woken (by the reaper); it sends nothing from the moment this returns.
    void Remove() {
        {
            std::lock_guard guard(lock);
            removed = true;
            datagrams.clear();
        }
        std::lock_guard sent(sending);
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

    Platform::Mutex buffersLock;
    // One per listener.
    std::map<const VoiceroomClient*, std::shared_ptr<OutgoingQueue>> outgoingBuffers GUARDED_BY(buffersLock);

    // Held for the length of each turn. Once `ended` is set under it, no turn runs or will run: that is the
    // end of the task as far as the room is concerned, reached without a thread of the executor.
    Platform::Mutex turnLock;
    bool ended GUARDED_BY(turnLock) = false;

    // Moves at most one datagram; true when one was taken. It is taken and spread under the lock of the
    // listener list, so it reaches exactly the listeners of the moment it was taken: audio taken while the
    // speaker was alone never reaches a member who joins later.
    bool Turn() {
        Platform::MutexLock lock(buffersLock);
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
    if (stopped_ || unlinked_.contains(&listener)) return;
    {
        Platform::MutexLock lock(broadcastTask_->buffersLock);
        if (broadcastTask_->outgoingBuffers.contains(&listener)) return;
    }
    AdoptConnection(StartConnection(listener));
    LinkConnection(listener);
}

VoiceroomClient::StartedConnection VoiceroomClient::StartConnection(const VoiceroomClient& listener) const {
    auto queue = std::make_shared<OutgoingQueue>();
    SenderThread sender([queue, target = listener.Client, token = cts_.get_token()] {
        RaiseThreadPriority();
        SendAudioToClient(queue, target, token);
    });
    return StartedConnection{&listener, std::move(queue), std::move(sender)};
}

void VoiceroomClient::AdoptConnection(StartedConnection connection) {
    bool taken = stopped_ || unlinked_.contains(connection.listener);
    if (!taken) {
        Platform::MutexLock lock(broadcastTask_->buffersLock);
        taken = broadcastTask_->outgoingBuffers.contains(connection.listener);
    }
    if (taken) {
        EndConnection(std::move(connection));
        return;
    }
    unlinked_.emplace(connection.listener, std::move(connection.queue));
    senderThreads_.emplace(connection.listener, std::move(connection.thread));
}

bool VoiceroomClient::HasConnection(const VoiceroomClient& listener) const {
    if (unlinked_.contains(&listener)) return true;
    Platform::MutexLock lock(broadcastTask_->buffersLock);
    return broadcastTask_->outgoingBuffers.contains(&listener);
}

void VoiceroomClient::EndConnection(StartedConnection connection) {
    connection.queue->Remove();
    std::vector<SenderThread> thread;
    thread.push_back(std::move(connection.thread));
    Reap([queue = std::move(connection.queue)] { queue->ready.notify_one(); }, std::move(thread));
}

bool VoiceroomClient::LinkConnection(const VoiceroomClient& listener) {
    auto it = unlinked_.find(&listener);
    if (it == unlinked_.end()) return false;
    {
        Platform::MutexLock lock(broadcastTask_->buffersLock);
        broadcastTask_->outgoingBuffers.emplace(&listener, std::move(it->second));
    }
    unlinked_.erase(it);
    return true;
}

void VoiceroomClient::RemoveConnection(const VoiceroomClient& listener) {
    std::shared_ptr<OutgoingQueue> queue;
    if (auto it = unlinked_.find(&listener); it != unlinked_.end()) {
        queue = std::move(it->second);
        unlinked_.erase(it);
    } else {
        Platform::MutexLock lock(broadcastTask_->buffersLock);
        auto linked = broadcastTask_->outgoingBuffers.find(&listener);
        if (linked == broadcastTask_->outgoingBuffers.end()) return;
        queue = std::move(linked->second);
        broadcastTask_->outgoingBuffers.erase(linked);
    }
    StartedConnection ended{&listener, std::move(queue), {}};
    if (auto it = senderThreads_.find(&listener); it != senderThreads_.end()) {
        ended.thread = std::move(it->second);
        senderThreads_.erase(it);
    }
    EndConnection(std::move(ended));
}

void VoiceroomClient::Stop() {
    if (stopped_) return;
    stopped_ = true;
    {
        Platform::MutexLock turn(broadcastTask_->turnLock);
        broadcastTask_->ended = true;
    }
    if (started_) {
        Client->SetAudioArrivedCallback(nullptr);
        // Lets a waiting task finish when a thread of its executor is free; nothing here waits for that.
        broadcastTask_->Wake();
    }
    std::map<const VoiceroomClient*, std::shared_ptr<OutgoingQueue>> queues;
    {
        Platform::MutexLock lock(broadcastTask_->buffersLock);
        queues.swap(broadcastTask_->outgoingBuffers);
    }
    queues.merge(unlinked_);
    unlinked_.clear();
    for (auto& [listener, queue] : queues) queue->Remove();
    std::vector<SenderThread> threads;
    for (auto& [listener, thread] : senderThreads_) threads.push_back(std::move(thread));
    senderThreads_.clear();
    Reap([source = cts_]() mutable { source.request_stop(); },  // wakes the senders that wait
         std::move(threads));
}

asio::awaitable<void> VoiceroomClient::BroadcastIncomingAudio(std::shared_ptr<Broadcast> broadcast,
                                                              std::stop_token token) {
    while (true) {
        bool took = false;
        {
            Platform::MutexLock turn(broadcast->turnLock);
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
        {
            std::lock_guard sending(queue->sending);
            try {
                // To the listener's endpoint of this moment; nothing once the relay no longer has it.
                if (!queue->removed && !token.stop_requested()) listener->SendAudioBatchToMember(batch);
            } catch (...) {
                Platform::IgnoreFailure("an audio send");
            }
        }
        batch.clear();
        lock.lock();
    }
}

}  // namespace Program
