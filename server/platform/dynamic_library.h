// Dynamic libraries and code-page conversion for native plug-ins (dlopen/dlsym, iconv).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace Platform {

// A loaded library; it stays loaded for the life of the process (plug-ins are never unloaded).
class DynamicLibrary {
public:
    // dlopen(RTLD_NOW | RTLD_LOCAL); throws std::runtime_error with dlerror's text on failure.
    static DynamicLibrary Open(const std::filesystem::path& path);
    // The exported symbol, or throws std::runtime_error when it is missing.
    void* Symbol(const char* name) const;

private:
    explicit DynamicLibrary(void* handle) : handle_(handle) {}
    void* handle_;
};

// Valid UTF-8 -> the locale's codeset (nl_langinfo(CODESET)), best fit through //TRANSLIT, '?' for characters
// without an equivalent. Never fails.
std::string ToAnsiCodePage(std::string_view utf8);
// The locale's codeset -> valid UTF-8; throws std::runtime_error for bytes that cannot be converted.
std::string FromAnsiCodePage(std::string_view bytes);

// The locale's codeset as nl_langinfo(CODESET) names it ("UTF-8", "ANSI_X3.4-1968", ...).
std::string AnsiCodeset();
// The two conversions with a named codeset (ToAnsiCodePage and FromAnsiCodePage pass AnsiCodeset()).
// An unknown codeset is treated as ASCII.
std::string ToCodePage(std::string_view utf8, const std::string& codeset);
std::string FromCodePage(std::string_view bytes, const std::string& codeset);

}  // namespace Platform
