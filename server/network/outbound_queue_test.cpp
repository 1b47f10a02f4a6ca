// Tests of OutboundQueue: the unsent-byte bound, held texts and the greeting, order across partial writes,
// completions and markers, the last entry, Close, and the progress time.
#include "server/network/outbound_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace Program {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using Appended = OutboundQueue::Appended;
using Clock = OutboundQueue::Clock;
// Drives an OutboundQueue by hand, without a socket: texts go in, what Gather() offers is read
// back as a string, and Consume() is told how many bytes count as written. One helper only looks
// at the offer, another repeats offer and consume until the write queue is empty or closed. A
// recorder keeps completions with their results in the order they ran, which is how the tests
// check both. The progress test sets its own clock, while the others run on the steady clock.
constexpr std::size_t kMax = OutboundQueue::MaxUnsentBytes;

std::shared_ptr<const std::string> Text(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

std::shared_ptr<const std::string> Bytes(std::size_t size) { return Text(std::string(size, 'x')); }

// What a writev of Gather()'s buffers would send, without consuming it.
std::string Offered(const OutboundQueue& queue, std::size_t buffers = IOV_MAX,
                    std::size_t budget = SIZE_MAX) {
    std::vector<iovec> iov(buffers);
    std::string bytes;
    const std::size_t filled = queue.Gather(iov, budget);
    for (std::size_t i = 0; i < filled; ++i)
        bytes.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    return bytes;
}

// Writes until nothing is left, at most `chunk` bytes per write; returns the bytes in the order written.
std::string WriteAll(OutboundQueue& queue, std::size_t chunk = SIZE_MAX) {
    std::string written;
    // The loop asks HasQueued() rather than a byte count, so trailing markers and empty texts
    // still get the Consume(0) that completes them. Held texts do not keep it running. A chunk of
    // 0 would never end while bytes are queued.
    while (queue.HasQueued() && !queue.Closed()) {
        std::string bytes = Offered(queue, IOV_MAX, chunk);
        queue.Consume(bytes.size());
        written += bytes;
    }
    return written;
}

// Completions record their name and result here, in the order they ran. Declared before the queue, so it
// outlives the completions the queue's destructor may run.
struct Log {
    OutboundQueue::Completion Done(std::string name) {
        // The callback keeps a pointer to this Log, so the Log must neither move nor die before
        // the queue has run or dropped it.
        return [this, name = std::move(name)](bool written) { calls.emplace_back(name, written); };
    }
    std::vector<std::pair<std::string, bool>> calls;
};

// The queue takes its clock as a plain function pointer, which cannot carry captured state, so the
// fake time has to live in a global. Each step of the progress test sets it before acting.
Clock::time_point gNow;
Clock::time_point FakeNow() { return gNow; }
Clock::time_point At(int seconds) { return Clock::time_point(std::chrono::seconds(seconds)); }

struct BoundCase {
    const char* name;
    bool greeted;
    std::vector<std::size_t> before;  // room texts appended first
    // Only queued bytes can be consumed, so rows that stay ungreeted need 0 here: Consume()
    // asserts that the count does not exceed the write queue, and held texts are outside it.
    std::size_t written;              // then consumed
    std::size_t size;                 // the text under test
    Appended expected;
};

// The bound is inclusive. With kMax - 10 bytes waiting, 10 more make exactly kMax and are taken,
// while 11 make kMax + 1 and overflow. The oversize row starts from a delay of kMax + 1, so adding
// 0 bytes is already too much. After kMax bytes with 10 written, the delay is kMax - 10 and the
// same 10 and 11 decide.
const std::vector<BoundCase> kBoundCases = {
    {"one text past the bound is taken when nothing is unsent", true, {}, 0, 2 * kMax, Appended::Queued},
    {"the same while held", false, {}, 0, 2 * kMax, Appended::Held},
    {"up to the bound exactly", true, {kMax - 10}, 0, 10, Appended::Queued},
    {"one byte past the bound", true, {kMax - 10}, 0, 11, Appended::Overflow},
    {"held texts count toward the bound", false, {kMax - 10}, 0, 11, Appended::Overflow},
    {"held texts up to the bound exactly", false, {kMax - 10}, 0, 10, Appended::Held},
    {"small texts add up", true, {kMax / 2, kMax / 2 - 1}, 0, 2, Appended::Overflow},
    {"after an oversize text even an empty one overflows", true, {kMax + 1}, 0, 0, Appended::Overflow},
    {"written bytes make room", true, {kMax}, 10, 10, Appended::Queued},
    {"only as much room as was written", true, {kMax}, 10, 11, Appended::Overflow},
};

TEST(OutboundQueueBound, BehindRefusesTextsPastTheBoundButAlwaysTakesOneWhenNothingIsUnsent) {
    for (const BoundCase& c : kBoundCases) {
        SCOPED_TRACE(c.name);
        OutboundQueue queue;
        // Set before the first append, so no bytes are booked as owed by the server and the
        // client's own delay equals all unsent bytes.
        queue.SetBehind(true);
        if (c.greeted) queue.QueueGreeting(nullptr);
        for (std::size_t size : c.before) ASSERT_NE(queue.Append(Bytes(size)), Appended::Overflow);
        queue.Consume(c.written);
        EXPECT_EQ(queue.Append(Bytes(c.size)), c.expected);
    }
}

// Texts appended while the client's socket would take them wait only for the server's own turn: they are no
// fault of the client's, go out first, and never count toward its bound; what is appended while it is behind
// does.
TEST(OutboundQueueBound, CountsOnlyWhatWasAppendedWhileTheClientWasBehind) {
    OutboundQueue queue;
    queue.QueueGreeting(nullptr);
    ASSERT_EQ(queue.Append(Bytes(kMax)), Appended::Queued);
    ASSERT_EQ(queue.Append(Bytes(kMax)), Appended::Queued);
    queue.SetBehind(true);
    // The two earlier texts are owed by the server, so 2 * kMax unsent less 2 * kMax owed gives a
    // delay of 0, and this text would be taken at any length. From here on the delay is kMax - 10.
    EXPECT_EQ(queue.Append(Bytes(kMax - 10)), Appended::Queued);
    // Written bytes are the server's debt first: the client's own delay stays what it was.
    queue.Consume(kMax);
    // Switching the state back and forth changes no counter, because bytes are booked as owed only
    // when a text is appended. After the write, 2 * kMax - 10 bytes are unsent and kMax are owed,
    // so the delay is still kMax - 10; 10 more bytes reach the bound and one further byte passes
    // it.
    queue.SetBehind(false);
    queue.SetBehind(true);
    EXPECT_EQ(queue.Append(Bytes(10)), Appended::Queued);
    EXPECT_EQ(queue.Append(Bytes(1)), Appended::Overflow);
}

// A client that reads a little now and then is writable for a moment each time; what is appended meanwhile
// is little, and its delay keeps growing until the bound cuts it.
TEST(OutboundQueueBound, AClientThatTricklesIsCutOnceItsOwnDelayPassesTheBound) {
    OutboundQueue queue;
    queue.QueueGreeting(nullptr);
    queue.SetBehind(true);
    int appended = 0;
    Appended result = Appended::Queued;
    // Each round adds 10240 bytes and writes 1024, so the delay grows by 9216. Before the 114th
    // append it is 113 * 9216 = 1041408, and 10240 more make 1051648, past the bound of 1048576.
    // The limit of 1000 rounds only ends the loop if no overflow ever comes.
    while (result == Appended::Queued && appended < 1000) {
        result = queue.Append(Bytes(10 * 1024));
        ++appended;
        queue.SetBehind(false);
        // In the round that overflows, this reaches a closed queue, where Consume() returns before
        // it checks or subtracts anything.
        queue.Consume(1024);
        queue.SetBehind(true);
    }
    EXPECT_EQ(result, Appended::Overflow);
    EXPECT_LT(appended, 200);
}

TEST(OutboundQueueBound, OverflowClosesTheQueue) {
    Log log;
    OutboundQueue queue;
    queue.SetBehind(true);
    queue.QueueGreeting(nullptr);
    queue.AppendWaited(Text("layout"), log.Done("layout"));
    // The layout is exempt from the bound when it is queued, but its 6 bytes still count for the
    // room texts after it: 6 + (kMax - 6) is exactly kMax, so the next single byte overflows.
    ASSERT_EQ(queue.Append(Bytes(kMax - 6)), Appended::Queued);
    EXPECT_EQ(queue.Append(Bytes(1)), Appended::Overflow);
    // The completion has run by the time Append() returns, since the overflow closes the queue
    // from inside that call.
    EXPECT_THAT(log.calls, ElementsAre(Pair("layout", false)));
    EXPECT_TRUE(queue.Closed());
    EXPECT_EQ(queue.UnsentBytes(), 0u);
    EXPECT_FALSE(queue.HasQueued());
    EXPECT_EQ(queue.Append(Text("later")), Appended::Refused);
}

TEST(OutboundQueueBound, WaitedEntriesAreNeitherBoundedNorHeld) {
    OutboundQueue queue;
    ASSERT_EQ(queue.Append(Bytes(kMax)), Appended::Held);
    EXPECT_EQ(queue.AppendWaited(Text("layout"), nullptr), Appended::Queued);
    // The room text was appended first, yet only the layout is offered: held texts are outside the
    // write queue that Gather() walks. They do count as unsent, hence kMax + 6 below.
    EXPECT_EQ(Offered(queue), "layout");
    EXPECT_EQ(queue.UnsentBytes(), kMax + 6);
}

struct GreetingCase {
    const char* name;
    bool layoutFirst;
    bool greeting;
    std::string expected;
};

TEST(OutboundQueueGreeting, HeldTextsFollowTheGreetingInOrder) {
    const std::vector<GreetingCase> cases = {
        {"greeting first, then the held texts", false, true, "G;a;b;c;"},
        {"a null greeting releases the held texts alone", false, false, "a;b;c;"},
        {"the layout goes ahead of the greeting", true, true, "L;G;a;b;c;"},
        {"the layout and no greeting", true, false, "L;a;b;c;"},
    };
    for (const GreetingCase& c : cases) {
        SCOPED_TRACE(c.name);
        OutboundQueue queue;
        if (c.layoutFirst) queue.AppendWaited(Text("L;"), nullptr);
        EXPECT_EQ(queue.Append(Text("a;")), Appended::Held);
        EXPECT_EQ(queue.Append(Text("b;")), Appended::Held);
        EXPECT_EQ(Offered(queue), c.layoutFirst ? "L;" : "");
        queue.QueueGreeting(c.greeting ? Text("G;") : nullptr);
        EXPECT_TRUE(queue.Greeted());
        EXPECT_EQ(queue.Append(Text("c;")), Appended::Queued);
        // Held bytes are counted when appended and again when pushed, so QueueGreeting() subtracts
        // them in between. A missed subtraction would show here: the first row must give 8 bytes,
        // not 12.
        EXPECT_EQ(queue.UnsentBytes(), c.expected.size());
        EXPECT_EQ(WriteAll(queue), c.expected);
        EXPECT_EQ(queue.UnsentBytes(), 0u);
    }
}

TEST(OutboundQueueWrites, GatherStartsAfterWhatWasSentAndKeepsItsLimits) {
    const auto abc = Text("abc");
    OutboundQueue queue;
    queue.QueueGreeting(nullptr);
    queue.Append(abc);
    queue.AppendWaited(nullptr, nullptr);
    queue.Append(Text(""));
    queue.Append(Text("de"));
    queue.Append(Text("fgh"));
    // Leaves the front entry one byte in, so the offers below begin with "bc". The marker and the
    // empty text behind it stay queued, because entries complete strictly from the front.
    queue.Consume(1);

    struct Case {
        const char* name;
        std::size_t buffers;
        std::size_t budget;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"everything, markers and empty texts take no buffer", IOV_MAX, SIZE_MAX, "bcdefgh"},
        {"one buffer", 1, SIZE_MAX, "bc"},
        {"two buffers", 2, SIZE_MAX, "bcde"},
        {"budget ends inside a text", IOV_MAX, 3, "bcd"},
        {"budget ends at a text", IOV_MAX, 2, "bc"},
        {"no budget", IOV_MAX, 0, ""},
        {"no buffers", 0, SIZE_MAX, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Offered(queue, c.buffers, c.budget), c.expected);
    }

    // The buffers point into the shared text itself, wherever else it is queued.
    OutboundQueue other;
    other.QueueGreeting(nullptr);
    other.Append(abc);
    std::array<iovec, 3> iov{};
    // Five entries are queued but only "bc", "de" and "fgh" have bytes to send, so three buffers
    // suffice.
    ASSERT_EQ(queue.Gather(iov), 3u);
    // The offset of 1 belongs to this queue alone. The other queue shares the same string and
    // still starts at its first byte, so a partial write to one client does not disturb another.
    EXPECT_EQ(iov[0].iov_base, abc->data() + 1);
    EXPECT_EQ(iov[0].iov_len, 2u);
    ASSERT_EQ(other.Gather(iov), 1u);
    EXPECT_EQ(iov[0].iov_base, abc->data());
}

