// DynamicLibrary: dlopen/dlsym.
#include "server/platform/dynamic_library.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace Platform {

DynamicLibrary DynamicLibrary::Open(const std::filesystem::path& path) {
    // Binding every function now makes a missing dependency fail here, not in a later call;
    // RTLD_LOCAL lets several libraries export the same entry name.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* error = ::dlerror();
        throw std::runtime_error(error ? error : "cannot load " + path.string());
    }
    return DynamicLibrary(handle);
}

void* DynamicLibrary::Symbol(const char* name) const {
    ::dlerror();
    void* symbol = ::dlsym(handle_, name);
    if (!symbol) {
        // Null when the symbol exists but its address is zero, hence the fallback text.
        const char* error = ::dlerror();
        throw std::runtime_error(error ? error : std::string("undefined symbol: ") + name);
    }
    return symbol;
}

}  // namespace Platform
