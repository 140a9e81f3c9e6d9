// Bytes read by offset through small, bounded reads: the headers a decision
// needs, wherever the bytes are held. A file is read this way rather than
// whole (or through a mapping, whose pages past the end of a file that
// another process cuts short would fault): classifying a file, or checking
// a cache file's payload, reads a few fields, not the gigabytes its length
// may say.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vqc {

// The bytes, read by offset. Every read is checked against the length
// first, and none is longer than kMaxRead bytes: callers read the few
// fields they need (view() reads a longer run, such as a name, piece by
// piece).
class BoundedBytes {
public:
    static constexpr size_t kMaxRead = 64;

    explicit BoundedBytes(uint64_t size) : size_(size) {}
    virtual ~BoundedBytes() = default;
    BoundedBytes(const BoundedBytes&) = delete;
    BoundedBytes& operator=(const BoundedBytes&) = delete;

    uint64_t size() const { return size_; }
    // Copies the n bytes at `offset` to `out`; false when they do not all
    // lie within the bytes or cannot be read.
    bool read(uint64_t offset, void* out, size_t n);
    // The n bytes at `offset` as a view: into the bytes themselves when
    // they are held in memory, else read into `scratch` (the view lasts
    // until it changes). False as read() is.
    bool view(uint64_t offset, size_t n, std::string& scratch, std::string_view& out);
    // True once a read failed or came short (a file cut short meanwhile);
    // bytes held in memory never fail.
    virtual bool failed() const { return false; }

private:
    // The n bytes at `offset`, which lie within the bytes.
    virtual bool fetch(uint64_t offset, unsigned char* out, size_t n) = 0;
    // The bytes themselves, when they are held in memory.
    virtual const unsigned char* held() const { return nullptr; }
    uint64_t size_;
};

// Bytes held in memory.
class HeldBytes : public BoundedBytes {
public:
    HeldBytes(const void* data, uint64_t size) : BoundedBytes(size), data_(static_cast<const unsigned char*>(data)) {}

private:
    bool fetch(uint64_t offset, unsigned char* out, size_t n) override;
    const unsigned char* held() const override { return data_; }
    const unsigned char* data_;
};

// Bytes of an open file, `base` bytes from its start, read through a
// window of kWindow bytes so that fields close together cost one read.
// Reading leaves the file offset anywhere.
class FileBytes : public BoundedBytes {
public:
    static constexpr size_t kWindow = 4096;

    FileBytes(int fd, uint64_t base, uint64_t size) : BoundedBytes(size), fd_(fd), base_(base) {}
    bool failed() const override { return failed_; }
    // Bytes read so far, for the log line of a failure.
    uint64_t bytesRead() const { return bytesRead_; }

private:
    bool fetch(uint64_t offset, unsigned char* out, size_t n) override;

    int fd_;
    uint64_t base_;
    unsigned char window_[kWindow];
    uint64_t start_ = 0;
    size_t held_ = 0;
    uint64_t bytesRead_ = 0;
    bool failed_ = false;
};

// An ELF image's extent from its section headers, by the rule of the
// bounded vqc::elf::ElfSize: the end of the section that starts last, when
// it starts after the section-header table (where a SHT_NOBITS section
// starts), else the end of that table (e_shoff without sections). 0 for an
// e_version other than 1, an e_shentsize other than 64, sizes beyond 64
// bits, fewer than 64 bytes, or a table that runs past the bytes. Reads
// the ELF header and the first 40 bytes of each section header.
uint64_t elfExtent(BoundedBytes& bytes);

}  // namespace vqc