TEST(OutboundQueueWrites, OrderAndCompletionsHoldAcrossPartialWrites) {
    struct Item {
        std::string text;
        bool waited;
    };
    // The texts total 23 bytes, with ends at 7, 9, 9, 12, 22 and 23. A chunk of 7 therefore ends
    // its first write exactly at an entry's end, while smaller chunks split entries. The waited
    // empty text ends at 9, together with the entry before it.
    const std::vector<Item> items = {{"{\"a\":1}", true}, {"de", false},         {"", true},
                                     {"fgh", true},       {"0123456789", false}, {"z", true}};
    std::string all;
    for (const Item& item : items) all += item.text;

    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, SIZE_MAX}) {
        for (std::size_t buffers : {std::size_t{1}, std::size_t{2}, std::size_t{IOV_MAX}}) {
            SCOPED_TRACE("chunk " + std::to_string(chunk) + ", buffers " + std::to_string(buffers));
            Log log;
            OutboundQueue queue;
            queue.QueueGreeting(nullptr);
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (items[i].waited) {
                    queue.AppendWaited(Text(items[i].text), log.Done(std::to_string(i)));
                } else {
                    queue.Append(Text(items[i].text));
                }
            }
            std::string written;
            while (queue.HasQueued() && !queue.Closed()) {
                std::string bytes = Offered(queue, buffers, chunk);
                queue.Consume(bytes.size());
                written += bytes;
                // Exactly the waited entries whose last byte went out have completed, in order.
                std::vector<std::pair<std::string, bool>> expected;
                std::size_t end = 0;
                for (std::size_t i = 0; i < items.size(); ++i) {
                    end += items[i].text.size();
                    // An end equal to the bytes written counts as complete, so once 9 bytes are
                    // out the empty entry is expected in that same step, not one write later.
                    if (end > written.size()) break;
                    if (items[i].waited) expected.emplace_back(std::to_string(i), true);
                }
                ASSERT_EQ(log.calls, expected) << "after " << written.size() << " bytes";
            }
            EXPECT_EQ(written, all);
            EXPECT_EQ(log.calls.size(), 4u);
        }
    }
}

