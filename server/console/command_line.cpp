// The console's reading of a command line: the split into the command word and its arguments, and the
// boolean words of the "encryption set" options.
#include "server/console/command_line.h"

#include "messages/json/utf8.h"

namespace Program::CommandParser {
namespace {

// Code points that surround a boolean word harmlessly: NUL and the Unicode white space characters.
bool IsTrimmable(char32_t c) {
    switch (c) {
        case 0x00:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return (c >= 0x09 && c <= 0x0D) || c == 0x20 || (c >= 0x2000 && c <= 0x200A);
    }
}

// Length of the UTF-8 sequence that starts with this byte of valid UTF-8 text.
std::size_t SequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

char32_t CodePointAt(std::string_view text, std::size_t i, std::size_t length) {
    return Utf8::detail::Decode(reinterpret_cast<const unsigned char*>(text.data()) + i, length);
}

std::string_view Trim(std::string_view text) {
    // Leading side: step forward by whole sequences.
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t length = SequenceLength(static_cast<unsigned char>(text[begin]));
        if (begin + length > text.size() || !IsTrimmable(CodePointAt(text, begin, length))) break;
        begin += length;
    }
    // Trailing side: find the start of the last sequence by skipping continuation bytes.
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        if (!IsTrimmable(CodePointAt(text, start, end - start))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool EqualsAsciiIgnoreCase(std::string_view text, std::string_view lowerWord) {
    if (text.size() != lowerWord.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lowerWord[i]) return false;
    }
    return true;
}

}  // namespace

CommandLine SplitCommandLine(std::string_view line) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (true) {
        const std::size_t blank = line.find(' ', start);
        if (blank == std::string_view::npos) {
            words.emplace_back(line.substr(start));
            break;
        }
        words.emplace_back(line.substr(start, blank - start));
        start = blank + 1;
    }
    CommandLine result;
    result.command = std::move(words.front());
    result.args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
    return result;
}

std::string JoinWords(const std::vector<std::string>& words, std::size_t first) {
    std::string joined;
    for (std::size_t i = first; i < words.size(); ++i) {
        if (i > first) joined += ' ';
        joined += words[i];
    }
    return joined;
}

std::optional<bool> ParseBooleanWord(std::string_view word) {
    const std::string_view core = Trim(word);
    if (EqualsAsciiIgnoreCase(core, "true")) return true;
    if (EqualsAsciiIgnoreCase(core, "false")) return false;
    return std::nullopt;
}

}  // namespace Program::CommandParser
