// Lock annotations that clang checks (-Wthread-safety, `make lockcheck`) and other compilers ignore, and the
// mutex and lock types that carry them. A field marked GUARDED_BY(m) is touched only with m held; a function
// marked REQUIRES(m) is called only with m held, EXCLUDES(m) only without it.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define CORVEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CORVEL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) CORVEL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY CORVEL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) CORVEL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) CORVEL_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) CORVEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) CORVEL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) CORVEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) CORVEL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) CORVEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) CORVEL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) CORVEL_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) CORVEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) CORVEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

namespace Platform {

// std::mutex as clang's analysis sees it.
class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    std::mutex mutex_;
};

// std::shared_mutex as clang's analysis sees it.
class CAPABILITY("mutex") SharedMutex {
public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    void lock_shared() ACQUIRE_SHARED() { mutex_.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { mutex_.unlock_shared(); }

private:
    std::shared_mutex mutex_;
};

// Holds the mutex for its scope (std::lock_guard); `unlock` and `lock` release and take it again in between,
// which also lets std::condition_variable_any wait with it.
template <class M>
class SCOPED_CAPABILITY Lock {
public:
    explicit Lock(M& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~Lock() RELEASE() {
        if (held_) mutex_.unlock();
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    void lock() ACQUIRE() {
        mutex_.lock();
        held_ = true;
    }
    void unlock() RELEASE() {
        held_ = false;
        mutex_.unlock();
    }

private:
    M& mutex_;
    bool held_ = true;
};

using MutexLock = Lock<Mutex>;

// Holds the shared side of the mutex for its scope (std::shared_lock).
class SCOPED_CAPABILITY SharedLock {
public:
    explicit SharedLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) { mutex_.lock_shared(); }
    ~SharedLock() RELEASE() { mutex_.unlock_shared(); }
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;

private:
    SharedMutex& mutex_;
};

}  // namespace Platform
