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

}  // namespace Platform
