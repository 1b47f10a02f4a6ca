// OutboundQueue: the ordered write queue of one client without its socket: the unsent-byte bound, the room
// texts held until the greeting, completions for waited writes, the last entry, and the progress time.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace Program {

// Owns the references to the queued texts (shared with every other queue the same message went to; never
// copied) and the completions of waited entries. The owner writes: it asks Gather() for the unsent bytes from
// the front, writes them with its own non-blocking call and reports what went out with Consume(), which
// completes and releases the entries now fully written.
//
// Not thread-safe, by design: a queue belongs to its client's shard and is used by that one thread only, so
// it has no mutex and no atomics. Completions run on that thread, in queue order, from inside Consume(),
// Close() or an Append() that overflows. A completion may append to or close the queue but must not throw or
// destroy it. The texts a Gather() pointed at stay alive until the bytes are consumed or the queue closes.
class OutboundQueue {
public:
    using Clock = std::chrono::steady_clock;
    // true: every byte of the entry (and of everything before it) has been written; false: the queue closed
    // first.
    using Completion = std::function<void(bool written)>;

    static constexpr std::size_t MaxUnsentBytes = 1024 * 1024;

    enum class Appended {
        Queued,    // in the write queue
        Held,      // waits for the greeting
        Refused,   // nothing taken: the queue is closed, ends with a last entry, or the text is null
        Overflow,  // past MaxUnsentBytes: the queue has closed itself; treat the connection as broken
    };

    // `now` is read when the progress time starts or moves on; tests pass a clock of their own.
    explicit OutboundQueue(Clock::time_point (*now)() = &Clock::now) : now_(now) {}
    // Closes the queue first, so no waiter is left without its completion.
    ~OutboundQueue();
    OutboundQueue(const OutboundQueue&) = delete;
    OutboundQueue& operator=(const OutboundQueue&) = delete;

    // A text from the room. Held until the greeting is queued; counts toward the bound either way. The bound
    // measures the client's own delay: the unsent bytes less those the server still owes it, the texts
    // appended while the client was not behind (its socket would have taken them; the owner had not yet had
    // its turn), which go out first. While the client is behind, one text, however long, is always taken
    // while it owes nothing; beyond that, a text that would take its own delay past MaxUnsentBytes overflows:
    // the queue closes itself (every waiter completes with false) and the owner treats the connection as
    // broken.
    Appended Append(std::shared_ptr<const std::string> text);
    // Whether the client is behind: its socket took no more bytes at the owner's last write and has not
    // become writable since.
    void SetBehind(bool behind) { behind_ = behind; }
    // One of the owner's own writes (the room layout, a marker, the kick's "Disconnect"): neither held nor
    // bounded, since the layout goes out before the greeting and the kick must get its word in. A null text
    // is a marker that completes once everything queued before it has been written. After a `last` entry
    // nothing more is taken, and writing it closes the queue. `done` (may be empty) is called once; when the
    // entry is refused it is never called.
    Appended AppendWaited(std::shared_ptr<const std::string> text, Completion done, bool last = false);
    // Queues the greeting, then the held texts in order; from now on room texts are queued at once. A null
    // greeting (none could be made) releases the held texts alone. Called once.
    void QueueGreeting(std::shared_ptr<const std::string> greeting);

    // Fills `out` with the unsent bytes from the front (the first entry offset by what partial writes already
    // sent), at most out.size() buffers (IOV_MAX at most for writev) and `byteBudget` bytes; returns how many
    // buffers it filled. Empty texts and markers take no buffer.
    std::size_t Gather(std::span<iovec> out, std::size_t byteBudget = SIZE_MAX) const;
    // `bytes` of what Gather() offered went out. Call it after every write attempt, also one that sent
    // nothing or had nothing to send: markers and empty texts that now lead the queue complete here.
    void Consume(std::size_t bytes);
    // Drops everything queued and held, completes the waiters with false, refuses every later append.
    void Close();

    // Since when unsent bytes in the write queue have waited with no byte going out: set when the write
    // queue gets bytes while it had none and on every Consume() that sent some, empty while it holds no
    // unsent bytes. Held texts do not count: the owner cannot write them yet.
    std::optional<Clock::time_point> PendingSince() const { return pendingSince_; }
    // Held and queued bytes not yet written: what the bound measures.
    std::size_t UnsentBytes() const { return unsentBytes_; }
    // Of those, the bytes in the write queue.
    std::size_t QueuedBytes() const { return queuedBytes_; }
    // Entries wait in the write queue (bytes, or markers that a Consume() completes).
    bool HasQueued() const { return !queue_.empty(); }
    std::size_t QueuedEntries() const { return queue_.size(); }
    bool Greeted() const { return greeted_; }
    bool Closed() const { return closed_; }

private:
    struct Entry {
        std::shared_ptr<const std::string> text;
        Completion done;
        bool last = false;
    };

    static std::size_t SizeOf(const std::shared_ptr<const std::string>& text) {
        return text ? text->size() : 0;
    }
    // Into the write queue; starts the progress time when the queue had no unsent bytes.
    void Push(Entry entry);
    // Runs the finished completions in order; a nested call (from a completion) leaves them to the outer one.
    void RunCompletions();

    Clock::time_point (*now_)();
    std::deque<Entry> queue_;
    std::size_t sentOfFront_ = 0;  // bytes of queue_.front() that partial writes already sent
    std::size_t queuedBytes_ = 0;  // unsent bytes in queue_
    std::size_t unsentBytes_ = 0;  // queuedBytes_ plus the held texts
    // Until the greeting is queued, room texts wait here: the layout and the greeting are always the first
    // objects the client receives, however busy its room is.
    std::vector<std::shared_ptr<const std::string>> held_;
    bool greeted_ = false;
    bool behind_ = false;
    std::size_t owedBytes_ = 0;  // unsent room texts appended while the client was not behind
    bool lastQueued_ = false;
    bool closed_ = false;
    std::optional<Clock::time_point> pendingSince_;
    std::vector<std::pair<Completion, bool>> finished_;
    bool completing_ = false;
};

}  // namespace Program
