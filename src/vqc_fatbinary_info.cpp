/*
 * FatBinaryInfo turns one fat-binary image into per-device code objects. SetDevices must be called
 * before ExtractFatBinary, because the device-id-to-architecture map it stores decides which
 * architectures are pulled out. Extraction first tries CodeObject::ExtractCodeObjectFromMemory. If
 * that reports an invalid kernel file, the whole image is read as a single device ELF object
 * instead. Each architecture gets one FatBinaryDeviceInfo, shared by every device id of that
 * architecture. Bitcode is kept per architecture and as one default. Any failure calls
 * dropCodeObjects, so the maps are either fully built or empty. GetFatbinDevInfo and GetBC answer
 * from those maps.
 */
#include "vqc_fatbinary_info.h"

#include <algorithm>
#include <new>
#include <set>
#include <vector>

#include "utils/log.h"
#include "vqc_build_program.h"
#include "vqc_code_object.h"
#include "vqc_elf_image.h"
#include "vqc_fatbinary_dev_info.h"

namespace vqc {

// The set removes duplicate architectures and sorts them, so one line is logged per architecture.
// Every device whose name is missing from isaList_ falls into a single line with an empty name.
void LogNoBinaryForGpu(const std::unordered_map<int, std::string>& devices) {
    std::set<std::string> names;
    for (const auto& device : devices) {
        // Read only: a missing name shows as empty and is not recorded.
        auto it = BuildProgram::isaList_.find(device.second);
        names.insert(it == BuildProgram::isaList_.end() ? std::string() : it->second);
    }
    for (const std::string& name : names) {
        VQC_LOG_ERR(
            "ErrorNoBinaryForGpu: Couldn't find %s binary for current device! Please compile using option: "
            "--offload-arch=%s\n",
            name.c_str(), name.c_str());
    }
}

FatBinaryInfo::FatBinaryInfo(const void* image, size_t imageSize) : image_(image), image_size_(imageSize) {}

FatBinaryInfo::~FatBinaryInfo() {
    fatbin_dev_info_list_.clear();
    bc_image_size_ = 0;
    decompressed_image_.reset();
}

vqc_status_t FatBinaryInfo::SetDevices(std::unordered_map<int, std::string>& devices) {
    // The map is copied. Changes the caller makes later do not reach ExtractFatBinary.
    devicesList_ = devices;
    return VQC_STATUS_SUCCESS;
}

void FatBinaryInfo::dropCodeObjects() {
    fatbin_dev_info_list_.clear();
    bc_by_arch_.clear();
    bc_image_ = nullptr;
    bc_image_size_ = 0;
    decompressed_image_.reset();
}

// The device info goes into fatbin_dev_info_list_ for every matching device id before Build runs.
// If the build fails, the caller therefore has to clear the maps, which every caller does through
// dropCodeObjects.
bool FatBinaryInfo::storeCodeObject(const std::string& name, const void* bytes, size_t size) {
    // Memory running out throws, here as below: it is not a code object
    // that fails to build, and the owner decides what it means.
    auto devInfo = std::make_shared<FatBinaryDeviceInfo>(const_cast<void*>(bytes), size, name, isRecompiled_);
    for (const auto& device : devicesList_) {
        if (device.second == name) fatbin_dev_info_list_[device.first] = devInfo;
    }
    if (!devInfo->isBuilt() && !devInfo->Build()) {
        VQC_LOG_ERR("cannot build the %s code object of fat binary %p\n", name.c_str(), image_);
        return false;
    }
    return true;
}

vqc_status_t FatBinaryInfo::ExtractFatBinary() {
    VQC_LOG_VERBOSE("begin ExtractFatBinary \n");
    // Names come from a set, so they are distinct and sorted. The loop at 818 indexes codeObjects
    // and bitcodes by a name's position in this vector.
    std::set<std::string> distinct;
    for (const auto& device : devicesList_) distinct.insert(device.second);
    const std::vector<std::string> names(distinct.begin(), distinct.end());
    if (image_ == nullptr) {
        VQC_LOG_ERR("ExtractFatBinary: the fat binary is nullptr\n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }

    std::vector<CodeObjectBytes> codeObjects;
    std::vector<CodeObjectBytes> bitcodes;
    vqc_status_t status = CodeObject::ExtractCodeObjectFromMemory(image_, image_size_, names, codeObjects, bitcodes,
                                                                  uri_, decompressed_image_);
    // An image the bundle reader calls an invalid kernel file is tried again as a bare device
    // object.
    if (status == VQC_STATUS_ERROR_INVALID_KERNEL_FILE) return extractDeviceObject(names);
    // With keepServed_ set, a missing architecture is tolerated as long as at least one code
    // object was found. Unserved names are then skipped in the loop below.
    if (status == VQC_STATUS_ERROR_NO_BINARY_FOR_GPU && keepServed_ &&
        std::any_of(codeObjects.begin(), codeObjects.end(), [](const CodeObjectBytes& c) { return c.first != nullptr; })) {
        status = VQC_STATUS_SUCCESS;
    }
    if (status != VQC_STATUS_SUCCESS) {
        // 209: some device is not served; 999: a compressed image that did
        // not expand. Nothing is kept either way.
        dropCodeObjects();
        return status;
    }

    for (size_t i = 0; i < names.size(); ++i) {
        if (codeObjects[i].first == nullptr) continue;  // unserved (module images only)
        if (!storeCodeObject(names[i], codeObjects[i].first, codeObjects[i].second)) {
            // Nothing half-made stays: its images must not reach the maps.
            dropCodeObjects();
            return VQC_STATUS_ERROR_INVALID_VALUE;
        }
        // Bitcode is recorded only when it has both an address and a nonzero size. A name without
        // one simply has no entry, so GetBC(deviceId) reports no bitcode for it.
        if (bitcodes[i].first != nullptr && bitcodes[i].second != 0) bc_by_arch_[names[i]] = bitcodes[i];
    }
    // The bitcode of the first name, which is the alphabetically smallest architecture, becomes
    // the default returned by GetBC() without a device.
    if (!names.empty() && bitcodes[0].first != nullptr && bitcodes[0].second != 0) {
        bc_image_ = bitcodes[0].first;
        bc_image_size_ = bitcodes[0].second;
    }
    return VQC_STATUS_SUCCESS;
}

vqc_status_t FatBinaryInfo::extractDeviceObject(const std::vector<std::string>& names) {
    const char* image = static_cast<const char*>(image_);
    // An image size of 0 means the length is unknown. In that case only the header forms of the
    // magic and size probes are used, since there are no length bounds to pass.
    const bool bare = image_size_ == 0;
    if (!(bare ? elf::IsElfMagic(image) : elf::IsElfMagic(image, image_size_))) {
        dropCodeObjects();
        // A bundle that was refused has its line from the bundle reader.
        if (CodeObject::IsOffloadBundle(image, bare ? CodeObject::kBundleMagicSize : image_size_)) {
            return VQC_STATUS_ERROR_INVALID_KERNEL_FILE;
        }
        VQC_LOG_ERR("fat binary %p is neither an offload bundle nor a device code object\n", image_);
        return VQC_STATUS_ERROR_INVALID_KERNEL_FILE;
    }
    // Only ELF64 little-endian device code is read, and the size probe below
    // would read any other form's header as that one: refused with the
    // status of a code object that does not build (with no device nothing
    // is built, as before).
    const unsigned char* ident = static_cast<const unsigned char*>(image_);
    // The class check runs only when the identification bytes are known to be present. A shorter
    // known image skips it and is caught by the size test at 858.
    if (!names.empty() && (bare || image_size_ >= EI_NIDENT) && !elf::IsElf64Lsb(ident)) {
        VQC_LOG_ERR("device code object %p is an %s image: only ELFCLASS64 ELFDATA2LSB images are read\n", image_,
                    elf::ElfFormName(ident).c_str());
        dropCodeObjects();
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    // The size comes from the ELF headers. For a known length it must be nonzero and no larger
    // than the bytes held. For example, headers giving 8192 bytes in a 4096-byte image are
    // refused.
    const uint64_t size = bare ? elf::ElfSize(image_) : elf::ElfSize(image_, image_size_);
    if (size == 0 || (!bare && size > image_size_)) {
        VQC_LOG_ERR("device code object %p: its headers give %llu bytes, %zu held\n", image_,
                    static_cast<unsigned long long>(size), image_size_);
        dropCodeObjects();
        return VQC_STATUS_ERROR_INVALID_KERNEL_FILE;
    }
    for (const std::string& name : names) {
        // The same bytes are stored under every requested architecture name, and each name gets
        // its own device info and build.
        if (!storeCodeObject(name, image_, static_cast<size_t>(size))) {
            dropCodeObjects();
            return VQC_STATUS_ERROR_INVALID_VALUE;
        }
    }
    const void* object = image_;
    const void* bitcode = nullptr;
    size_t bitcodeSize = 0;
    // Bitcode found inside the device object becomes the default and is also recorded for every
    // architecture name.
    if (BuildProgram::buildProgram_.GetBcFromDeviceObject(object, static_cast<size_t>(size), bitcode, bitcodeSize) &&
        bitcode != nullptr && bitcodeSize != 0) {
        bc_image_ = bitcode;
        bc_image_size_ = bitcodeSize;
        for (const std::string& name : names) bc_by_arch_[name] = {bitcode, bitcodeSize};
    }
    return VQC_STATUS_SUCCESS;
}

// On a miss, one line is logged for each architecture that is not served.
vqc_status_t FatBinaryInfo::GetFatbinDevInfo(int deviceId, FatBinaryDeviceInfo*& info) {
    auto it = fatbin_dev_info_list_.find(deviceId);
    if (it != fatbin_dev_info_list_.end()) {
        info = it->second.get();
        return VQC_STATUS_SUCCESS;
    }
    LogNoBinaryForGpu(devicesList_);
    return VQC_STATUS_ERROR_NO_BINARY_FOR_GPU;
}

vqc_status_t FatBinaryInfo::GetBC(const void*& bitcode, size_t& size) {
    if (bc_image_ == nullptr || bc_image_size_ == 0) return VQC_STATUS_ERROR_NO_BITCODE_FOR_GPU;
    bitcode = bc_image_;
    size = bc_image_size_;
    return VQC_STATUS_SUCCESS;
}

// The bitcode is found in two steps: the device id gives the architecture name, and that name is
// looked up in bc_by_arch_. Each step has its own error status.
vqc_status_t FatBinaryInfo::GetBC(int deviceId, const void*& bitcode, size_t& size) {
    auto device = devicesList_.find(deviceId);
    if (device == devicesList_.end()) {
        VQC_LOG_ERR("GetBC input deviceId:%d is invalid\n", deviceId);
        return VQC_STATUS_ERROR_INVALID_DEVICE;
    }
    auto it = bc_by_arch_.find(device->second);
    if (it == bc_by_arch_.end()) {
        VQC_LOG_ERR("GetBC: no %s bitcode in fat binary %p\n", device->second.c_str(), image_);
        return VQC_STATUS_ERROR_NO_BITCODE_FOR_GPU;
    }
    bitcode = it->second.first;
    size = it->second.second;
    return VQC_STATUS_SUCCESS;
}

// This is true only when a device info was stored for the id, which happens only in a successful
// extraction.
bool FatBinaryInfo::checkFatBinaryInfoTargetPlatform(int deviceId) {
    return fatbin_dev_info_list_.find(deviceId) != fatbin_dev_info_list_.end();
}

}  // namespace vqc
