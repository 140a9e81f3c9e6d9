#include "utils/rwlock.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "utils/log.h"

namespace vqc {

namespace {

constexpr size_t kNumbers = RwLock::kBlocks * RwLock::kSlotsPerBlock;
constexpr int kNotAsked = -1;   // the thread has used no lock yet
constexpr int kNoNumber = -2;   // none free, or the thread is ending: the shared slot

// Slot numbers in use. Plain data with a constant initialiser: valid at any
// time, also while the process exits.
Mutex gNumbersMutex;
uint64_t gNumbersUsed[kNumbers / 64] GUARDED_BY(gNumbersMutex);
size_t gNumbersInUse GUARDED_BY(gNumbersMutex) = 0;

// Initial-exec: read at a fixed offset from the thread pointer, without a
// call into the dynamic loader on every lock (the general model's cost in a
// shared library). A library loaded with dlopen takes such variables from
// the reserve of static TLS that the C library keeps for this use; one int
// is all the lock asks of it.
__attribute__((tls_model("initial-exec"))) thread_local int tNumber = kNotAsked;
#ifndef NDEBUG
// Shared holds of the calling thread, over all locks.
thread_local unsigned tSharedHolds = 0;
#endif

// Gives the thread's number back when the thread ends. Locks taken after
// that (by a later thread-exit handler) use the shared slot.
struct NumberReturn {
    ~NumberReturn() {
        assert(tSharedHolds == 0 && "a thread ended while holding an RwLock shared");
        MutexLock hold(gNumbersMutex);
        gNumbersUsed[tNumber / 64] &= ~(uint64_t{1} << (tNumber % 64));
        --gNumbersInUse;
        tNumber = kNoNumber;
    }
};

// The lowest free number, kept by the thread until it ends.
int takeNumber() {
    {
        MutexLock hold(gNumbersMutex);
        tNumber = kNoNumber;
        for (size_t word = 0; word < kNumbers / 64; ++word) {
            if (gNumbersUsed[word] == ~uint64_t{0}) continue;
            int bit = __builtin_ctzll(~gNumbersUsed[word]);
            gNumbersUsed[word] |= uint64_t{1} << bit;
            ++gNumbersInUse;
            tNumber = static_cast<int>(word * 64) + bit;
            break;
        }
    }
    if (tNumber >= 0) {
        static thread_local NumberReturn giveBack;
        (void)&giveBack;
    }
    return tNumber;
}

long membarrier(int command) { return syscall(__NR_membarrier, command, 0, 0); }

// Whether the process can make all its running threads pass a full
// barrier; asked once.
bool processBarrierAvailable() {
    static const bool available = [] {
        const long commands = membarrier(MEMBARRIER_CMD_QUERY);
        return commands > 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) &&
               membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
    }();
    return available;
}

// Once registered, the kernel does not refuse this command; if it ever did,
// readers could enter unseen, so stopping is the only safe course.
void processBarrier() {
    if (membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0) {
        VQC_LOG_CRITICAL("RwLock: process-wide barrier failed: %s\n", strerror(errno));
        std::abort();
    }
}

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// Waits until the count is 0: spins a little, then yields, then sleeps in
// growing steps of up to a millisecond (readers hold the lock briefly).
void waitForZero(const std::atomic<uint32_t>& count) {
    for (unsigned round = 0; count.load(std::memory_order_seq_cst) != 0; ++round) {
        if (round < 64) {
            cpuRelax();
        } else if (round < 128) {
            std::this_thread::yield();
        } else {
            unsigned shift = std::min(round - 128, 10u);
            std::this_thread::sleep_for(std::chrono::microseconds(1u << shift));
        }
    }
}

}  // namespace

RwLock::RwLock() : fenceFreeReaders_(processBarrierAvailable()) {
    for (std::atomic<Block*>& block : blocks_) block.store(nullptr, std::memory_order_relaxed);
}

RwLock::~RwLock() {
    assert(writers_.load() == 0 && "RwLock destroyed while held");
    // The blocks published in blocks_ belong to the lock.
    for (std::atomic<Block*>& block : blocks_) {
        const std::unique_ptr<Block> owned(block.exchange(nullptr, std::memory_order_relaxed));
    }
}

