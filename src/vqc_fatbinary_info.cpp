#include "vqc_fatbinary_info.h"

#include "vqc_fatbinary_dev_info.h"

namespace vqc {

FatBinaryInfo::FatBinaryInfo(const void* image, size_t imageSize) : image_(image), image_size_(imageSize) {}

FatBinaryInfo::~FatBinaryInfo() {
    fatbin_dev_info_list_.clear();
    bc_image_size_ = 0;
    decompressed_image_.reset();
}

vqc_status_t FatBinaryInfo::SetDevices(std::unordered_map<int, std::string>& devices) {
    devicesList_ = devices;
    return VQC_STATUS_SUCCESS;
}

vqc_status_t FatBinaryInfo::ExtractFatBinary() { return VQC_STATUS_ERROR_UNKNOWN; }

vqc_status_t FatBinaryInfo::GetFatbinDevInfo(int, FatBinaryDeviceInfo*&) { return VQC_STATUS_ERROR_NO_BINARY_FOR_GPU; }

vqc_status_t FatBinaryInfo::GetBC(const void*&, size_t&) { return VQC_STATUS_ERROR_NO_BITCODE_FOR_GPU; }

vqc_status_t FatBinaryInfo::GetBC(int, const void*&, size_t&) { return VQC_STATUS_ERROR_NO_BITCODE_FOR_GPU; }

bool FatBinaryInfo::checkFatBinaryInfoTargetPlatform(int deviceId) {
    return fatbin_dev_info_list_.find(deviceId) != fatbin_dev_info_list_.end();
}

}  // namespace vqc
