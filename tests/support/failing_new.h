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
inline std::atomic<size_t> failAbove{0};
inline std::atomic<size_t> largestRequest{0};

// Every request of this thread fails while the object lives.
struct Armed {
    Armed() { tMode = Mode::All; }
    ~Armed() { tMode = Mode::No; }
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;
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
