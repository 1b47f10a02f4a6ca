// The Linux form of the console facilities: text colour and title (ANSI sequences, only when standard
// output is a terminal) and line input.
#include "server/platform/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "messages/json/utf8.h"

namespace Platform::Console {
namespace {

std::function<void(std::string_view)>& TestSink() {
    static std::function<void(std::string_view)> sink;
    return sink;
}

std::optional<bool>& TerminalOverride() {
    static std::optional<bool> value;
    return value;
}

// ANSI SGR foregrounds; 39 is the terminal's own default foreground, which stands in for white so that
// light and dark themes both stay readable.
int SgrForeground(Colour colour) {
    switch (colour) {
        case Colour::Green:
            return 92;
        case Colour::Red:
            return 91;
        case Colour::Yellow:
            return 93;
        case Colour::Default:
            return 39;
    }
    return 39;
}

}  // namespace

bool IsTerminal() {
    if (TerminalOverride()) return *TerminalOverride();
    static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    return terminal;
}

void SetTextColour(Colour colour) {
    if (!IsTerminal()) return;
    Write("\x1b[" + std::to_string(SgrForeground(colour)) + "m");
}

void SetTitle(std::string_view title) {
    if (!IsTerminal()) return;
    Write("\x1b]0;" + std::string(title) + "\x07");
}

void Write(std::string_view text) {
    if (TestSink()) {
        TestSink()(text);
        return;
    }
    // One write(2) per call: nothing is buffered, and a closed or full output never throws.
    while (!text.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::optional<std::string> ReadLine(std::FILE* in) {
    char* buffer = nullptr;
    std::size_t capacity = 0;
    ssize_t length = ::getline(&buffer, &capacity, in);
    struct Free {
        char* p;
        ~Free() { std::free(p); }
    } owner{buffer};
    if (length < 0) return std::nullopt;
    std::string_view line(buffer, static_cast<std::size_t>(length));
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    return Utf8::Sanitize(line);
}

std::optional<std::string> ReadLine() { return ReadLine(stdin); }

void SetOutputForTests(std::function<void(std::string_view)> sink) { TestSink() = std::move(sink); }

void SetTerminalForTests(std::optional<bool> isTerminal) { TerminalOverride() = isTerminal; }

}  // namespace Platform::Console
