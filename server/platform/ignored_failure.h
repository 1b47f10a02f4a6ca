// IgnoreFailure: the one way a deliberately ignored failure is dropped. Call it inside a catch block; it
// names the place. Debug and sanitizer builds write the place and the exception's what() to standard error,
// so a test run shows what was swallowed; release builds stay silent. Thread-safe; never throws.
#pragma once

#include <system_error>

namespace Platform {

void IgnoreFailure(const char* place) noexcept;
// The same for a failure reported as an error code, anywhere.
void IgnoreFailure(const char* place, const std::error_code& error) noexcept;

}  // namespace Platform
