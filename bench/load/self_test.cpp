// The `self-test` command: checks, without a server, the parts whose faults would silently corrupt the
// figures (splitting the stream into frames, reading the stamps, the percentiles, and the line framing,
// requests and relay of the reference server, also through one exchange with it on loopback).
#include "bench/load/self_test.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/load/frame_splitter.h"
#include "bench/load/reference_chat.h"
#include "bench/load/stats.h"

namespace bench {
namespace {

// Number of failed checks so far. Expect raises it and RunSelfTest turns it into the exit code. It
// has no lock, so checks must stay on the thread that runs the self-test.
int failures = 0;

// A failed check is printed and counted but does not stop the run, so the cases after it still get
// their turn.
void Expect(bool ok, const std::string& what) {
    if (!ok) {
        ++failures;
        std::printf("self-test FAILED: %s\n", what.c_str());
    }
}

// Events of one stream fed in pieces of `chunk` bytes: "O" + object, "W" + word, "open <n>" at the end.
std::vector<std::string> Split(const std::string& stream, size_t chunk) {
    std::vector<std::string> events;
    FrameSplitter splitter;
    // Copies the text into a string of its own, because a view handed to a callback need not
    // outlive that callback.
    auto tagged = [&](char tag, std::string_view text) {
        std::string event(1, tag);
        event.append(text);
        events.push_back(std::move(event));
    };
    auto on_object = [&](std::string_view frame) { tagged('O', frame); };
    auto on_word = [&](std::string_view word) { tagged('W', word); };
    // The chunk must be above zero or the loop would not advance. The last piece may be shorter,
    // since substr cuts it at the end of the stream.
    for (size_t at = 0; at < stream.size(); at += chunk) {
        splitter.Feed(std::string_view(stream).substr(at, chunk), on_object, on_word);
    }
    // Finish takes on_word too, because a word at the very end has no following byte to close it:
    // "Banned" comes out here as "WBanned". A nonzero result is the length of an object that never
    // closed.
    if (size_t open = splitter.Finish(on_word)) events.push_back("open " + std::to_string(open));
    return events;
}

void SplitterCases() {
    struct Case {
        std::string stream;
        std::vector<std::string> events;
    };
    // Holds a null, a nested object and an empty array, so a splitter that stopped at the first
    // closing brace would cut the frame after the Lobby entry.
    const std::string layout =
        R"({"name":"S","description":null,"rooms":[{"name":"Lobby","description":"x"}],"voicerooms":[],"udpport":"40123"})";
    // A raw string, so \r\n stays as backslashes and letters, as JSON text carries it. The "}{"
    // inside the message would end the frame too early if braces in strings were counted.
    const std::string greeting =
        R"({"Type":"RoomMoveResponse","Status":"GOOD","MessageHistory":["a: }{\r\n    #Mon"]})";
    const std::vector<Case> cases = {
        {layout + greeting, {"O" + layout, "O" + greeting}},
        // Braces and escaped quotes inside strings do not count; an escaped backslash ends before the quote.
        {R"({"m":"x\"}{"}{"b":"\\"}{"c":{"d":1}})",
         {R"(O{"m":"x\"}{"})", R"(O{"b":"\\"})", R"(O{"c":{"d":1}})"}},
        {R"({"a":1}Disconnect)", {R"(O{"a":1})", "WDisconnect"}},
        {"Banned", {"WBanned"}},
        {R"(oops {"a":1})", {"Woops", R"(O{"a":1})"}},
        {R"({"a":"unterminated)", {"open 18"}},
    };
    for (const auto& c : cases) {
        // The expected events are the same for each piece size. Size 1 puts a boundary between any
        // two bytes, also between a backslash and the character it escapes; the full size delivers
        // several frames in a single Feed.
        for (size_t chunk : {size_t{1}, size_t{3}, size_t{7}, c.stream.size()}) {
            Expect(Split(c.stream, chunk) == c.events,
                   "split of " + c.stream + " in pieces of " + std::to_string(chunk));
        }
    }
}

