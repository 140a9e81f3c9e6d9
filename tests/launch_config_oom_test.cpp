// The launch-configuration entry points when memory runs out: nothing may
// be thrown out of them (they are called from generated C-like code).
// This executable's global operator new fails on request, on the
// requesting thread only.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <thread>

#include "support/failing_new.h"
#include "support/log_capture.h"
#include "vqc/vqc_launch.h"

using vqtest::failing_new::Mode;
using vqtest::failing_new::tMode;

// The first push of a thread allocates its stack: a failure there, or in any
// later allocation, gives 0 and an err line naming the entry point (unless
// the line itself cannot be allocated), and the next calls work.
TEST(LaunchConfigThreads, OutOfMemoryIsReportedNotThrown) {
    for (Mode mode : {Mode::Next, Mode::All}) {
        std::thread([mode] {
            vqtest::LogCapture log;
            tMode = mode;
            EXPECT_EQ(__vqPushCallConfiguration(dim3(2, 2, 2), dim3(3, 3, 3), 4, nullptr), 0u);
            dim3 grid(9, 9, 9);
            size_t shared = 9;
            EXPECT_EQ(__vqPopCallConfiguration(&grid, nullptr, &shared, nullptr), 0u);
            tMode = Mode::No;
            if (mode == Mode::Next) {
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
