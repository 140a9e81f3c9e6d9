/*
 * Checks the per-thread stack behind __vqPushCallConfiguration and __vqPopCallConfiguration.
 * configNo turns one number into a record whose grid, block, shared-memory size and stream all
 * differ from other numbers' records. push stores such a record, and pop reads one back into
 * outputs first set to 99s, so a field the pop left unwritten shows up. expectConfig compares
 * field by field, either against a numbered record or against kDefault, which is what an empty
 * stack yields. The tests cover last-in-first-out order, null outputs, and threads that must not
 * see each other's records.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "vqc/vqc_launch.h"

namespace {

struct Config {
    dim3 grid;
    dim3 block;
    size_t sharedMem;
    vqStream_t stream;
};

vqStream_t streamNo(uintptr_t n) { return reinterpret_cast<vqStream_t>(n); }

// The fields move apart with n, so a record can't pass for another number's record; for example, n
// = 2 gives grid (2,3,4), block (5,1,6), 128 bytes of shared memory and stream 2.
Config configNo(uint32_t n) { return {dim3(n, n + 1, n + 2), dim3(n + 3, 1, n + 4), n * 64u, streamNo(n)}; }

void push(const Config& c) { EXPECT_EQ(__vqPushCallConfiguration(c.grid, c.block, c.sharedMem, c.stream), 0u); }

Config pop() {
    // Start from values no push uses, to see every output written.
    Config c{dim3(99, 99, 99), dim3(99, 99, 99), 99, streamNo(99)};
    // All four outputs are given, so every field of the popped record is written over the 99s.
    EXPECT_EQ(__vqPopCallConfiguration(&c.grid, &c.block, &c.sharedMem, &c.stream), 0u);
    return c;
}

void expectDim(const dim3& got, const dim3& want) {
    EXPECT_EQ(got.x, want.x);
    EXPECT_EQ(got.y, want.y);
    EXPECT_EQ(got.z, want.z);
}

void expectConfig(const Config& got, const Config& want) {
    expectDim(got.grid, want.grid);
    expectDim(got.block, want.block);
    EXPECT_EQ(got.sharedMem, want.sharedMem);
    EXPECT_EQ(got.stream, want.stream);
}

// dim3() is taken as the default for both dimensions, with zero shared memory and a null stream; a
// pop from an empty stack must give exactly this.
const Config kDefault{dim3(), dim3(), 0, nullptr};

}  // namespace

// Last in, first out; an empty stack gives the default record.
TEST(LaunchConfig, PopsInReverseOrderThenDefaults) {
    push(configNo(1));
    push(configNo(2));
    expectConfig(pop(), configNo(2));
    expectConfig(pop(), configNo(1));
    expectConfig(pop(), kDefault);
    expectConfig(pop(), kDefault);
}

// Null outputs are skipped; the record is still taken off the stack.
TEST(LaunchConfig, PopSkipsNullOutputs) {
    push(configNo(5));
    EXPECT_EQ(__vqPopCallConfiguration(nullptr, nullptr, nullptr, nullptr), 0u);
    expectConfig(pop(), kDefault);

    const Config pushed = configNo(6);
    // Each pass hands over one output and leaves the other three null, so the loop covers every
    // single-output case in turn: grid, block, sharedMem, then stream.
    for (int only = 0; only < 4; ++only) {
        push(pushed);
        Config got{dim3(99, 99, 99), dim3(99, 99, 99), 99, streamNo(99)};
        EXPECT_EQ(__vqPopCallConfiguration(only == 0 ? &got.grid : nullptr, only == 1 ? &got.block : nullptr,
                                           only == 2 ? &got.sharedMem : nullptr, only == 3 ? &got.stream : nullptr),
                  0u);
        Config want{dim3(99, 99, 99), dim3(99, 99, 99), 99, streamNo(99)};
        if (only == 0) want.grid = pushed.grid;
        if (only == 1) want.block = pushed.block;
        if (only == 2) want.sharedMem = pushed.sharedMem;
        if (only == 3) want.stream = pushed.stream;
        expectConfig(got, want);
    }
    expectConfig(pop(), kDefault);
}

// Each thread sees only its own pushes; a thread that ends with records
// still pushed takes them with it (the ASan build checks they are freed).
TEST(LaunchConfigThreads, EachThreadHasItsOwnStack) {
    push(configNo(10));
    std::thread([] {
        expectConfig(pop(), kDefault);
        push(configNo(20));
        expectConfig(pop(), configNo(20));
        push(configNo(21));
        push(configNo(22));
    }).join();
    expectConfig(pop(), configNo(10));
    expectConfig(pop(), kDefault);

    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (uint32_t round = 0; round < 500; ++round) {
                // Threads are 1000 apart and round % 3 cycles n through three values, so thread 3
                // uses 3000..3002 and 3100..3102; a record read from another thread's stack would
                // not match.
                const uint32_t n = t * 1000 + round % 3;
                push(configNo(n));
                push(configNo(n + 100));
                expectConfig(pop(), configNo(n + 100));
                expectConfig(pop(), configNo(n));
            }
            // Each thread ends with one record still pushed, so that record has to go away with
            // the thread.
            push(configNo(t));
        });
    }
    for (std::thread& thread : threads) thread.join();
    // The eight leftover records stayed with their threads, so the main thread's stack is still
    // empty.
    expectConfig(pop(), kDefault);
}
