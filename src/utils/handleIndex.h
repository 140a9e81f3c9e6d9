// A small open-addressing hash table from (address, int) keys to non-null
// pointers, for the function-handle caches: a find is one multiply, a shift
// and a walk over adjacent slots, with no division and no node to follow.
// Linear probing, capacity a power of two, at most half full; erasing
// shifts the following entries back, so no tombstones build up.
//
// Not synchronised: the owner guards it (a cache under its code object's
// lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vqc {

class HandleIndex {
public:
    // The value stored for the key, or null.
    void* find(const void* address, int id) const {
        if (count_ == 0) return nullptr;
        for (size_t i = home(address, id);; i = (i + 1) & mask_) {
            const Entry& e = entries_[i];
            if (e.value == nullptr) return nullptr;
            if (e.address == address && e.id == id) return e.value;
        }
    }

    // Stores `value` (not null) under the key, replacing what it held.
    void insert(const void* address, int id, void* value);
    // Removes the key; false when it was not there.
    bool erase(const void* address, int id);
    void clear();
    size_t size() const { return count_; }

private:
    struct Entry {
        const void* address = nullptr;
        int id = 0;
        void* value = nullptr;  // null: a free slot
    };

    size_t home(const void* address, int id) const {
        uint64_t h = (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address)) ^
                      (static_cast<uint64_t>(static_cast<uint32_t>(id)) << 40)) *
                     0x9e3779b97f4a7c15ull;
        return static_cast<size_t>(h >> shift_);
    }
    void grow();

    std::vector<Entry> entries_;
    size_t count_ = 0;
    size_t mask_ = 0;
    unsigned shift_ = 64;
};

}  // namespace vqc
