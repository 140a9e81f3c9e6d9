// The look-up lock: a shared hold around an unordered_map find of a (stub,
// device) key, next to the bare find, on 1 and 8 threads; std::shared_mutex
// beside it for reference. At the end the ratios that matter are printed:
// the cost of the shared hold on one thread (find time with the lock over
// find time without), and the throughput of 8 threads over one thread's.
// Each benchmark runs five times and the ratios use the best of the five.
//
// BM_ReaderWaitWhileWriters/writers:W: W threads take the lock exclusively
// back to back (a fixed number of holds each, a few finds inside each
// hold) while one reader takes it shared in a loop; the reader's longest
// and 99th-percentile wait for its shared hold are reported in write holds
// (the holds the writers completed while it waited, counted in the same
// run) and in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ratio_reporter.h"
#include "utils/rwlock.h"

namespace {

struct Key {
    const void* stub;
    int device;
    bool operator==(const Key& other) const { return stub == other.stub && device == other.device; }
};

struct KeyHash {
    size_t operator()(const Key& key) const {
        return std::hash<const void*>()(key.stub) ^ (static_cast<size_t>(key.device) * 0x9e3779b97f4a7c15ull);
    }
};

constexpr size_t kEntries = 1024;  // a power of two

struct Table {
    std::unordered_map<Key, void*, KeyHash> map;
    std::vector<Key> keys;
    Table() {
        static char stubs[kEntries / 4];
        for (size_t i = 0; i < kEntries; ++i) {
            keys.push_back({&stubs[i / 4], static_cast<int>(i % 4)});
            map.emplace(keys.back(), &stubs[i / 4]);
        }
    }
};

const Table& table() {
    static const Table t;
    return t;
}

vqc::RwLock gRegistryLock;
vqc::RwLock gCodeObjectLock;
std::shared_mutex gStdLock;

// Each thread walks the keys from its own start.
template <typename Find>
void runFinds(benchmark::State& state, Find find) {
    const Table& t = table();
    size_t i = static_cast<size_t>(state.thread_index()) * 131;
    for (auto _ : state) {
        void* found = find(t, t.keys[i++ & (kEntries - 1)]);
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void* findIn(const Table& t, const Key& key) {
    auto it = t.map.find(key);
    return it == t.map.end() ? nullptr : it->second;
}

void BM_Find(benchmark::State& state) { runFinds(state, findIn); }

void BM_SharedLockFind(benchmark::State& state) {
    runFinds(state, [](const Table& t, const Key& key) {
        std::shared_lock<vqc::RwLock> hold(gRegistryLock);
        return findIn(t, key);
    });
}

// The look-up path of a cached handle: the registry's lock, then a code
// object's.
void BM_TwoSharedLocksFind(benchmark::State& state) {
    runFinds(state, [](const Table& t, const Key& key) {
        std::shared_lock<vqc::RwLock> registry(gRegistryLock);
        std::shared_lock<vqc::RwLock> codeObject(gCodeObjectLock);
        return findIn(t, key);
    });
}

void BM_StdSharedMutexFind(benchmark::State& state) {
    runFinds(state, [](const Table& t, const Key& key) {
        std::shared_lock<std::shared_mutex> hold(gStdLock);
        return findIn(t, key);
    });
}

// See the head of the file. The reader stops when the writers are done, so
// a reader the writers starve shows one wait as long as all their holds.
void BM_ReaderWaitWhileWriters(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const int writers = static_cast<int>(state.range(0));
    constexpr int kHoldsPerWriter = 4000;
    constexpr int kFindsPerHold = 32;
    vqc::RwLock lock;
    const Table& t = table();
    for (auto _ : state) {
        std::atomic<int> running{writers};
        // Write holds given back so far (counted just after each release).
        std::atomic<uint64_t> completed{0};
        std::vector<std::thread> threads;
        for (int w = 0; w < writers; ++w) {
            threads.emplace_back([&, w] {
                size_t i = static_cast<size_t>(w) * 257;
                for (int h = 0; h < kHoldsPerWriter; ++h) {
                    lock.lock();
                    for (int f = 0; f < kFindsPerHold; ++f) {
                        benchmark::DoNotOptimize(findIn(t, t.keys[i++ & (kEntries - 1)]));
                    }
                    lock.unlock();
                    completed.fetch_add(1, std::memory_order_relaxed);
                }
                --running;
            });
        }
        std::vector<int64_t> waitNs;
        std::vector<uint64_t> waitHolds;
        waitNs.reserve(1 << 16);
        waitHolds.reserve(1 << 16);
        size_t i = 0;
        while (running.load() != 0) {
            const uint64_t before = completed.load();
            const Clock::time_point asked = Clock::now();
            lock.lock_shared();
            waitNs.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - asked).count());
            waitHolds.push_back(completed.load() - before);
            benchmark::DoNotOptimize(findIn(t, t.keys[i++ & (kEntries - 1)]));
            lock.unlock_shared();
        }
        for (std::thread& thread : threads) thread.join();
        std::sort(waitNs.begin(), waitNs.end());
        std::sort(waitHolds.begin(), waitHolds.end());
        const auto longest = [](const auto& v) { return v.empty() ? 0.0 : double(v.back()); };
        const auto p99 = [](const auto& v) { return v.empty() ? 0.0 : double(v[v.size() * 99 / 100]); };
        state.counters["max_wait_holds"] = longest(waitHolds);
        state.counters["p99_wait_holds"] = p99(waitHolds);
        state.counters["max_wait_us"] = longest(waitNs) / 1000;
        state.counters["p99_wait_us"] = p99(waitNs) / 1000;
        state.counters["reads"] = double(waitNs.size());
    }
}
BENCHMARK(BM_ReaderWaitWhileWriters)
    ->ArgName("writers")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseRealTime();

// Five runs of each; the ratios use each one's best run (the machines are
// shared: the best run is the one least disturbed by other work).
void settings(benchmark::internal::Benchmark* b) {
    b->Threads(1)->Threads(8)->UseRealTime()->Repetitions(5);
}
BENCHMARK(BM_Find)->Apply(settings);
BENCHMARK(BM_SharedLockFind)->Apply(settings);
BENCHMARK(BM_TwoSharedLocksFind)->Apply(settings);
BENCHMARK(BM_StdSharedMutexFind)->Apply(settings);

}  // namespace

