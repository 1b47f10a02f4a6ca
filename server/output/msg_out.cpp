// MsgOut: the single way a console line is written, with a message level and its colour, under the
// process-wide console output lock.
#include "server/output/msg_out.h"

#include <mutex>
#include <optional>
#include <string>

#include "server/platform/console.h"

namespace Program {
namespace {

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

void WriteLine(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line += '\n';
    Platform::Console::Write(line);
}

}  // namespace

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