TEST(OutboundQueueWaiters, MarkersCompleteOnceEverythingBeforeThemIsWritten) {
    Log log;
    OutboundQueue queue;
    queue.QueueGreeting(nullptr);
    queue.AppendWaited(Text("abc"), log.Done("abc"));
    queue.AppendWaited(nullptr, log.Done("marker 1"));
    queue.Append(Text("de"));
    queue.AppendWaited(nullptr, log.Done("marker 2"));
    queue.Consume(2);
    EXPECT_THAT(log.calls, IsEmpty());
    // The third byte finishes "abc", and Consume() goes on with 0 bytes left over: the marker has
    // nothing to send and completes in the same call, while "de" still needs 2 bytes and stops the
    // walk.
    queue.Consume(1);
    EXPECT_THAT(log.calls, ElementsAre(Pair("abc", true), Pair("marker 1", true)));
    queue.Consume(2);
    EXPECT_THAT(log.calls, ElementsAre(Pair("abc", true), Pair("marker 1", true), Pair("marker 2", true)));
    EXPECT_FALSE(queue.HasQueued());
}

TEST(OutboundQueueWaiters, MarkerAtTheFrontCompletesOnTheNextConsume) {
    // Held texts are not before it: they wait for the greeting, the marker does not.
    Log log;
    OutboundQueue queue;
    queue.Append(Text("held"));
    queue.AppendWaited(nullptr, log.Done("marker"));
    EXPECT_THAT(log.calls, IsEmpty());
    EXPECT_TRUE(queue.HasQueued());
    EXPECT_EQ(Offered(queue), "");
    // Appending runs no completion, even for a marker with nothing before it; the owner's next
    // Consume() does, also with 0 bytes. The 4 held bytes remain unsent afterwards.
    queue.Consume(0);
    EXPECT_THAT(log.calls, ElementsAre(Pair("marker", true)));
    EXPECT_FALSE(queue.HasQueued());
    EXPECT_EQ(queue.UnsentBytes(), 4u);
}

