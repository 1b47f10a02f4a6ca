// Process facilities: the executable's directory, the current culture, the open-file limit. InitCulture
// runs once at start-up before other threads; the rest is thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace Platform {

// The directory that holds the running executable (/proc/self/exe).
std::filesystem::path ExecutableDirectory();

// setlocale(LC_ALL, "") once at start; the host's regional setting becomes the current culture.
void InitCulture();
// Lower-cases valid UTF-8 text code point by code point with the current culture's rules (towlower).
std::string ToLowerCulture(std::string_view text);
// Case-insensitive equality by the invariant rules (ASCII letters and simple Unicode case folding).
bool EqualsIgnoreCaseInvariant(std::string_view a, std::string_view b);

// Raises the soft limit of open files to the hard limit; failures are ignored.
void RaiseOpenFileLimit();

// Hands the blocks that the memory allocator keeps for the calling thread back to its shared heap, from
// where unused pages return to the system. Does nothing unless the allocator keeps such a cache (jemalloc).
void ReturnThreadCache();

}  // namespace Platform
