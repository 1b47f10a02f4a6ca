// FrameSplitter cuts the server's byte stream (JSON objects and the plain words written back to back, with no
// delimiter) into whole frames; the stamp that the generator puts into each chat text, and frame
// classification.
#include "bench/load/frame_splitter.h"

#include <charconv>

namespace bench {
namespace {

// Reads digits up to `end_char`; advances `pos` past it.
template <class T>
bool ReadNumber(std::string_view text, size_t& pos, char end_char, T& value) {
    const char* first = text.data() + pos;
    const char* last = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || ptr == first || ptr == last || *ptr != end_char) return false;
    pos = static_cast<size_t>(ptr - text.data()) + 1;
    return true;
}

}  // namespace

std::string FormatBenchText(const BenchStamp& stamp) {
    std::string text = "B";
    text += std::to_string(stamp.step);
    text += ':';
    text += std::to_string(stamp.slot);
    text += ':';
    text += std::to_string(stamp.seq);
    text += ':';
    text += std::to_string(stamp.sent_ns);
    return text;
}

std::optional<BenchStamp> ParseBenchStamp(std::string_view frame) {
    static constexpr std::string_view kKey = "\"Message\":\"B";
    size_t pos = frame.find(kKey);
    if (pos == std::string_view::npos) return std::nullopt;
    pos += kKey.size();
    BenchStamp stamp;
    if (!ReadNumber(frame, pos, ':', stamp.step) || !ReadNumber(frame, pos, ':', stamp.slot) ||
        !ReadNumber(frame, pos, ':', stamp.seq) || !ReadNumber(frame, pos, '"', stamp.sent_ns)) {
        return std::nullopt;
    }
    return stamp;
}

FrameKind Classify(std::string_view frame) {
    // The server writes members in declaration order, so the leading members identify the record.
    if (frame.starts_with("{\"Type\":\"MessageOutgoing\",")) return FrameKind::Chat;
    if (frame.starts_with("{\"Type\":\"RoomMoveResponse\",\"Status\":\"GOOD\"")) return FrameKind::MoveGood;
    if (frame.starts_with("{\"Type\":\"RoomMoveResponse\",")) return FrameKind::MoveBad;
    if (frame.starts_with("{\"name\":") && frame.find("\"udpport\":") != std::string_view::npos) {
        return FrameKind::Layout;
    }
    return FrameKind::Other;
}

std::optional<int> LayoutUdpPort(std::string_view frame) {
    static constexpr std::string_view kKey = "\"udpport\":\"";
    size_t pos = frame.rfind(kKey);
    if (pos == std::string_view::npos) return std::nullopt;
    pos += kKey.size();
    int port = 0;
    if (!ReadNumber(frame, pos, '"', port) || port <= 0 || port > 65535) return std::nullopt;
    return port;
}

}  // namespace bench
