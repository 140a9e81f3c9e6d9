#include "utils/handleIndex.h"

namespace vqc {

void HandleIndex::insert(const void* address, int id, void* value) {
    if ((count_ + 1) * 2 > entries_.size()) grow();
    for (size_t i = home(address, id);; i = (i + 1) & mask_) {
        Entry& e = entries_[i];
        if (e.value == nullptr) {
            e = Entry{address, id, value};
            ++count_;
            return;
        }
        if (e.address == address && e.id == id) {
            e.value = value;
            return;
        }
    }
}

bool HandleIndex::erase(const void* address, int id) {
    if (count_ == 0) return false;
    size_t hole = home(address, id);
    for (;; hole = (hole + 1) & mask_) {
        const Entry& e = entries_[hole];
        if (e.value == nullptr) return false;
        if (e.address == address && e.id == id) break;
    }
    // Shift back every entry of the run after the hole that may move there:
    // one whose home does not lie cyclically in (hole, its slot].
    for (size_t next = (hole + 1) & mask_;; next = (next + 1) & mask_) {
        Entry& e = entries_[next];
        if (e.value == nullptr) break;
        const size_t want = home(e.address, e.id);
        const bool stays = hole <= next ? (hole < want && want <= next) : (hole < want || want <= next);
        if (stays) continue;
        entries_[hole] = e;
        hole = next;
    }
    entries_[hole] = Entry{};
    --count_;
    return true;
}

void HandleIndex::clear() {
    entries_.clear();
    count_ = 0;
    mask_ = 0;
    shift_ = 64;
}

void HandleIndex::grow() {
    // Allocated before anything changes: an allocation failure leaves the
    // table as it was.
    const size_t capacity = entries_.empty() ? 16 : entries_.size() * 2;
    std::vector<Entry> old(capacity);
    old.swap(entries_);
    mask_ = capacity - 1;
    shift_ = 64;
    for (size_t c = capacity; c > 1; c >>= 1) --shift_;
    count_ = 0;
    for (const Entry& e : old) {
        if (e.value != nullptr) insert(e.address, e.id, e.value);
    }
}

}  // namespace vqc
