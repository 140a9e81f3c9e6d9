/*
 * Bounds-checked reads of fields from bytes held in memory or in an open file, which elfExtent
 * uses to measure an ELF image. read() and view() check offset and length against size(), then
 * hand the work to the subclass's fetch(). FileBytes serves each fetch from a 4096-byte window
 * that it refills from the file whenever a read falls outside it.
 */
#include "utils/boundedBytes.h"

#include <elf.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "utils/tool.h"

namespace vqc {

namespace {

uint64_t littleEndian(const unsigned char* p, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value |= static_cast<uint64_t>(p[i]) << (8 * i);
    return value;
}

}  // namespace

bool BoundedBytes::read(uint64_t offset, void* out, size_t n) {
    // Testing offset first lets size_ - offset never wrap, and comparing n with the remainder
    // avoids the overflow that offset + n could hit.
    if (n > kMaxRead || offset > size_ || n > size_ - offset) return false;
    return fetch(offset, static_cast<unsigned char*>(out), n);
}

bool BoundedBytes::view(uint64_t offset, size_t n, std::string& scratch, std::string_view& out) {
    if (offset > size_ || n > size_ - offset) return false;
    if (const unsigned char* bytes = held()) {
        out = std::string_view(reinterpret_cast<const char*>(bytes) + offset, n);
        return true;
    }
    scratch.resize(n);
    // Copying in pieces of at most kMaxRead keeps each fetch small enough for a FileBytes window
    // to hold.
    for (size_t done = 0; done < n;) {
        const size_t piece = std::min(kMaxRead, n - done);
        if (!fetch(offset + done, reinterpret_cast<unsigned char*>(&scratch[done]), piece)) return false;
        done += piece;
    }
    out = scratch;
    return true;
}

bool HeldBytes::fetch(uint64_t offset, unsigned char* out, size_t n) {
    memcpy(out, data_ + offset, n);
    return true;
}

bool FileBytes::fetch(uint64_t offset, unsigned char* out, size_t n) {
    // The window is refilled whenever the requested bytes are not all inside it; e.g. start 0,
    // held 4096, offset 4090, n 8 needs a refill at 4090.
    if (offset < start_ || offset - start_ > held_ || n > held_ - (offset - start_)) {
        // Because n is at most kMaxRead and offset + n is at most size(), want is never below n.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kWindow, size() - offset));
        size_t got = 0;
        // Clearing held_ first means a failed refill leaves no stale window to be served later.
        held_ = 0;
        if (lseek(fd_, static_cast<off_t>(base_ + offset), SEEK_SET) < 0 || !readAll(fd_, window_, want, got) ||
            got != want) {
            bytesRead_ += got;
            failed_ = true;
            return false;
        }
        bytesRead_ += got;
        start_ = offset;
        held_ = got;
    }
    memcpy(out, window_ + (offset - start_), n);
    return true;
}

uint64_t elfExtent(BoundedBytes& bytes) {
    constexpr size_t kEhdrSize = 64, kShdrSize = 64;
    unsigned char ehdr[kEhdrSize];
    if (!bytes.read(0, ehdr, sizeof(ehdr)) || littleEndian(ehdr + 20, 4) != 1) return 0;
    const uint64_t shoff = littleEndian(ehdr + 40, 8);
    const uint64_t shentsize = littleEndian(ehdr + 58, 2);
    const uint64_t shnum = littleEndian(ehdr + 60, 2);
    // With no sections, the extent ends at e_shoff.
    if (shnum == 0) return shoff > bytes.size() ? 0 : shoff;
    if (shentsize != kShdrSize) return 0;
    const uint64_t tableSize = kShdrSize * shnum;
    if (shoff > UINT64_MAX - tableSize) return 0;
    uint64_t result = shoff + tableSize;
    if (result > bytes.size()) return 0;
    uint64_t last = shoff;
    for (uint64_t i = 0; i < shnum; ++i) {
        unsigned char shdr[40];  // up to sh_size
        if (!bytes.read(shoff + kShdrSize * i, shdr, sizeof(shdr))) return 0;
        const uint64_t offset = littleEndian(shdr + 24, 8);
        // Only a section that starts later than every earlier one (and after the table) moves the
        // extent.
        if (offset <= last) continue;
        last = offset;
        // SHT_NOBITS takes no file bytes, so the extent ends where it starts.
        if (littleEndian(shdr + 4, 4) == SHT_NOBITS) {
            result = offset;
        } else {
            const uint64_t size = littleEndian(shdr + 32, 8);
            if (offset > UINT64_MAX - size) return 0;
            result = offset + size;
        }
    }
    return result;
}

}  // namespace vqc
