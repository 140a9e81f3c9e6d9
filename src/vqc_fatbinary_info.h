// One registered fat binary (or one loaded module image), split into one
// device code object per device architecture.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vqc/vqc_global.h"
#include "vqc_registry_lock.h"

namespace vqc {

class FatBinaryDeviceInfo;

// Logs "ErrorNoBinaryForGpu" once per distinct "--offload-arch=" hint name
// (BuildProgram::isaList_; empty when none is recorded) of the devices'
// architectures, in ascending order; nothing without devices.
void LogNoBinaryForGpu(const std::unordered_map<int, std::string>& devices) REQUIRES_SHARED(registryLock);

class FatBinaryInfo {
public:
    // `imageSize` is the number of bytes held at `image`; 0 for a bare
    // pointer from a host program's own image, whose length the bundle's
    // headers imply.
    explicit FatBinaryInfo(const void* image, size_t imageSize = 0);
    ~FatBinaryInfo();
    FatBinaryInfo(const FatBinaryInfo&) = delete;
    FatBinaryInfo& operator=(const FatBinaryInfo&) = delete;

    // devicesList_ becomes a copy of `devices`; always 0.
    vqc_status_t SetDevices(std::unordered_map<int, std::string>& devices);
    // Splits the image into one built code object per architecture of the
    // device list. 0, or 1 (null image, or a code object that does not
    // build: then nothing is kept), 218 (neither a bundle nor a device ELF,
    // or a bundle that runs past its length), 209 (some device not served:
    // nothing kept), 999 (a compressed image that does not expand).
    // Memory running out, the array a compressed image expands into
    // included, throws std::bad_alloc.
    vqc_status_t ExtractFatBinary();
    // The code object of a device; 209 with one "ErrorNoBinaryForGpu" line
    // per distinct hint name of the devices when there is none.
    vqc_status_t GetFatbinDevInfo(int deviceId, FatBinaryDeviceInfo*& info) REQUIRES_SHARED(registryLock);
    // The bitcode of the first architecture (in name order);
    // VQC_STATUS_ERROR_NO_BITCODE_FOR_GPU, arguments untouched, when none.
    vqc_status_t GetBC(const void*& bitcode, size_t& size);
    // The bitcode chosen for the device's own architecture; 1011 when that
    // architecture has none, 101 for a device not in the device list.
    vqc_status_t GetBC(int deviceId, const void*& bitcode, size_t& size);
    // Whether a code object is held for the device.
    bool checkFatBinaryInfoTargetPlatform(int deviceId);

    const void* image_;
    const void* bc_image_ = nullptr;
    bool isRecompiled_ = false;
    // Module images: ExtractFatBinary keeps the code objects of the devices
    // it serves and the others answer 209 at look-up; serving none is still
    // 209. Fat binaries registered at start-up must serve every device.
    bool keepServed_ = false;
    size_t bc_image_size_ = 0;
    std::unordered_map<int, std::string> devicesList_;
    std::string uri_;
    std::unordered_map<int, std::shared_ptr<FatBinaryDeviceInfo>> fatbin_dev_info_list_;
    std::unique_ptr<char[]> decompressed_image_;

    // Bytes held at image_ (0: implied by its headers).
    size_t image_size_;
    // Architecture name -> its bitcode (pointer into the image, its
    // expanded copy or the device object, and size).
    std::unordered_map<std::string, std::pair<const void*, size_t>> bc_by_arch_;

private:
    // Makes, files under every device id of the architecture and builds one
    // code object; false when it does not build.
    bool storeCodeObject(const std::string& name, const void* bytes, size_t size);
    // A bare device code object: one code object per architecture over it.
    vqc_status_t extractDeviceObject(const std::vector<std::string>& names);
    void dropCodeObjects();
};

}  // namespace vqc
