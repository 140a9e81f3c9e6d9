// A reader-writer lock for look-up paths that many threads take shared and
// few take exclusively (the registry's lock, each code object's handle-cache
// lock).
//
// - Readers touch only their own thread's slot: a reader count in a cache
//   line pair of its own, so readers on different threads never write a line
//   another reader writes.
// - Readers need no fence of the processor where Linux offers writers a
//   process-wide one (membarrier, private expedited): a reader then stores
//   its count and reads the writer count with no locked instruction, and a
//   writer makes every running thread of the process pass a full barrier
//   before it looks at the slots. Elsewhere readers use a sequentially
//   consistent read-modify-write.
// - Writers come first: a writer announces itself, then waits for the
//   slots to drain; from the announcement on, new readers wait (and
//   try_lock_shared fails) until no writer holds or waits.
// - Not re-entrant: a thread must not take the lock twice, in any mix of
//   modes (a nested shared hold would wait behind a waiting writer that
//   waits for it). Debug builds assert it.
// - Meets the SharedLockable needs of std::unique_lock and std::shared_lock;
//   the library holds it through WriteLock and ReadLock below, which the
//   thread-safety analysis follows.
//
// Each thread gets a slot number on its first use of any such lock and
// gives it back when it ends, so a lock's slots are reused by later
// threads. A lock allocates its slots in blocks of 16, as threads of those
// numbers first use it: its memory grows with the number of threads alive
// at once, never with the number that ever used it. A thread without a
// number of its own (more than 1024 alive at once, or one already ending)
// shares one extra slot.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "utils/mutex.h"
#include "utils/threadSafety.h"

namespace vqc {

class CAPABILITY("mutex") RwLock {
public:
    RwLock();
    ~RwLock();
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    void lock() ACQUIRE();
    void unlock() RELEASE();
    void lock_shared() ACQUIRE_SHARED();
    // False, without waiting, while a writer holds the lock or waits for it.
    bool try_lock_shared() TRY_ACQUIRE_SHARED(true);
    void unlock_shared() RELEASE_SHARED();

    // Blocks of slots this lock has allocated.
    size_t slotBlocks() const;
    // Threads holding a slot number now.
    static size_t numberedThreads();

    static constexpr size_t kSlotsPerBlock = 16;
    static constexpr size_t kBlocks = 64;

private:
    // 128 bytes: processors that fetch cache lines in pairs would otherwise
    // make neighbouring slots share.
    struct alignas(128) Slot {
        std::atomic<uint32_t> readers{0};
    };
    struct Block {
        Slot slots[kSlotsPerBlock];
    };

    friend struct RwLockTestAccess;

    // The calling thread's slot: its own, or the shared one.
    Slot& mySlot();
    __attribute__((noinline)) Slot& mySlotSlow();
    bool isOwn(const Slot& slot) const { return &slot != &sharedSlot_; }
    Slot* addBlock(size_t block, size_t index);
    void enter(Slot& slot);
    void leave(Slot& slot);
    // Until no writer holds or waits; the reader is in its slot on return.
    __attribute__((noinline)) void waitForWriters(Slot& slot);
    void waitForReaders();
    bool holdsShared();

    std::atomic<Block*> blocks_[kBlocks];
    Slot sharedSlot_;
    // Readers with a slot of their own skip the fence (see above). Set when
    // made, never changed while the lock is used.
    bool fenceFreeReaders_;
    // Writers holding or waiting; readers wait while it is not 0.
    std::atomic<uint32_t> writers_{0};
    std::atomic<std::thread::id> owner_{};
    // gate_ guards writerActive_ and the waits on the two conditions;
    // writers_ changes only while gate_ is held.
    Mutex gate_;
    std::condition_variable readersCv_;
    std::condition_variable writersCv_;
    bool writerActive_ GUARDED_BY(gate_) = false;
};

// Holds `lock` exclusively for the guard's scope.
class SCOPED_CAPABILITY WriteLock {
public:
    explicit WriteLock(RwLock& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
    ~WriteLock() RELEASE() { lock_.unlock(); }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

private:
    RwLock& lock_;
};

// Holds `lock` shared for the guard's scope.
class SCOPED_CAPABILITY ReadLock {
public:
    explicit ReadLock(RwLock& lock) ACQUIRE_SHARED(lock) : lock_(lock) { lock_.lock_shared(); }
    ~ReadLock() RELEASE() { lock_.unlock_shared(); }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

private:
    RwLock& lock_;
};

}  // namespace vqc