size_t RwLock::numberedThreads() {
    MutexLock hold(gNumbersMutex);
    return gNumbersInUse;
}

size_t RwLock::slotBlocks() const {
    size_t count = 0;
    for (const std::atomic<Block*>& block : blocks_) count += block.load() != nullptr;
    return count;
}

RwLock::Slot* RwLock::addBlock(size_t block, size_t index) {
    auto fresh = std::make_unique<Block>();
    Block* expected = nullptr;
    // seq_cst: a writer that does not yet see the block must be seen by the
    // reader's check of writers_ that follows.
    if (blocks_[block].compare_exchange_strong(expected, fresh.get(), std::memory_order_seq_cst)) {
        return &fresh.release()->slots[index];  // blocks_ holds it now
    }
    // Another thread published its block first; ours goes.
    return &expected->slots[index];
}

// Slow path of mySlot: the thread's first lock, no number to be had, or
// the first use of the block by a thread of these numbers.
RwLock::Slot& RwLock::mySlotSlow() {
    int number = tNumber;
    if (number == kNotAsked) number = takeNumber();
    if (number < 0) return sharedSlot_;
    const size_t block = static_cast<size_t>(number) / kSlotsPerBlock;
    const size_t index = static_cast<size_t>(number) % kSlotsPerBlock;
    Block* blk = blocks_[block].load(std::memory_order_acquire);
    return blk ? blk->slots[index] : *addBlock(block, index);
}

inline RwLock::Slot& RwLock::mySlot() {
    const int number = tNumber;
    if (__builtin_expect(number >= 0, 1)) {
        Block* blk = blocks_[static_cast<size_t>(number) / kSlotsPerBlock].load(std::memory_order_acquire);
        if (__builtin_expect(blk != nullptr, 1)) return blk->slots[static_cast<size_t>(number) % kSlotsPerBlock];
    }
    return mySlotSlow();
}

bool RwLock::holdsShared() {
    if (tNumber < 0) return false;  // the shared slot tells nothing of this thread
    Block* blk = blocks_[static_cast<size_t>(tNumber) / kSlotsPerBlock].load();
    return blk && blk->slots[static_cast<size_t>(tNumber) % kSlotsPerBlock].readers.load() != 0;
}

