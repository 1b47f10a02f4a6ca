// MsgOut: the single way a console line is written, with a message level and its colour, under the
// process-wide console output lock.
#include "server/output/msg_out.h"

#include <mutex>
#include <optional>
#include <string>

#include "messages/json/utf8.h"
#include "server/platform/console.h"

namespace Program {
namespace {

// Serialises console output: each exported function that writes takes one process-wide lock for
// its whole sequence of colour, text and reset, so output from several threads does not mix within
// a line. The lock is not recursive, so code that holds it must not call these functions again.
// EscapeControls stands apart: it only builds a string and takes no lock, and MsgOut writes its
// text as given, so callers escape outside text first.
std::mutex& ConsoleOutputLock() {
    static std::mutex lock;
    return lock;
}

// Info (and any other value) keeps the current colour.
std::optional<Platform::Console::Colour> ColourOf(MsgLevel level) {
    switch (level) {
        case MsgLevel::Success:
            return Platform::Console::Colour::Green;
        case MsgLevel::Warning:
            return Platform::Console::Colour::Yellow;
        case MsgLevel::Error:
            return Platform::Console::Colour::Red;
        default:
            return std::nullopt;
    }
}

// Joins text and line end into one Write call; the caller holds the lock.
void WriteLine(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line += '\n';
    Platform::Console::Write(line);
}

void AppendEscaped(std::string& out, unsigned value) {
    constexpr char kHex[] = "0123456789ABCDEF";
    out += "\\x";
    out += kHex[(value >> 4) & 0xF];
    out += kHex[value & 0xF];
}

}  // namespace

std::string EscapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        std::size_t invalid = 0;
        // A length of 0 marks bytes that form no valid sequence, and invalid then says how many to
        // escape and step over.
        const std::size_t length = Utf8::detail::Sequence(p, end, &invalid);
        if (length == 0) {
            for (std::size_t i = 0; i < invalid; ++i) AppendEscaped(out, p[i]);
            p += invalid;
            continue;
        }
        const char32_t cp = Utf8::detail::Decode(p, length);
        // The test looks at the code point, not the bytes: U+20AC is E2 82 AC, and its byte 82
        // alone would pass for a C1 control.
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
            AppendEscaped(out, static_cast<unsigned>(cp));
        } else {
            out.append(reinterpret_cast<const char*>(p), length);
        }
        p += length;
    }
    return out;
}

void MsgOut(std::string_view text, MsgLevel level) {
    std::lock_guard lock(ConsoleOutputLock());
    if (auto colour = ColourOf(level)) Platform::Console::SetTextColour(*colour);
    WriteLine(text);
    Platform::Console::SetTextColour(Platform::Console::Colour::Default);
}

void MsgOut(std::string_view text) {
    std::lock_guard lock(ConsoleOutputLock());
    WriteLine(text);
    Platform::Console::SetTextColour(Platform::Console::Colour::Default);
}

void ResetTextColour() {
    std::lock_guard lock(ConsoleOutputLock());
    Platform::Console::SetTextColour(Platform::Console::Colour::Default);
}

void ConsoleWrite(std::string_view text) {
    std::lock_guard lock(ConsoleOutputLock());
    Platform::Console::Write(text);
}

}  // namespace Program
