// Records that describe device images loaded into host memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

// Version of the LLVM toolchain, as printed by its linker ("LLD 17.0.6") or
// recorded in an image's ".comment" section. All zero until read.
struct LlvmVersionInfo {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t patch = 0;
};

typedef struct ivqImage_t* vqImageInfo_t;

namespace vqc {

// One device code object loaded into host memory.
class ImageInfo {
public:
    explicit ImageInfo(bool isRecompiled);
    ~ImageInfo() = default;
    ImageInfo(const ImageInfo&) = delete;
    ImageInfo& operator=(const ImageInfo&) = delete;

    // Private anonymous read-write mappings; while one is held, a second call
    // keeps it. False when the mapping fails (errno tells why).
    bool MallocMemory(size_t size);
    void ReleaseMemory();
    bool MallocDBMemory(size_t size);
    void ReleaseDBMemory();

    vqImageInfo_t asVqImageInfo() { return reinterpret_cast<vqImageInfo_t>(this); }
    static ImageInfo* asImageInfo(vqImageInfo_t handle) { return reinterpret_cast<ImageInfo*>(handle); }

    void* memory_ = nullptr;
    size_t memory_size_ = 0;
    bool isRecompiled_ = false;
    std::vector<size_t> segments_offset_;
    std::vector<size_t> segments_size_;
    std::vector<size_t> segments_align_;
    std::unordered_set<std::string> kernel_names_;
    bool is_released_ = true;
    LlvmVersionInfo llvmVersion;
    const void* binary_image_ = nullptr;
    size_t binary_size_ = 0;
    void* dataAndBss_memory_ = nullptr;
    size_t dataAndBss_size_ = 0;
    size_t dataAndBss_offset_ = 0;
    bool is_DBreleased_ = true;
};

}  // namespace vqc
