// Console control events on Linux: SIGINT, SIGTERM, SIGHUP and SIGQUIT, taken by one sigwait thread.
#include "server/platform/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "server/platform/ignored_failure.h"

namespace Platform {
namespace {

sigset_t ControlSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGQUIT);
    return set;
}

[[noreturn]] void EndAsDefaultAction(int signalNumber) {
    ::signal(signalNumber, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signalNumber);
    // raise() targets this thread, so unblocking here is enough for the default action to run.
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signalNumber);
    ::_exit(128 + signalNumber);
}

}  // namespace

void BlockControlSignals() {
    sigset_t set = ControlSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool StartControlSignalThread(std::function<void()> handler) {
    try {
        std::thread([handler = std::move(handler)] {
            sigset_t set = ControlSignals();
            int signalNumber = 0;
            while (::sigwait(&set, &signalNumber) != 0) {
            }
            try {
                handler();
            } catch (...) {
                // The process ends either way; a failing handler must not keep it alive.
                IgnoreFailure("the console control handler");
            }
            EndAsDefaultAction(signalNumber);
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace Platform