TEST(OutboundQueueLast, NothingAfterTheLastEntryIsWrittenAndWritingItClosesTheQueue) {
    for (bool greeted : {true, false}) {
        SCOPED_TRACE(greeted ? "greeted" : "before the greeting");
        Log log;
        OutboundQueue queue;
        if (greeted) queue.QueueGreeting(Text("G;"));
        queue.Append(Text("a;"));
        EXPECT_EQ(queue.AppendWaited(Text("Disconnect"), log.Done("kick"), true), Appended::Queued);
        EXPECT_EQ(queue.Append(Text("b;")), Appended::Refused);
        EXPECT_EQ(queue.AppendWaited(Text("c;"), log.Done("after")), Appended::Refused);
        EXPECT_EQ(queue.AppendWaited(nullptr, log.Done("marker after")), Appended::Refused);
        // A greeting that comes after the last entry marks the queue as greeted but adds no text.
        if (!greeted) queue.QueueGreeting(Text("G;"));
        // Before the greeting, "a;" was still held, and queuing the last entry discarded it with
        // its bytes. That leaves 10 unsent bytes, against 14 when the greeting and "a;" were
        // already in the write queue.
        const std::string expected = greeted ? "G;a;Disconnect" : "Disconnect";
        EXPECT_EQ(queue.UnsentBytes(), expected.size());

        queue.Consume(expected.size() - 1);
        EXPECT_FALSE(queue.Closed());
        EXPECT_THAT(log.calls, IsEmpty());
        EXPECT_EQ(WriteAll(queue), "t");
        EXPECT_TRUE(queue.Closed());
        // Only the kick is recorded: callbacks handed over with a refused entry are dropped
        // without being called.
        EXPECT_THAT(log.calls, ElementsAre(Pair("kick", true)));
        EXPECT_EQ(queue.Append(Text("d;")), Appended::Refused);
    }
}

