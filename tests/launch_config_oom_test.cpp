// The launch-configuration entry points when memory runs out: nothing may
// be thrown out of them (they are called from generated C-like code).
// This executable replaces the global operator new with one that fails on
// request, on the requesting thread only.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <thread>

#include "support/log_capture.h"
#include "vqc/vqc_launch.h"

namespace {

enum class FailNew { No, Next, All };
thread_local FailNew tFailNew = FailNew::No;

}  // namespace

void* operator new(size_t size) {
    if (tFailNew != FailNew::No) {
        if (tFailNew == FailNew::Next) tFailNew = FailNew::No;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// GCC takes these frees for frees of memory from the operator new above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

// The first push of a thread allocates its stack: a failure there, or in any
// later allocation, gives 0 and an err line naming the entry point (unless
// the line itself cannot be allocated), and the next calls work.
TEST(LaunchConfigThreads, OutOfMemoryIsReportedNotThrown) {
    for (FailNew mode : {FailNew::Next, FailNew::All}) {
        std::thread([mode] {
            vqtest::LogCapture log;
            tFailNew = mode;
            EXPECT_EQ(__vqPushCallConfiguration(dim3(2, 2, 2), dim3(3, 3, 3), 4, nullptr), 0u);
            dim3 grid(9, 9, 9);
            size_t shared = 9;
            EXPECT_EQ(__vqPopCallConfiguration(&grid, nullptr, &shared, nullptr), 0u);
            tFailNew = FailNew::No;
            if (mode == FailNew::Next) {
                EXPECT_EQ(log.at(vqlog::err),
                          std::vector<std::string>{"__vqPushCallConfiguration failed: out of memory\n"});
                EXPECT_EQ(grid.x, 1u) << "nothing was pushed: the pop gives the default record";
                EXPECT_EQ(shared, 0u);
            }

            EXPECT_EQ(__vqPushCallConfiguration(dim3(5, 5, 5), dim3(), 6, nullptr), 0u);
            EXPECT_EQ(__vqPopCallConfiguration(&grid, nullptr, &shared, nullptr), 0u);
            EXPECT_EQ(grid.x, 5u);
            EXPECT_EQ(shared, 6u);
        }).join();
    }
}
