// FrameSplitter cuts the server's byte stream (JSON objects and the plain words written back to back, with no
// delimiter) into whole frames; the stamp that the generator puts into each chat text, and frame
// classification.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bench {

// Objects are found by brace depth outside JSON strings; text between objects is handed out as words
// ("Banned", "Disconnect") as soon as it is complete, or when an object or white space follows it.
// Frames handed to the callbacks are valid only during the call. Not thread-safe.
class FrameSplitter {
public:
    template <class OnObject, class OnWord>
    void Feed(std::string_view bytes, OnObject&& on_object, OnWord&& on_word);

    // At the end of the stream: hands out a word that is still pending. Returns the number of bytes of an
    // object that never closed (0 when the stream ended cleanly).
    template <class OnWord>
    size_t Finish(OnWord&& on_word);

private:
    std::string pending_;  // from the start of the open object
    size_t scan_ = 0;
    int depth_ = 0;
    bool in_string_ = false;
    bool escape_ = false;
    std::string word_;
};

// The chat text of a bench message: "B<step>:<slot>:<seq>:<sent ns>". Digits and colons only, so the
// server relays it unescaped.
struct BenchStamp {
    uint32_t step = 0;
    uint32_t slot = 0;  // the sender's place in its room
    uint32_t seq = 0;
    int64_t sent_ns = 0;
};
std::string FormatBenchText(const BenchStamp& stamp);
// Reads the stamp from the "Message" member of a relayed chat object.
std::optional<BenchStamp> ParseBenchStamp(std::string_view frame);

enum class FrameKind { Chat, MoveGood, MoveBad, Layout, Other };
FrameKind Classify(std::string_view frame);
// The "udpport" of a room layout object.
std::optional<int> LayoutUdpPort(std::string_view frame);

template <class OnObject, class OnWord>
void FrameSplitter::Feed(std::string_view bytes, OnObject&& on_object, OnWord&& on_word) {
    size_t i = 0;
    // Between objects nothing is buffered but the current word.
    while (depth_ == 0 && i < bytes.size()) {
        char c = bytes[i];
        if (c == '{') {
            if (!word_.empty()) {
                on_word(std::string_view(word_));
                word_.clear();
            }
            break;
        }
        ++i;
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
            if (!word_.empty()) {
                on_word(std::string_view(word_));
                word_.clear();
            }
            continue;
        }
        word_ += c;
        if (word_ == "Banned" || word_ == "Disconnect") {
            on_word(std::string_view(word_));
            word_.clear();
        }
    }
    if (i == bytes.size()) return;
    pending_.append(bytes.substr(i));
    size_t start = 0;
    for (size_t k = scan_; k < pending_.size(); ++k) {
        char c = pending_[k];
        if (depth_ == 0) {
            if (c == '{') {
                start = k;
                depth_ = 1;
                continue;
            }
            if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
                if (!word_.empty()) {
                    on_word(std::string_view(word_));
                    word_.clear();
                }
                continue;
            }
            word_ += c;
            if (word_ == "Banned" || word_ == "Disconnect") {
                on_word(std::string_view(word_));
                word_.clear();
            }
            continue;
        }
        if (in_string_) {
            if (escape_) {
                escape_ = false;
            } else if (c == '\\') {
                escape_ = true;
            } else if (c == '"') {
                in_string_ = false;
            }
            continue;
        }
        if (c == '"') {
            in_string_ = true;
        } else if (c == '{') {
            ++depth_;
        } else if (c == '}') {
            if (--depth_ == 0) {
                on_object(std::string_view(pending_).substr(start, k + 1 - start));
                start = k + 1;
            }
        }
    }
    if (depth_ == 0) {
        pending_.clear();
        scan_ = 0;
    } else {
        pending_.erase(0, start);
        scan_ = pending_.size();
    }
}

template <class OnWord>
size_t FrameSplitter::Finish(OnWord&& on_word) {
    if (!word_.empty()) {
        on_word(std::string_view(word_));
        word_.clear();
    }
    size_t open = depth_ == 0 ? 0 : pending_.size();
    pending_.clear();
    scan_ = 0;
    depth_ = 0;
    in_string_ = escape_ = false;
    return open;
}

}  // namespace bench