TEST(OutboundQueueClose, DropsEverythingCompletesWaitersWithFalseAndRefusesLaterAppends) {
    const auto shared = Text("shared");
    const auto held = Text("held");
    Log log;
    OutboundQueue queue;
    queue.AppendWaited(Text("layout"), log.Done("layout"));
    queue.Append(held);
    queue.AppendWaited(shared, log.Done("shared"));
    queue.AppendWaited(nullptr, log.Done("marker"));
    // Leaves "layout" partly written. Two of its six bytes went out, but its waiter still gets
    // false, since true is reserved for entries written in full.
    queue.Consume(2);

    queue.Close();
    EXPECT_THAT(log.calls, ElementsAre(Pair("layout", false), Pair("shared", false), Pair("marker", false)));
    EXPECT_TRUE(queue.Closed());
    EXPECT_FALSE(queue.HasQueued());
    EXPECT_EQ(queue.UnsentBytes(), 0u);
    EXPECT_EQ(queue.PendingSince(), std::nullopt);
    // A count of 1 means the test holds the only reference, so closing released both the queued
    // and the held text at once, without waiting for the queue's destruction.
    EXPECT_EQ(shared.use_count(), 1);
    EXPECT_EQ(held.use_count(), 1);

    EXPECT_EQ(queue.Append(Text("a")), Appended::Refused);
    EXPECT_EQ(queue.AppendWaited(Text("b"), log.Done("refused")), Appended::Refused);
    queue.QueueGreeting(Text("G"));
    EXPECT_FALSE(queue.HasQueued());
    queue.Close();
    EXPECT_EQ(log.calls.size(), 3u);
}

