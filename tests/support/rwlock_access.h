// What the tests of the reader-writer lock read of its inside: the path
// readers take on machines without a process-wide barrier, and the most
// write holds that completed while one reader waited.
#pragma once

#include <cstdint>

#include "utils/rwlock.h"

namespace vqc {

struct RwLockTestAccess {
    // Readers then take the path of machines without a process-wide barrier.
    static void fenceReaders(RwLock& lock) { lock.fenceFreeReaders_ = false; }
    // The most write holds that completed while one reader waited for its
    // shared hold, since the lock was made or last asked; asking starts the
    // count again.
    static uint64_t takeLongestReaderWait(RwLock& lock) {
        MutexLock hold(lock.gate_);
        const uint64_t longest = lock.longestReaderWait_;
        lock.longestReaderWait_ = 0;
        return longest;
    }
    // Whether a writer holds the lock or waits for it.
    static bool writerHoldsOrWaits(const RwLock& lock) { return lock.writers_.load() != 0; }
};

}  // namespace vqc