void StampAndClassifyCases() {
    BenchStamp stamp{3, 7, 42, 1234567890123};
    std::string text = FormatBenchText(stamp);
    // Wraps the stamp in a full chat frame, since the parser has to find it inside the JSON and
    // not as bare text.
    std::string relayed = R"({"Type":"MessageOutgoing","Username":"f0001","Message":")" + text +
                          R"(","Sent":"2024-01-01T00:00:00Z"})";
    auto parsed = ParseBenchStamp(relayed);
    Expect(parsed && parsed->step == 3 && parsed->slot == 7 && parsed->seq == 42 &&
               parsed->sent_ns == 1234567890123,
           "stamp round trip through a relayed message");
    // The third field is "x" where a sequence number belongs, so the result must be empty and not
    // a partly filled stamp.
    Expect(!ParseBenchStamp(R"({"Type":"MessageOutgoing","Username":"u","Message":"B1:2:x","Sent":"0"})"),
           "a damaged stamp is rejected");
    Expect(Classify(relayed) == FrameKind::Chat, "chat message is classified");
    // This type begins with the chat type's name, so a comparison by prefix alone would count the
    // notice as a chat message.
    Expect(Classify(R"({"Type":"MessageOutgoingDisconnect","Username":"u","Message":"","Sent":"x"})") ==
               FrameKind::Other,
           "disconnect notice is not a chat message");
    Expect(Classify(R"({"Type":"RoomMoveResponse","Status":"BAD_ROOM_NAME","MessageHistory":[]})") ==
               FrameKind::MoveBad,
           "refused move is classified");
    std::string layout = R"({"name":"S","description":"d","rooms":[],"voicerooms":[],"udpport":"40123"})";
    // The port is sent as a quoted string but must come back as a number; a null port, checked
    // next, must give no value.
    Expect(Classify(layout) == FrameKind::Layout && LayoutUdpPort(layout) == 40123, "udpport of the layout");
    Expect(!LayoutUdpPort(R"({"name":"S","udpport":null})"), "absent udpport");
}

void PercentileCases() {
    std::vector<int64_t> samples;
    // Filled from the largest to the smallest, so the ranks come out right only if Summarize
    // sorts.
    for (int64_t ms = 1000; ms >= 1; --ms) samples.push_back(ms * 1'000'000);
    // With 1000 samples the rank equals the value in ms: 0.99 * 1000 is rank 990, thus 990 ms, and
    // 0.999 gives rank 999, one below the maximum.
    Percentiles p = Summarize(samples);
    Expect(p.count == 1000 && p.p50 == 500 && p.p99 == 990 && p.p999 == 999 && p.max == 1000,
           "nearest-rank percentiles of 1..1000 ms");
    std::vector<int64_t> one = {2'500'000};
    p = Summarize(one);
    // With one sample each quantile rounds up to rank 1. 2.5 has an exact binary form, so
    // comparing with == is fine here.
    Expect(p.p50 == 2.5 && p.p999 == 2.5 && p.max == 2.5, "percentiles of a single sample");
    std::vector<int64_t> none;
    Expect(Summarize(none).count == 0, "no samples");
}

// Line counterpart of Split. It has no closing step, so text after the last "\n" does not show up
// in the result.
std::vector<std::string> Lines(const std::string& stream, size_t chunk) {
    std::vector<std::string> lines;
    LineSplitter splitter;
    for (size_t at = 0; at < stream.size(); at += chunk) {
        splitter.Feed(std::string_view(stream).substr(at, chunk),
                      [&](std::string_view line) { lines.emplace_back(line); });
    }
    return lines;
}

