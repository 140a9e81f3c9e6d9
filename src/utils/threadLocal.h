// One value of type T per thread, kept under a POSIX thread-specific key:
// made on the thread's first instance() and deleted when the thread ends.
//
// When the key cannot be made, or a thread's new value cannot be stored
// under it, the failure is logged and the thread's value becomes a C++
// thread_local one instead (one per T, shared by every ThreadLocal<T>), so
// a thread always gets the same value back and nothing is allocated per
// call. The same holds for calls after the holder's destructor (an exit
// handler that runs late).
#pragma once

#include <pthread.h>

#include <atomic>
#include <memory>
#include <utility>

namespace vqc {

enum class ThreadLocalStep { Create, Store, Delete };

// Logs the failure of a step with the system's text for `err`, then the
// failed "!ret" check of the step's function.
void threadLocalFailed(ThreadLocalStep step, int err);

template <typename T>
class ThreadLocal {
public:
    ThreadLocal() {
        int ret = pthread_key_create(&key, &ThreadLocal::deleteValue);
        keyMade_.store(ret == 0, std::memory_order_relaxed);
        if (ret != 0) threadLocalFailed(ThreadLocalStep::Create, ret);
    }

    ~ThreadLocal() {
        if (!keyMade_.exchange(false)) return;
        int ret = pthread_key_delete(key);
        if (ret != 0) threadLocalFailed(ThreadLocalStep::Delete, ret);
    }

    ThreadLocal(const ThreadLocal&) = delete;
    ThreadLocal& operator=(const ThreadLocal&) = delete;

    T& instance() {
        if (!tOnFallback_ && keyMade_.load(std::memory_order_relaxed)) {
            if (void* value = pthread_getspecific(key)) return *static_cast<T*>(value);
            auto fresh = std::make_unique<T>();
            int ret = pthread_setspecific(key, fresh.get());
            if (ret == 0) return *fresh.release();  // the key holds it now
            threadLocalFailed(ThreadLocalStep::Store, ret);
        }
        return fallback();
    }

private:
    friend struct ThreadLocalTestAccess;

    // The key's clean-up of the value of a thread that ends.
    static void deleteValue(void* value) { const std::unique_ptr<T> owned(static_cast<T*>(value)); }

    // The thread's C++ thread_local value, deleted when the thread ends. A
    // call after that (from a later exit handler) makes one that is kept.
    static T& fallback() {
        tOnFallback_ = true;
        if (!tFallback_) {
            tFallback_ = new T();
            static thread_local FallbackReaper reaper;
            (void)&reaper;
        }
        return *tFallback_;
    }

    struct FallbackReaper {
        ~FallbackReaper() { const std::unique_ptr<T> owned(std::exchange(tFallback_, nullptr)); }
    };

    pthread_key_t key;
    std::atomic<bool> keyMade_{false};
    // Plain data: valid at any point of a thread's life, also while it ends.
    static thread_local bool tOnFallback_;
    static thread_local T* tFallback_;
};

template <typename T>
thread_local bool ThreadLocal<T>::tOnFallback_ = false;
template <typename T>
thread_local T* ThreadLocal<T>::tFallback_ = nullptr;

}  // namespace vqc
