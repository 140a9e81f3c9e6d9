// A replacement of the global operator new that fails on request, for the
// suites that check what the code does when memory runs out. Include it in
// exactly one file of a program (it defines the replacement operators);
// it needs nothing of the library, so a program that links only
// libvqcompiler.so can use it too (the library's own allocations then come
// from here as well).
//
// A request fails (std::bad_alloc, or null for the nothrow forms):
// - on a thread whose mode is All (see Armed), or Next for its next
//   request only;
// - on a thread counting down (see FailNth), the one request that brings
//   its count to 0;
// - on any thread, when it is larger than failAbove (0: no limit).
// The largest request of the program is recorded in largestRequest.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace vqtest::failing_new {

enum class Mode { No, Next, All };

inline thread_local Mode tMode = Mode::No;
// Requests of this thread until the one that fails (0: not counting).
inline thread_local size_t tCountdown = 0;
inline thread_local bool tCountdownFired = false;
inline std::atomic<size_t> failAbove{0};
inline std::atomic<size_t> largestRequest{0};

// Every request of this thread fails while the object lives.
struct Armed {
    Armed() { tMode = Mode::All; }
    ~Armed() { tMode = Mode::No; }
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;
};

// The n-th request of this thread from now on fails, and no other (n >= 1);
// fired() tells whether it came. A test fails the first, the second, ...
// request of an operation in turn, until a run where nothing failed:
//
//   for (size_t n = 1;; ++n) {
//       FailNth fail(n);
//       ... the operation ...
//       if (!fail.fired()) break;
//   }
//
// Made with armNow false, it counts from arm() on instead: a point the test
// chooses, such as a hook the operation passes.
class FailNth {
public:
    explicit FailNth(size_t n, bool armNow = true) : n_(n) {
        tCountdownFired = false;
        tCountdown = armNow ? n : 0;
    }
    ~FailNth() { tCountdown = 0; }
    FailNth(const FailNth&) = delete;
    FailNth& operator=(const FailNth&) = delete;
    void arm() const { tCountdown = n_; }
    bool fired() const { return tCountdownFired; }

private:
    size_t n_;
};

// Records the request; null when it is to fail, otherwise memory from malloc.
inline void* allocate(size_t size) noexcept {
    size_t seen = largestRequest.load(std::memory_order_relaxed);
    while (size > seen && !largestRequest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
    if (tMode != Mode::No) {
        if (tMode == Mode::Next) tMode = Mode::No;
        return nullptr;
    }
    if (tCountdown != 0 && --tCountdown == 0) {
        tCountdownFired = true;
        return nullptr;
    }
    const size_t limit = failAbove.load(std::memory_order_relaxed);
    if (limit != 0 && size > limit) return nullptr;
    return std::malloc(size != 0 ? size : 1);
}

inline void* allocateOrThrow(size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}

}  // namespace vqtest::failing_new

// The replacements themselves (never inline: one definition per program).
// GCC takes the frees for frees of memory from another allocator.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) { return vqtest::failing_new::allocateOrThrow(size); }
void* operator new[](size_t size) { return vqtest::failing_new::allocateOrThrow(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return vqtest::failing_new::allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return vqtest::failing_new::allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
