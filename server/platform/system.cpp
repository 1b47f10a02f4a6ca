// Process facilities: the executable's directory, the current culture, the open-file limit.
#include "server/platform/system.h"

#include <locale.h>
#include <sys/resource.h>
#include <wctype.h>

#include <clocale>
#include <system_error>

#include "messages/json/utf8.h"

// jemalloc's control call, when jemalloc is the process's allocator; null otherwise.
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen)
    __attribute__((weak));

namespace Platform {
namespace {

// Decodes valid UTF-8 into code points; `position` advances past the one returned.
char32_t NextCodePoint(std::string_view text, std::size_t& position) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(position);
    if (lead < 0x80) {
        ++position;
        return lead;
    }
    // The lead byte gives the length, and the mask keeps its payload bits. For E2 82 AC the length
    // is 3 and the mask 0x0F, so cp goes from 0x2 to 0x82 to 0x20AC. Nothing checks the bounds
    // here: callers must pass valid UTF-8 and a position at the start of a character.
    int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    char32_t cp = lead & (0x7F >> length);
    for (int i = 1; i < length; ++i) cp = (cp << 6) | (byte(position + i) & 0x3F);
    position += length;
    return cp;
}

// Surrogates and values above 0x10FFFF, WEOF among them, have no UTF-8 form.
bool IsScalar(wint_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

template <class Map>
std::string MapCodePoints(std::string_view text, Map map) {
    // Declared outside the if because `text` may point into it for the rest of the function.
    std::string valid;
    if (!Utf8::IsValid(text)) {
        valid = Utf8::Sanitize(text);
        text = valid;
    }
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = NextCodePoint(text, i);
        wint_t mapped = map(static_cast<wint_t>(cp));
        // A mapping that yields no encodable code point leaves the original character in place.
        Utf8::Append(out, IsScalar(mapped) ? static_cast<char32_t>(mapped) : cp);
    }
    return out;
}

// The invariant rules do not follow the host's setting, so they use a locale object of their own.
locale_t InvariantLocale() {
    // Created once and kept for the life of the process. Without C.UTF-8 it falls back to "C"; if
    // that fails too it is null, and FoldInvariant then leaves non-ASCII characters unchanged.
    static const locale_t locale = [] {
        locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return l ? l : ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    }();
    return locale;
}

// ASCII is folded by hand, independent of any locale. Others go to upper case and then to lower,
// so that letters sharing a capital meet: final sigma U+03C2 becomes U+03A3, then U+03C3, the same
// as an ordinary sigma.
wint_t FoldInvariant(wint_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
    locale_t locale = InvariantLocale();
    if (!locale) return c;
    wint_t folded = ::towlower_l(::towupper_l(c, locale), locale);
    return IsScalar(folded) ? folded : c;
}

}  // namespace

std::filesystem::path ExecutableDirectory() {
    // Resolved on the first call and reused. If the lambda throws, the static stays uninitialised
    // and the next call tries again.
    static const std::filesystem::path directory = [] {
        std::error_code error;
        std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) throw std::system_error(error, "cannot resolve /proc/self/exe");
        return exe.parent_path();
    }();
    return directory;
}

void InitCulture() { std::setlocale(LC_ALL, ""); }

// towlower follows the process-wide locale, so the result depends on InitCulture having run; until
// then the "C" locale applies.
std::string ToLowerCulture(std::string_view text) {
    return MapCodePoints(text, [](wint_t c) { return ::towlower(c); });
}

bool EqualsIgnoreCaseInvariant(std::string_view a, std::string_view b) {
    std::string validA = Utf8::IsValid(a) ? std::string(a) : Utf8::Sanitize(a);
    std::string validB = Utf8::IsValid(b) ? std::string(b) : Utf8::Sanitize(b);
    std::size_t i = 0, j = 0;
    while (i < validA.size() && j < validB.size()) {
        // Compares code points, not bytes, so equal texts may differ in length: under C.UTF-8 the
        // three-byte Kelvin sign U+212A folds to the one-byte 'k'.
        if (FoldInvariant(NextCodePoint(validA, i)) != FoldInvariant(NextCodePoint(validB, j))) return false;
    }
    // Both must be used up: "ab" and "abc" leave the loop without a mismatch but are not equal.
    return i == validA.size() && j == validB.size();
}

void RaiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur == limit.rlim_max) return;
    // A process may raise its soft limit as far as the hard one without privileges.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

void ReturnThreadCache() {
    // The weak symbol has a null address unless an allocator in the process defines it, so test it
    // before the call.
    if (mallctl != nullptr) mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
}

}  // namespace Platform