void ReferenceParsingCases() {
    struct Case {
        std::string stream;
        std::vector<std::string> lines;
    };
    // A "\r" is dropped only directly before "\n" and kept elsewhere, and an empty line is
    // reported as an empty string. Pieces of one byte also part the "\r" from its "\n".
    const std::vector<Case> cases = {
        {"a\nbc\n", {"a", "bc"}},
        {"a\r\n\nb\r\n", {"a", "", "b"}},
        {"whole\npart", {"whole"}},  // a line without its end is held back
        {"x\ry\n", {"x\ry"}},
    };
    for (const auto& c : cases) {
        for (size_t chunk : {size_t{1}, size_t{2}, size_t{5}, c.stream.size()}) {
            Expect(Lines(c.stream, chunk) == c.lines,
                   "lines of \"" + c.stream + "\" in pieces of " + std::to_string(chunk));
        }
    }

    const std::string chat = R"({"Type":"IncomingMessage","Username":"f0001","Message":")" +
                             FormatBenchText({3, 7, 42, 1234567890123}) +
                             R"(","Sent":"2024-01-01T00:00:00Z"})";
    Expect(ClassifyRequest(chat) == RequestKind::Chat, "chat line is a chat request");
    std::string relayed = RelayedText(chat);
    // Compares the whole text: only the type changes, while the user name, the message with its
    // stamp and the time pass through as they were.
    Expect(relayed == R"({"Type":"MessageOutgoing","Username":"f0001","Message":")" +
                          FormatBenchText({3, 7, 42, 1234567890123}) + R"(","Sent":"2024-01-01T00:00:00Z"})",
           "relayed text is the server's MessageOutgoing");
    // Ties both halves together: what the reference relays must be readable by the same Classify
    // and ParseBenchStamp that score a real server.
    Expect(Classify(relayed) == FrameKind::Chat && ParseBenchStamp(relayed)->seq == 42,
           "the generator scores the relayed text");
    const std::string move = R"({"Type":"RoomAssignment","Username":"f0001","RoomName":"Room007"})";
    Expect(ClassifyRequest(move) == RequestKind::Move && RequestedRoom(move) == "Room007",
           "room of a move request");
    Expect(!RequestedRoom(R"({"Type":"RoomAssignment","Username":"f0001","RoomName":null})"),
           "a move without a room name");
    // Again a longer type that starts with the chat type's name; it must not be taken for a chat
    // line.
    Expect(ClassifyRequest(R"({"Type":"IncomingMessageToDisconnect","Username":"u"})") == RequestKind::Other,
           "other types are not relayed");
}

// Reads frames from a blocking socket until `count` have arrived or the socket times out.
std::vector<std::string> ReadFrames(int fd, size_t count) {
    // One recv can complete several frames, so the result may exceed `count`. Bytes of a further,
    // unfinished frame vanish with the local splitter, so callers ask for all the frames due at
    // that point.
    std::vector<std::string> frames;
    FrameSplitter splitter;
    char buffer[4096];
    while (frames.size() < count) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero means the peer closed, a negative value an error or the timeout. Either way the
        // short list makes the caller's comparison fail.
        if (n <= 0) break;
        // Bare words are kept in the same list as objects, so an unexpected word upsets the
        // caller's count or kinds and does not go unnoticed.
        splitter.Feed(
            std::string_view(buffer, static_cast<size_t>(n)),
            [&](std::string_view frame) { frames.emplace_back(frame); },
            [&](std::string_view word) { frames.emplace_back(word); });
    }
    return frames;
}

