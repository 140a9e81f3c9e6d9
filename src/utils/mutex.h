// std::mutex as a lock the thread-safety analysis knows (utils/threadSafety.h):
// libstdc++ declares its mutex and guards without the attributes, so a
// member guarded by a plain std::mutex cannot be checked.
//
// Mutex is a std::mutex and costs nothing more; it can be built at compile
// time, so a global one is valid at any time, also while the process exits.
// MutexLock holds it for a scope and waits on a condition with it held.
#pragma once

#include <condition_variable>
#include <mutex>

#include "utils/threadSafety.h"

namespace vqc {

class CAPABILITY("mutex") Mutex {
public:
    constexpr Mutex() noexcept = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    friend class MutexLock;
    std::mutex mutex_;
};

class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    // Waits on `condition` until `ready()` is true, the mutex held again on
    // return. The analysis does not see the mutex held inside a lambda:
    // declare the predicate REQUIRES(mutex), as in
    //     hold.wait(cv, [this]() REQUIRES(mutex_) { return done_; });
    template <typename Predicate>
    void wait(std::condition_variable& condition, Predicate ready) {
        condition.wait(lock_, ready);
    }

private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace vqc