int main(int argc, char** argv) {
    return vqbench::runWithRatios(
        argc, argv,
        {{"shared lock + find / find, 1 thread (target <= 2)", "BM_Find/threads:1", "BM_SharedLockFind/threads:1"},
         {"two shared locks + find / find, 1 thread", "BM_Find/threads:1", "BM_TwoSharedLocksFind/threads:1"},
         {"std::shared_mutex + find / find, 1 thread", "BM_Find/threads:1", "BM_StdSharedMutexFind/threads:1"},
         {"shared lock + find, 8 threads / 1 thread, items/s (target >= 6)", "BM_SharedLockFind/threads:8",
          "BM_SharedLockFind/threads:1"},
         {"two shared locks + find, 8 threads / 1 thread, items/s", "BM_TwoSharedLocksFind/threads:8",
          "BM_TwoSharedLocksFind/threads:1"},
         {"find, 8 threads / 1 thread, items/s", "BM_Find/threads:8", "BM_Find/threads:1"},
         // On a busy machine even the bare find scales less than 8 times.
         {"shared lock + find scaling / find scaling", "BM_SharedLockFind/threads:8", "BM_SharedLockFind/threads:1",
          "BM_Find/threads:8", "BM_Find/threads:1"},
         {"std::shared_mutex + find, 8 threads / 1 thread, items/s", "BM_StdSharedMutexFind/threads:8",
          "BM_StdSharedMutexFind/threads:1"}});
}