// On these blocking sockets send waits until the kernel has taken the text. MSG_NOSIGNAL turns a
// closed peer into an error result where SIGPIPE would end the process.
void SendText(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

std::vector<FrameKind> Kinds(const std::vector<std::string>& frames) {
    std::vector<FrameKind> kinds;
    for (const auto& frame : frames) kinds.push_back(Classify(frame));
    return kinds;
}

// Two members through the reference: greeting, moves, and a relay to both, the sender included.
void ReferenceExchange() {
    Options options;
    ReferenceChatServer server(options);
    server.Start();
    std::vector<Fd> members;
    for (int i = 0; i < 2; ++i) {
        Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        timeval limit{10, 0};  // only so that a broken reference cannot hang the self-test
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // Set before connect, because TCP settles its window scaling during the handshake.
        int small = 4096;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(server.Port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            Expect(false, "connect to the reference");
            return;
        }
        members.push_back(std::move(fd));
    }
    // Plain descriptor numbers; `members` keeps ownership and must stay alive until the exchange
    // is over.
    const int a = members[0].get(), b = members[1].get();
    // The first request arrives in two sends, cut inside a key, and the second member ends its
    // line with "\r\n": both forms must be accepted.
    SendText(a, R"({"Username":"a","Reque)");
    SendText(a, "stMade\":\"2024-01-01T00:00:00Z\"}\n");
    SendText(b, "{\"Username\":\"b\",\"RequestMade\":\"2024-01-01T00:00:00Z\"}\r\n");
    const std::vector<FrameKind> greeting = {FrameKind::Layout, FrameKind::MoveGood};
    Expect(Kinds(ReadFrames(a, 2)) == greeting && Kinds(ReadFrames(b, 2)) == greeting,
           "the reference greets with the room layout and a GOOD move");
    // Two requests in one send. The answers must come in the order of the requests, the refusal
    // first.
    SendText(a, R"({"Type":"RoomAssignment","Username":"a","RoomName":"Nowhere"})"
                "\n"
                R"({"Type":"RoomAssignment","Username":"a","RoomName":"Fanout"})"
                "\n");
    SendText(b, R"({"Type":"RoomAssignment","Username":"b","RoomName":"Fanout"})"
                "\n");
    Expect(Kinds(ReadFrames(a, 2)) == std::vector<FrameKind>{FrameKind::MoveBad, FrameKind::MoveGood},
           "the reference refuses an unknown room and moves into a known one");
    // Reading this answer also makes sure that the second member is in the room before the chat
    // lines go out; otherwise it could miss the first of them.
    Expect(Kinds(ReadFrames(b, 1)) == std::vector<FrameKind>{FrameKind::MoveGood}, "second member moved");
    // Far more than the small receive buffers hold while nobody reads: the rest waits in the reference's
    // queues and must come out whole and in order.
    constexpr uint32_t kLines = 60000;
    // The sequence number is the only part that changes from line to line, and it is what the
    // check below uses to detect gaps and swaps.
    std::string lines;
    for (uint32_t seq = 0; seq < kLines; ++seq) {
        lines += R"({"Type":"IncomingMessage","Username":"a","Message":")" + FormatBenchText({1, 0, seq, 5}) +
                 R"(","Sent":"2024-01-01T00:00:00Z"})"
                 "\n";
    }
    SendText(a, lines);
    // The first member is read to the end before the second one is touched, so the second member's
    // share has to wait in the reference meanwhile.
    for (int fd : {a, b}) {
        auto frames = ReadFrames(fd, kLines);
        // The size is tested first, so frames[seq] stays in range. The loop ends at the first
        // frame that is out of place.
        bool ok = frames.size() == kLines;
        for (uint32_t seq = 0; ok && seq < kLines; ++seq) {
            auto stamp = ParseBenchStamp(frames[seq]);
            ok = Classify(frames[seq]) == FrameKind::Chat && stamp && stamp->seq == seq;
        }
        Expect(ok, fd == a ? "the sender gets its own lines back, whole and in order"
                           : "the other member gets every line, whole and in order");
    }
    server.Stop();
}

}  // namespace

// The checks without sockets run first, because ReferenceExchange itself reads its results through
// FrameSplitter, Classify and ParseBenchStamp. If one of those is broken, the earlier messages
// name it directly.
int RunSelfTest() {
    SplitterCases();
    StampAndClassifyCases();
    PercentileCases();
    ReferenceParsingCases();
    ReferenceExchange();
    if (failures == 0) std::printf("self-test passed\n");
    return failures == 0 ? 0 : 1;
}

}  // namespace bench
