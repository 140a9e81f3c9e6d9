// The handle caches' open-addressing table, against std::unordered_map over
// a fixed random sequence of inserts and erases: runs that wrap around the
// end of the table and erases in the middle of runs must leave every other
// key findable.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <utility>
#include <vector>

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

}  // namespace
