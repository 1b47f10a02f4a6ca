// OutboundQueue: the ordered write queue of one client without its socket: the unsent-byte bound, the room
// texts held until the greeting, completions for waited writes, the last entry, and the progress time.
#include "server/network/outbound_queue.h"

#include <algorithm>
#include <cassert>

namespace Program {

OutboundQueue::~OutboundQueue() { Close(); }

OutboundQueue::Appended OutboundQueue::Append(std::shared_ptr<const std::string> text) {
    if (!text || closed_ || lastQueued_) return Appended::Refused;
    const std::size_t ownDelay = unsentBytes_ - std::min(owedBytes_, unsentBytes_);
    if (behind_ && ownDelay > 0 && ownDelay + text->size() > MaxUnsentBytes) {
        Close();
        return Appended::Overflow;
    }
    if (!behind_) owedBytes_ += text->size();
    if (!greeted_) {
        unsentBytes_ += text->size();
        held_.push_back(std::move(text));
        return Appended::Held;
    }
    Push(Entry{std::move(text), Completion{}, false});
    return Appended::Queued;
}

OutboundQueue::Appended OutboundQueue::AppendWaited(std::shared_ptr<const std::string> text, Completion done,
                                                    bool last) {
    if (closed_ || lastQueued_) return Appended::Refused;
    if (last) {
        // Room texts held now could only follow the last entry, and nothing is written after it.
        lastQueued_ = true;
        for (const auto& held : held_) unsentBytes_ -= held->size();
        held_.clear();
    }
    Push(Entry{std::move(text), std::move(done), last});
    return Appended::Queued;
}

void OutboundQueue::QueueGreeting(std::shared_ptr<const std::string> greeting) {
    greeted_ = true;
    if (closed_ || lastQueued_) return;
    if (greeting) Push(Entry{std::move(greeting), Completion{}, false});
    std::vector<std::shared_ptr<const std::string>> held;
    held.swap(held_);
    for (auto& text : held) {
        // Their bytes already count as unsent; Push counts them again.
        unsentBytes_ -= text->size();
        Push(Entry{std::move(text), Completion{}, false});
    }
}

void OutboundQueue::Push(Entry entry) {
    const std::size_t size = SizeOf(entry.text);
    if (size > 0 && queuedBytes_ == 0) pendingSince_ = now_();
    queuedBytes_ += size;
    unsentBytes_ += size;
    queue_.push_back(std::move(entry));
}

std::size_t OutboundQueue::Gather(std::span<iovec> out, std::size_t byteBudget) const {
    std::size_t filled = 0;
    std::size_t offset = sentOfFront_;
    for (const Entry& entry : queue_) {
        if (filled == out.size() || byteBudget == 0) break;
        const std::size_t size = SizeOf(entry.text);
        if (size > offset) {
            const std::size_t length = std::min(size - offset, byteBudget);
            // writev never writes through iov_base; the pointer is non-const only by the C declaration.
            out[filled].iov_base = const_cast<char*>(entry.text->data() + offset);
            out[filled].iov_len = length;
            ++filled;
            byteBudget -= length;
        }
        offset = 0;
    }
    return filled;
}

void OutboundQueue::Consume(std::size_t bytes) {
    if (closed_) return;
    assert(bytes <= queuedBytes_);
    const bool progressed = bytes > 0;
    queuedBytes_ -= bytes;
    unsentBytes_ -= bytes;
    owedBytes_ -= std::min(owedBytes_, bytes);
    while (!queue_.empty()) {
        Entry& front = queue_.front();
        const std::size_t left = SizeOf(front.text) - sentOfFront_;
        if (bytes < left) {
            sentOfFront_ += bytes;
            break;
        }
        bytes -= left;
        sentOfFront_ = 0;
        const bool last = front.last;
        if (front.done) finished_.emplace_back(std::move(front.done), true);
        queue_.pop_front();
        if (last) {
            closed_ = true;
            break;
        }
    }
    if (queuedBytes_ == 0) {
        pendingSince_.reset();
    } else if (progressed) {
        pendingSince_ = now_();
    }
    RunCompletions();
}

void OutboundQueue::Close() {
    closed_ = true;
    // Released only after the completions have been recorded, but before any of them runs.
    std::deque<Entry> dropped;
    dropped.swap(queue_);
    held_.clear();
    sentOfFront_ = 0;
    queuedBytes_ = 0;
    unsentBytes_ = 0;
    owedBytes_ = 0;
    pendingSince_.reset();
    for (Entry& entry : dropped) {
        if (entry.done) finished_.emplace_back(std::move(entry.done), false);
    }
    dropped.clear();
    RunCompletions();
}

void OutboundQueue::RunCompletions() {
    if (completing_) return;
    completing_ = true;
    while (!finished_.empty()) {
        // Completions that these call in turn land in finished_ again and run after them, still in order.
        std::vector<std::pair<Completion, bool>> batch;
        batch.swap(finished_);
        for (auto& [done, written] : batch) done(written);
    }
    completing_ = false;
}

}  // namespace Program
