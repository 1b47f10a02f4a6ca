// DynamicLibrary: a native library loaded for good (dlopen/dlsym), for the plug-ins. Not thread-safe to load;
// Symbol may be called from any thread.
#pragma once

#include <filesystem>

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

}  // namespace Platform