TEST(OutboundQueueClose, CompletionsKeepTheirOrderWhenOneClosesTheQueue) {
    std::vector<std::pair<std::string, bool>> calls;
    OutboundQueue queue;
    queue.QueueGreeting(nullptr);
    queue.AppendWaited(Text("a"), [&](bool written) {
        calls.emplace_back("a", written);
        queue.Close();
    });
    queue.AppendWaited(Text("b"), [&](bool written) { calls.emplace_back("b", written); });
    queue.AppendWaited(Text("c"), [&](bool written) { calls.emplace_back("c", written); });
    // Both written entries are recorded as true before any completion runs. The first completion
    // then closes the queue, which records "c" as false, but the nested run returns at once and
    // leaves it to the outer loop. So "b" still runs before "c", and keeps its true.
    queue.Consume(2);
    EXPECT_THAT(calls, ElementsAre(Pair("a", true), Pair("b", true), Pair("c", false)));
}

TEST(OutboundQueueClose, DestructionCompletesWaitersWithFalse) {
    Log log;
    {
        // The inner scope destroys the queue while the Log is still alive to be checked.
        OutboundQueue queue;
        queue.AppendWaited(Text("layout"), log.Done("layout"));
    }
    EXPECT_THAT(log.calls, ElementsAre(Pair("layout", false)));
}

TEST(OutboundQueueProgress, PendingSinceFollowsTheBytesThatGoOut) {
    OutboundQueue queue(&FakeNow);
    auto step = [&](int second) { gNow = At(second); };

    EXPECT_EQ(queue.PendingSince(), std::nullopt);
    step(1);
    queue.Append(Text("held"));
    queue.AppendWaited(nullptr, nullptr);
    EXPECT_EQ(queue.PendingSince(), std::nullopt) << "held texts and markers are nothing to write";
    step(2);
    queue.AppendWaited(Text("layout"), nullptr);
    EXPECT_EQ(queue.PendingSince(), At(2));
    step(3);
    queue.QueueGreeting(Text("greeting"));
    EXPECT_EQ(queue.PendingSince(), At(2)) << "more bytes do not move it";
    step(4);
    queue.Consume(0);
    EXPECT_EQ(queue.PendingSince(), At(2)) << "a write that sent nothing is no progress";
    step(5);
    queue.Consume(3);
    EXPECT_EQ(queue.PendingSince(), At(5)) << "a partial write is progress";
    step(6);
    // Everything has been released by now, so unsent and queued bytes are the same: layout 6,
    // greeting 8 and held 4, less the 3 written, make 15. Writing 14 leaves one byte, which keeps
    // the time set instead of clearing it.
    queue.Consume(queue.UnsentBytes() - 1);
    EXPECT_EQ(queue.PendingSince(), At(6));
    step(7);
    queue.Consume(1);
    EXPECT_EQ(queue.PendingSince(), std::nullopt);
    step(8);
    queue.Append(Text("x"));
    EXPECT_EQ(queue.PendingSince(), At(8));
    queue.Close();
    EXPECT_EQ(queue.PendingSince(), std::nullopt);

    OutboundQueue greetedLate(&FakeNow);
    greetedLate.Append(Text("held"));
    step(9);
    // The text was appended at second 8 but could not be written until now, so its wait counts
    // from second 9.
    greetedLate.QueueGreeting(nullptr);
    EXPECT_EQ(greetedLate.PendingSince(), At(9)) << "released held texts start the wait";
}

}  // namespace
}  // namespace Program
