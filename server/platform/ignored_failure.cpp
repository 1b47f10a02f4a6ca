// IgnoreFailure: reports a swallowed exception on standard error in debug and sanitizer builds.
#include "server/platform/ignored_failure.h"

#include <cstdio>
#include <exception>

namespace Platform {

void IgnoreFailure([[maybe_unused]] const char* place) noexcept {
#ifdef CORVEL_REPORT_IGNORED_FAILURES
    const char* what = "an exception of unknown type";
    try {
        // Outside a catch block std::current_exception() is null, so the default text stays.
        // Rethrowing is how the stored exception's type, and with it what(), becomes reachable.
        if (auto current = std::current_exception()) std::rethrow_exception(current);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    std::fprintf(stderr, "ignored failure in %s: %s\n", place, what);
#endif
}

void IgnoreFailure([[maybe_unused]] const char* place,
                   [[maybe_unused]] const std::error_code& error) noexcept {
#ifdef CORVEL_REPORT_IGNORED_FAILURES
    // Building the message allocates and can throw; caught here, because an exception leaving a
    // noexcept function would end the process.
    try {
        std::fprintf(stderr, "ignored failure in %s: %s\n", place, error.message().c_str());
    } catch (...) {
    }
#endif
}

}  // namespace Platform
