// IgnoreFailure: the one way a deliberately ignored failure is dropped. Call it inside a catch block; it
// names the place. Debug and sanitizer builds write the place and the exception's what() to standard error,
// so a test run shows what was swallowed; release builds stay silent. Thread-safe; never throws.
#pragma once

namespace Platform {

void IgnoreFailure(const char* place) noexcept;

}  // namespace Platform
