#include "utils/rwlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/rwlock_access.h"
#include "support/waiting.h"

using vqc::RwLock;
using vqc::RwLockTestAccess;

namespace {

// Lets a fixed set of threads meet before each step.
class Barrier {
public:
    explicit Barrier(int count) : count_(count) {}
    void wait() {
        std::unique_lock<std::mutex> hold(mutex_);
        const int generation = generation_;
        if (++arrived_ == count_) {
            arrived_ = 0;
            ++generation_;
            cv_.notify_all();
            return;
        }
        cv_.wait(hold, [&] { return generation_ != generation; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    const int count_;
    int arrived_ = 0;
    int generation_ = 0;
};

// try_lock_shared on a thread of its own; a hold it gets is given back.
bool readerGetsIn(RwLock& lock) {
    bool in = false;
    std::thread([&] {
        in = lock.try_lock_shared();
        if (in) lock.unlock_shared();
    }).join();
    return in;
}

void runThreads(int count, const std::function<void(int)>& body) {
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t) threads.emplace_back(body, t);
    for (std::thread& thread : threads) thread.join();
}

}  // namespace

// Writers keep a == b and count their rounds; readers must never see a
// half-done write, and no write may be lost.
TEST(RwLockThreads, WritersExcludeReadersAndEachOther) {
    for (bool fenced : {false, true}) {
        SCOPED_TRACE(fenced ? "fenced readers" : "fence-free readers");
        RwLock lock;
        if (fenced) RwLockTestAccess::fenceReaders(lock);
        uint64_t a = 0, b = 0;  // guarded by lock
        constexpr int kThreads = 8, kRounds = 20000, kWriteEvery = 16;
        std::atomic<int> torn{0};
        runThreads(kThreads, [&](int t) {
            for (int i = 0; i < kRounds; ++i) {
                if ((i + t) % kWriteEvery == 0) {
                    std::unique_lock<RwLock> hold(lock);
                    a = a + 1;
                    std::this_thread::yield();  // a wide window for a reader that got in
                    b = b + 1;
                } else {
                    std::shared_lock<RwLock> hold(lock);
                    if (a != b) ++torn;
                }
            }
        });
        EXPECT_EQ(torn.load(), 0);
        EXPECT_EQ(a, uint64_t{kThreads} * kRounds / kWriteEvery);
        EXPECT_EQ(b, a);
    }
}

// A reader holds; a writer comes and waits; from then on no new reader
// gets in, neither by try_lock_shared nor by lock_shared, until the writer
// is done.
TEST(RwLockThreads, WaitingWriterShutsOutNewReaders) {
    for (bool fenced : {false, true}) {
        SCOPED_TRACE(fenced ? "fenced readers" : "fence-free readers");
        RwLock lock;
        if (fenced) RwLockTestAccess::fenceReaders(lock);
        enum { kWaiting, kHolding, kDone };
        std::atomic<int> writerState{kWaiting};
        std::atomic<bool> letWriterGo{false};

        lock.lock_shared();
        std::thread writer([&] {
            lock.lock();
            writerState = kHolding;
            while (!letWriterGo) std::this_thread::yield();
            writerState = kDone;
            lock.unlock();
        });
        // A second reader gets in until the writer has announced itself.
        EXPECT_TRUE(vqtest::eventually([&] { return !readerGetsIn(lock); }));
        EXPECT_FALSE(readerGetsIn(lock));
        EXPECT_EQ(writerState.load(), kWaiting);  // still held back by the first reader

        std::atomic<int> stateSeenByReader{-1};
        vqtest::ThreadIdHandoff readerId;
        std::thread blockedReader([&] {
            readerId.publish();
            std::shared_lock<RwLock> hold(lock);
            stateSeenByReader = writerState.load();
        });
        // The reader waits before the first one leaves.
        EXPECT_TRUE(vqtest::waitUntilAsleep(readerId.wait()));
        lock.unlock_shared();
        while (writerState != kHolding) std::this_thread::yield();
        EXPECT_FALSE(readerGetsIn(lock));
        letWriterGo = true;
        writer.join();
        blockedReader.join();
        EXPECT_EQ(stateSeenByReader.load(), kDone);
        EXPECT_TRUE(readerGetsIn(lock));
    }
}

// Writers that take the lock back to back do not starve a reader: a reader
// that has to wait goes in once the writers queued ahead of it are done,
// before any writer that asks after it, so it waits for at most one write
// hold per writer thread (each has at most one hold asked for at a time).
// Counted in holds that complete while it waits, not in time.
TEST(RwLockThreads, ReadersWaitForNoMoreThanTheWritersQueuedAhead) {
    for (bool fenced : {false, true}) {
        for (int writers : {1, 2, 4}) {
            SCOPED_TRACE(std::string(fenced ? "fenced readers, " : "fence-free readers, ") +
                         std::to_string(writers) + " writers");
            RwLock lock;
            if (fenced) RwLockTestAccess::fenceReaders(lock);
            constexpr int kHoldsPerWriter = 3000;
            uint64_t writes = 0;  // guarded by lock
            std::atomic<int> running{writers};
            std::atomic<bool> readerGoing{false};
            std::atomic<uint64_t> reads{0};
            runThreads(writers + 1, [&](int t) {
                if (t < writers) {
                    while (!readerGoing.load()) std::this_thread::yield();
                    for (int i = 0; i < kHoldsPerWriter; ++i) {
                        std::unique_lock<RwLock> hold(lock);
                        ++writes;
                    }
                    --running;
                    return;
                }
                // The reader goes on for as long as the writers do.
                readerGoing = true;
                while (running.load() != 0) {
                    std::shared_lock<RwLock> hold(lock);
                    ++reads;
                }
            });
            EXPECT_LE(RwLockTestAccess::takeLongestReaderWait(lock), uint64_t(writers));
            EXPECT_EQ(writes, uint64_t(writers) * kHoldsPerWriter);
            EXPECT_GT(reads.load(), 0u);
        }
    }
}

// Readers that keep coming do not starve a writer: it waits for the
// readers inside when it asks, and readers that come later wait for it.
// Each reader counts the holds in which it finds a writer holding or
// waiting; a writer's ask can meet at most one hold of each reader thread
// (the one under way), so the count stays within the writer's holds. The
// readers stop after a fixed number of rounds in any case, so that a
// starved writer shows as a failure rather than a hang.
TEST(RwLockThreads, AWriterWaitsOnlyForTheReadersAlreadyIn) {
    for (bool fenced : {false, true}) {
        SCOPED_TRACE(fenced ? "fenced readers" : "fence-free readers");
        RwLock lock;
        if (fenced) RwLockTestAccess::fenceReaders(lock);
        constexpr int kReaders = 6, kWriterHolds = 200, kReaderRounds = 2000000;
        std::atomic<bool> writerDone{false};
        std::atomic<int> readersGoing{0};
        std::atomic<int> writerHolds{0};
        std::vector<int> metWriter(kReaders, 0);
        runThreads(kReaders + 1, [&](int t) {
            if (t == kReaders) {
                // Once every reader is going, so that readers keep coming.
                while (readersGoing.load() != kReaders) std::this_thread::yield();
                for (int i = 0; i < kWriterHolds; ++i) {
                    std::unique_lock<RwLock> hold(lock);
                    ++writerHolds;
                }
                writerDone = true;
                return;
            }
            ++readersGoing;
            for (int round = 0; round < kReaderRounds && !writerDone.load(); ++round) {
                std::shared_lock<RwLock> hold(lock);
                if (RwLockTestAccess::writerHoldsOrWaits(lock)) ++metWriter[static_cast<size_t>(t)];
            }
        });
        EXPECT_EQ(writerHolds.load(), kWriterHolds);
        for (int t = 0; t < kReaders; ++t) EXPECT_LE(metWriter[static_cast<size_t>(t)], kWriterHolds) << "reader " << t;
    }
}

// A thread's slot number goes back when the thread ends: later threads
// reuse it, so a lock's slot blocks stop growing, and a writer never waits
// for a thread that is gone.
TEST(RwLockThreads, EndedThreadsGiveTheirSlotsBack) {
    RwLock first, second;
    const size_t before = RwLock::numberedThreads();
    constexpr int kAlive = 40;
    size_t blocks = 0;
    for (int round = 0; round < 8; ++round) {
        Barrier allIn(kAlive);
        runThreads(kAlive, [&](int) {
            { std::shared_lock<RwLock> hold(first); }
            allIn.wait();  // all alive at once: each has a number of its own
            std::shared_lock<RwLock> hold(second);
        });
        EXPECT_EQ(RwLock::numberedThreads(), before) << "round " << round;
        if (round == 0) blocks = first.slotBlocks();
        EXPECT_EQ(first.slotBlocks(), blocks) << "round " << round;
    }
    EXPECT_LE(blocks, (before + kAlive) / RwLock::kSlotsPerBlock + 1);
    std::unique_lock<RwLock> writer(first);
    writer.unlock();

    // A thread-exit handler that runs after the thread's number went back
    // still locks (through the shared slot) and leaves nothing behind.
    struct LateUser {
        RwLock* lock = nullptr;
        ~LateUser() {
            if (!lock) return;
            std::shared_lock<RwLock> hold(*lock);
        }
    };
    std::thread([&] {
        thread_local LateUser late;  // made before the number, so ended after it
        late.lock = &first;
        std::shared_lock<RwLock> hold(first);
    }).join();
    EXPECT_EQ(RwLock::numberedThreads(), before);
    writer.lock();
}

// Locks made and destroyed while the same threads keep using new ones: a
// new lock at an old one's address starts clean, and nothing outlives its
// lock (the ASan build checks the latter).
TEST(RwLockThreads, LocksComeAndGoWhileThreadsLive) {
    constexpr int kThreads = 4, kRounds = 200, kLocks = 16;
    struct Guarded {
        RwLock lock;
        int writes = 0;  // guarded by lock
    };
    std::vector<std::unique_ptr<Guarded>> locks;
    Barrier step(kThreads + 1);
    std::thread workers[kThreads];
    for (int t = 0; t < kThreads; ++t) {
        workers[t] = std::thread([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                step.wait();  // locks made
                for (int i = 0; i < kLocks; ++i) {
                    Guarded& g = *locks[static_cast<size_t>(i)];
                    if ((i + t) % 4 == 0) {
                        std::unique_lock<RwLock> hold(g.lock);
                        ++g.writes;
                    } else {
                        std::shared_lock<RwLock> hold(g.lock);
                        EXPECT_LE(g.writes, 1);
                    }
                }
                step.wait();  // done with them
            }
        });
    }
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kLocks; ++i) locks.push_back(std::make_unique<Guarded>());
        step.wait();
        step.wait();
        for (const auto& g : locks) {
            std::unique_lock<RwLock> hold(g->lock);
            EXPECT_EQ(g->writes, 1);
        }
        locks.clear();
    }
    for (std::thread& worker : workers) worker.join();
}

#ifndef NDEBUG
// Debug builds stop a thread that takes a lock it already holds.
TEST(RwLockDeathTest, SecondHoldOnOneThreadAsserts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::function<void(RwLock&)> cases[] = {
        [](RwLock& l) { l.lock_shared(); l.lock_shared(); },
        [](RwLock& l) { l.lock_shared(); (void)l.try_lock_shared(); },
        [](RwLock& l) { l.lock_shared(); l.lock(); },
        [](RwLock& l) { l.lock(); l.lock(); },
        [](RwLock& l) { l.lock(); l.lock_shared(); },
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        EXPECT_DEATH(
            {
                RwLock lock;
                cases[i](lock);
            },
            "RwLock")
            << "case " << i;
    }
}
#endif
