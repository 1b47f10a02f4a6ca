// The `self-test` command: checks, without a server, the parts whose faults would silently corrupt the
// figures (splitting the stream into frames, reading the stamps, the percentiles).
#include "bench/load/self_test.h"

#include <cstdio>
#include <string>
#include <vector>

#include "bench/load/frame_splitter.h"
#include "bench/load/stats.h"

namespace bench {
namespace {

int failures = 0;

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
    auto tagged = [&](char tag, std::string_view text) {
        std::string event(1, tag);
        event.append(text);
        events.push_back(std::move(event));
    };
    auto on_object = [&](std::string_view frame) { tagged('O', frame); };
    auto on_word = [&](std::string_view word) { tagged('W', word); };
    for (size_t at = 0; at < stream.size(); at += chunk) {
        splitter.Feed(std::string_view(stream).substr(at, chunk), on_object, on_word);
    }
    if (size_t open = splitter.Finish(on_word)) events.push_back("open " + std::to_string(open));
    return events;
}

void SplitterCases() {
    struct Case {
        std::string stream;
        std::vector<std::string> events;
    };
    const std::string layout =
        R"({"name":"S","description":null,"rooms":[{"name":"Lobby","description":"x"}],"voicerooms":[],"udpport":"40123"})";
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
        for (size_t chunk : {size_t{1}, size_t{3}, size_t{7}, c.stream.size()}) {
            Expect(Split(c.stream, chunk) == c.events,
                   "split of " + c.stream + " in pieces of " + std::to_string(chunk));
        }
    }
}

void StampAndClassifyCases() {
    BenchStamp stamp{3, 7, 42, 1234567890123};
    std::string text = FormatBenchText(stamp);
    std::string relayed = R"({"Type":"MessageOutgoing","Username":"f0001","Message":")" + text +
                          R"(","Sent":"2024-01-01T00:00:00Z"})";
    auto parsed = ParseBenchStamp(relayed);
    Expect(parsed && parsed->step == 3 && parsed->slot == 7 && parsed->seq == 42 &&
               parsed->sent_ns == 1234567890123,
           "stamp round trip through a relayed message");
    Expect(!ParseBenchStamp(R"({"Type":"MessageOutgoing","Username":"u","Message":"B1:2:x","Sent":"0"})"),
           "a damaged stamp is rejected");
    Expect(Classify(relayed) == FrameKind::Chat, "chat message is classified");
    Expect(Classify(R"({"Type":"MessageOutgoingDisconnect","Username":"u","Message":"","Sent":"x"})") ==
               FrameKind::Other,
           "disconnect notice is not a chat message");
    Expect(Classify(R"({"Type":"RoomMoveResponse","Status":"BAD_ROOM_NAME","MessageHistory":[]})") ==
               FrameKind::MoveBad,
           "refused move is classified");
    std::string layout = R"({"name":"S","description":"d","rooms":[],"voicerooms":[],"udpport":"40123"})";
    Expect(Classify(layout) == FrameKind::Layout && LayoutUdpPort(layout) == 40123, "udpport of the layout");
    Expect(!LayoutUdpPort(R"({"name":"S","udpport":null})"), "absent udpport");
}

void PercentileCases() {
    std::vector<int64_t> samples;
    for (int64_t ms = 1000; ms >= 1; --ms) samples.push_back(ms * 1'000'000);
    Percentiles p = Summarize(samples);
    Expect(p.count == 1000 && p.p50 == 500 && p.p99 == 990 && p.p999 == 999 && p.max == 1000,
           "nearest-rank percentiles of 1..1000 ms");
    std::vector<int64_t> one = {2'500'000};
    p = Summarize(one);
    Expect(p.p50 == 2.5 && p.p999 == 2.5 && p.max == 2.5, "percentiles of a single sample");
    std::vector<int64_t> none;
    Expect(Summarize(none).count == 0, "no samples");
}

}  // namespace

int RunSelfTest() {
    SplitterCases();
    StampAndClassifyCases();
    PercentileCases();
    if (failures == 0) std::printf("self-test passed\n");
    return failures == 0 ? 0 : 1;
}

}  // namespace bench
