// MsgOut: the single way a console line is written, with a message level and its colour, under the
// process-wide console output lock.
#include "server/output/msg_out.h"

#include <mutex>
#include <string>

#include "server/platform/console.h"

namespace Program {
namespace {

constexpr int kWhite = 15;

std::mutex& ConsoleOutputLock() {
    static std::mutex lock;
    return lock;
}

int ColourOf(MsgLevel level) {
    switch (level) {
        case MsgLevel::Success:
            return 10;
        case MsgLevel::Warning:
            return 14;
        case MsgLevel::Error:
            return 12;
        default:
            return 0;  // Info and unknown values keep the current colour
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
    if (int colour = ColourOf(level)) Platform::Console::SetTextColour(colour);
    WriteLine(text);
    Platform::Console::SetTextColour(kWhite);
}

void MsgOut(std::string_view text) {
    std::lock_guard lock(ConsoleOutputLock());
    WriteLine(text);
    Platform::Console::SetTextColour(kWhite);
}

void ConsoleWrite(std::string_view text) {
    std::lock_guard lock(ConsoleOutputLock());
    Platform::Console::Write(text);
}

}  // namespace Program
