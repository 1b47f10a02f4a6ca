// Conversion between UTF-8 and the locale's codeset with iconv.
#include "server/platform/code_page.h"

#include <iconv.h>
#include <langinfo.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "messages/json/utf8.h"

namespace Platform {
namespace {

// Wraps one iconv descriptor and converts text in 512-byte output chunks for the functions below.
// They differ in what they do with input that has no conversion: ToCodePage writes '?' and skips
// the character, while FromCodePage throws. UTF-8 codesets bypass iconv and only have their
// validity checked or repaired. Each call opens its own descriptor, so calls share no conversion
// state.
class Converter {
public:
    // Callers check Valid(): iconv may not know the pair.
    Converter(const std::string& to, const std::string& from) : cd_(::iconv_open(to.c_str(), from.c_str())) {}
    ~Converter() {
        if (Valid()) ::iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool Valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // Converts all of `in`; on a sequence that cannot be converted calls onError(remaining input), which
    // returns how many input bytes to skip (0 stops the conversion) and may append to the output.
    template <class OnError>
    std::string Run(std::string_view in, OnError onError) {
        std::string out;
        char chunk[512];
        char* source = const_cast<char*>(in.data());
        std::size_t sourceLeft = in.size();
        while (sourceLeft > 0) {
            char* target = chunk;
            std::size_t targetLeft = sizeof chunk;
            // iconv moves source and target forward as it converts, so the next pass resumes where
            // this one stopped. What it produced before an error is valid output and is appended
            // first.
            std::size_t result = ::iconv(cd_, &source, &sourceLeft, &target, &targetLeft);
            out.append(chunk, static_cast<std::size_t>(target - chunk));
            if (result != static_cast<std::size_t>(-1)) continue;
            // A full chunk is no input error; the next pass starts with an empty one.
            if (errno == E2BIG) continue;
            std::size_t skip = onError(std::string_view(source, sourceLeft), out);
            if (skip == 0 || skip > sourceLeft) break;
            source += skip;
            sourceLeft -= skip;
        }
        // With null input iconv writes whatever returns a stateful encoding to its initial state;
        // without this the output could end in a shifted state.
        char* target = chunk;
        std::size_t targetLeft = sizeof chunk;
        ::iconv(cd_, nullptr, nullptr, &target, &targetLeft);
        out.append(chunk, static_cast<std::size_t>(target - chunk));
        return out;
    }

private:
    iconv_t cd_;
};

bool IsUtf8Codeset(const std::string& codeset) {
    return codeset == "UTF-8" || codeset == "utf-8" || codeset == "UTF8" || codeset == "utf8";
}

// Needs non-empty text starting at a character: a lead byte of E2 gives 3, cut to what is left.
std::size_t Utf8SequenceLength(std::string_view text) {
    auto lead = static_cast<unsigned char>(text.front());
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    return std::min(length, text.size());
}

std::string AsciiWithDefaultChar(std::string_view utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        std::size_t length = Utf8SequenceLength(utf8.substr(i));
        out += length == 1 ? utf8[i] : '?';
        i += length;
    }
    return out;
}

}  // namespace

std::string AnsiCodeset() {
    const char* codeset = ::nl_langinfo(CODESET);
    return codeset && *codeset ? codeset : "ANSI_X3.4-1968";
}

std::string ToCodePage(std::string_view utf8, const std::string& codeset) {
    // Repairing first means iconv stops only at characters the codeset lacks, and
    // Utf8SequenceLength sees whole sequences that start with a lead byte.
    std::string valid = Utf8::IsValid(utf8) ? std::string(utf8) : Utf8::Sanitize(utf8);
    if (IsUtf8Codeset(codeset)) return valid;
    Converter converter(codeset + "//TRANSLIT", "UTF-8");
    if (!converter.Valid()) return AsciiWithDefaultChar(valid);
    return converter.Run(valid, [](std::string_view rest, std::string& out) {
        out += '?';
        return Utf8SequenceLength(rest);
    });
}

std::string FromCodePage(std::string_view bytes, const std::string& codeset) {
    if (IsUtf8Codeset(codeset)) {
        if (!Utf8::IsValid(bytes)) throw std::runtime_error("Invalid byte sequence in UTF-8 text");
        return std::string(bytes);
    }
    Converter converter("UTF-8", codeset);
    if (!converter.Valid()) {
        // ASCII is the fallback itself, so failing on it ends the recursion.
        if (codeset == "ANSI_X3.4-1968") throw std::runtime_error("iconv cannot convert from " + codeset);
        return FromCodePage(bytes, "ANSI_X3.4-1968");
    }
    // The return type is spelled out because a body that only throws would deduce void, which Run
    // could not assign to skip.
    std::string out = converter.Run(bytes, [&](std::string_view, std::string&) -> std::size_t {
        throw std::runtime_error("Invalid byte sequence for the code page " + codeset);
    });
    return Utf8::IsValid(out) ? out : Utf8::Sanitize(out);
}

std::string ToAnsiCodePage(std::string_view utf8) { return ToCodePage(utf8, AnsiCodeset()); }

std::string FromAnsiCodePage(std::string_view bytes) { return FromCodePage(bytes, AnsiCodeset()); }

}  // namespace Platform
