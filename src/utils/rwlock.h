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
// - Fair both ways. Writers are served in the order they ask (a ticket
//   each). A writer announces itself, then waits for the readers that were
//   inside or already waiting when it asked, and no others: from the
//   announcement on, new readers wait (and try_lock_shared fails). A
//   waiting reader goes in as soon as the writers that asked before it are
//   done, before any writer that asked after it; so a reader waits for at
//   most as many write holds as there are writers queued when it starts
//   waiting, however many come after, and a writer for the readers
//   already there, however many keep coming.
// - Readers with no writer holding or waiting take the fast path: their
//   own slot and one read of the writer count, no shared write, no system
//   call. Everything else (queueing, hand-over) runs under a small mutex.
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
    // Until the writers that asked before this reader are done; the reader
    // is in its slot on return.
    __attribute__((noinline)) void waitForWriters(Slot& slot);
    void waitForReaders();
    bool holdsShared();

    std::atomic<Block*> blocks_[kBlocks];
    Slot sharedSlot_;
    // Readers with a slot of their own skip the fence (see above). Set when
    // made, never changed while the lock is used.
    bool fenceFreeReaders_;
    // Writers holding or waiting; readers take the slow path while it is
    // not 0. It changes only while gate_ is held (it is always
    // nextTicket_ - released_).
    std::atomic<uint32_t> writers_{0};
    std::atomic<std::thread::id> owner_{};
    // Readers on their way to the queue (between meeting a writer and
    // queueing under gate_); a writer asks only when there are none.
    std::atomic<uint32_t> readersAtGate_{0};

    // A reader waiting in the slow path, on its own stack, queued in the
    // order readers came.
    struct WaitingReader {
        uint64_t ticket;  // the writers with a lower ticket go first
        uint64_t releasedWhenQueued;
        bool admitted = false;
        WaitingReader* next = nullptr;
    };

    // gate_ guards the queue of writers and readers and the waits on the
    // two conditions.
    Mutex gate_;
    std::condition_variable readersCv_;
    std::condition_variable writersCv_;
    // Tickets handed to writers; writer n holds the lock once released_ is
    // n and every reader admitted before it is in its slot.
    uint64_t nextTicket_ GUARDED_BY(gate_) = 0;
    // Write holds given back so far.
    uint64_t released_ GUARDED_BY(gate_) = 0;
    WaitingReader* waitingHead_ GUARDED_BY(gate_) = nullptr;
    WaitingReader* waitingTail_ GUARDED_BY(gate_) = nullptr;
    // Readers let in by a release that are not in their slots yet; the next
    // writer waits for them.
    uint32_t admitting_ GUARDED_BY(gate_) = 0;
    // The most write holds that completed while one reader waited (for the
    // tests of fairness).
    uint64_t longestReaderWait_ GUARDED_BY(gate_) = 0;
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