inline void RwLock::enter(Slot& slot) {
    if (fenceFreeReaders_ && isOwn(slot)) {
        // The compiler keeps the store before the writer-count read; the
        // processor's share is done by the writer's process-wide barrier.
        slot.readers.store(slot.readers.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
        slot.readers.fetch_add(1, std::memory_order_seq_cst);
    }
}

inline void RwLock::leave(Slot& slot) {
    if (isOwn(slot)) {
        // Only this thread writes its slot: a plain release store will do.
        slot.readers.store(slot.readers.load(std::memory_order_relaxed) - 1, std::memory_order_release);
    } else {
        slot.readers.fetch_sub(1, std::memory_order_release);
    }
}

void RwLock::lock_shared() {
    assert(owner_.load() != std::this_thread::get_id() && "RwLock taken shared by its writer");
    assert(!holdsShared() && "RwLock taken shared twice by one thread");
    Slot& slot = mySlot();
    // Enter, then look for a writer; a writer announces, then looks at the
    // slots: one of the two sees the other.
    enter(slot);
    if (__builtin_expect(writers_.load(std::memory_order_seq_cst) != 0, 0)) waitForWriters(slot);
#ifndef NDEBUG
    ++tSharedHolds;
#endif
}

void RwLock::waitForWriters(Slot& slot) {
    leave(slot);
    // Seen by a writer that asks from now on, which lets this reader queue
    // first: a writer that gives the lock back and asks again at once would
    // otherwise take the gate over and over while this thread wakes up.
    readersAtGate_.fetch_add(1, std::memory_order_seq_cst);
    MutexLock hold(gate_);
    const bool noWriter = writers_.load(std::memory_order_relaxed) == 0;
    WaitingReader me{nextTicket_, released_};
    if (noWriter) {
        // No writer left by the time the gate is ours: in at once. A writer
        // announces itself under the gate, so it will see this slot.
        enter(slot);
    } else {
        // Behind the writers that asked so far, ahead of any that ask later.
        if (waitingTail_ != nullptr) {
            waitingTail_->next = &me;
        } else {
            waitingHead_ = &me;
        }
        waitingTail_ = &me;
    }
    if (readersAtGate_.fetch_sub(1, std::memory_order_seq_cst) == 1) writersCv_.notify_all();
    if (noWriter) return;
    hold.wait(readersCv_, [&me]() REQUIRES(gate_) { return me.admitted; });
    // In the slot before the gate goes: the next writer takes the gate, sees
    // admitting_ at 0, and only then looks at the slots.
    enter(slot);
    longestReaderWait_ = std::max(longestReaderWait_, released_ - me.releasedWhenQueued);
    if (--admitting_ == 0) writersCv_.notify_all();
}

bool RwLock::try_lock_shared() {
    assert(owner_.load() != std::this_thread::get_id() && "RwLock taken shared by its writer");
    assert(!holdsShared() && "RwLock taken shared twice by one thread");
    if (writers_.load(std::memory_order_relaxed) != 0) return false;
    Slot& slot = mySlot();
    enter(slot);
    if (writers_.load(std::memory_order_seq_cst) != 0) {
        leave(slot);
        return false;
    }
#ifndef NDEBUG
    ++tSharedHolds;
#endif
    return true;
}

void RwLock::unlock_shared() {
    Slot& slot = mySlot();
    assert(slot.readers.load() != 0 && "RwLock released shared without a shared hold");
    leave(slot);
#ifndef NDEBUG
    --tSharedHolds;
#endif
}

void RwLock::waitForReaders() {
    for (std::atomic<Block*>& block : blocks_) {
        Block* blk = block.load(std::memory_order_seq_cst);
        if (!blk) continue;
        for (Slot& slot : blk->slots) waitForZero(slot.readers);
    }
    waitForZero(sharedSlot_.readers);
}

void RwLock::lock() {
    assert(owner_.load() != std::this_thread::get_id() && "RwLock taken twice by its writer");
    assert(!holdsShared() && "RwLock taken exclusively by a thread holding it shared");
    {
        MutexLock hold(gate_);
        // Readers that asked before are queued first.
        hold.wait(writersCv_, [this] { return readersAtGate_.load(std::memory_order_seq_cst) == 0; });
        const uint64_t ticket = nextTicket_++;
        writers_.fetch_add(1, std::memory_order_seq_cst);
        // The writers before this one are done, and the readers that were
        // waiting when one of them let go are in their slots.
        hold.wait(writersCv_, [this, ticket]() REQUIRES(gate_) { return released_ == ticket && admitting_ == 0; });
    }
    // Then the slots drain: readers inside since before the announcement,
    // the readers just let in, and fast-path readers that met the
    // announcement and are on their way out.
    if (fenceFreeReaders_) processBarrier();
    waitForReaders();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void RwLock::unlock() {
    assert(owner_.load() == std::this_thread::get_id() && "RwLock released by a thread not holding it");
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    MutexLock hold(gate_);
    ++released_;
    const uint32_t writersLeft = writers_.fetch_sub(1, std::memory_order_seq_cst) - 1;
    // Every waiting reader whose writers are all done goes in now, ahead of
    // the writers that asked after it. The queue is in order of arrival,
    // so of tickets: the ones let in are at its head.
    bool admitted = false;
    while (waitingHead_ != nullptr && waitingHead_->ticket <= released_) {
        WaitingReader* reader = waitingHead_;
        waitingHead_ = reader->next;
        if (waitingHead_ == nullptr) waitingTail_ = nullptr;
        reader->admitted = true;
        ++admitting_;
        admitted = true;
    }
    if (admitted) readersCv_.notify_all();
    if (writersLeft != 0) writersCv_.notify_all();
}

}  // namespace vqc
