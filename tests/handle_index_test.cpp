// The handle caches' open-addressing table, against std::unordered_map over
// a fixed random sequence of inserts and erases: runs that wrap around the
// end of the table and erases in the middle of runs must leave every other
// key findable. And a growth that runs out of memory.
#include <gtest/gtest.h>

#include <map>
#include <new>
#include <random>
#include <utility>
#include <vector>

#include "support/failing_new.h"
#include "utils/handleIndex.h"

namespace {

TEST(HandleIndex, MatchesAMapThroughInsertsErasesAndGrowth) {
    static char stubs[64];
    vqc::HandleIndex index;
    std::map<std::pair<const void*, int>, void*> model;
    std::mt19937 random(12345);
    for (int step = 0; step < 20000; ++step) {
        // Few stubs and devices: keys repeat, runs are long.
        const void* stub = &stubs[random() % 64];
        const int device = static_cast<int>(random() % 6) - 1;  // -1 too
        const auto key = std::make_pair(stub, device);
        if (random() % 3 != 0) {
            void* value = &stubs[random() % 64];
            index.insert(stub, device, value);
            model[key] = value;
        } else {
            EXPECT_EQ(index.erase(stub, device), model.erase(key) == 1);
        }
        if (step % 997 == 0 || step == 19999) {
            ASSERT_EQ(index.size(), model.size()) << step;
            for (const void* s = stubs; s < stubs + 64; s = static_cast<const char*>(s) + 1) {
                for (int d = -1; d < 5; ++d) {
                    auto it = model.find({s, d});
                    ASSERT_EQ(index.find(s, d), it == model.end() ? nullptr : it->second) << step;
                }
            }
        }
    }
    index.clear();
    EXPECT_EQ(index.find(&stubs[0], 0), nullptr);
    EXPECT_FALSE(index.erase(&stubs[0], 0));
}

// An insert whose growth cannot allocate throws and leaves the table as it
// was; the next one grows it.
TEST(HandleIndex, FailedGrowthKeepsTheTable) {
    static char stubs[64];
    vqc::HandleIndex index;
    size_t stored = 0;
    for (; stored < 64; ++stored) {
        if (index.size() == 8 || index.size() == 32) {
            vqtest::failing_new::tMode = vqtest::failing_new::Mode::Next;
            EXPECT_THROW(index.insert(&stubs[stored], 1, &stubs[stored]), std::bad_alloc) << stored;
            vqtest::failing_new::tMode = vqtest::failing_new::Mode::No;
            ASSERT_EQ(index.size(), stored);
            for (size_t i = 0; i < stored; ++i) ASSERT_EQ(index.find(&stubs[i], 1), &stubs[i]) << i;
            EXPECT_EQ(index.find(&stubs[stored], 1), nullptr);
        }
        index.insert(&stubs[stored], 1, &stubs[stored]);
    }
    ASSERT_EQ(index.size(), 64u);
    for (size_t i = 0; i < 64; ++i) EXPECT_EQ(index.find(&stubs[i], 1), &stubs[i]) << i;
}

}  // namespace
