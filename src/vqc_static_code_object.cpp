#include "vqc_static_code_object.h"

#include "vqc_fatbinary_info.h"

namespace vqc {

StaticCodeObject::~StaticCodeObject() {}

FatBinaryInfo** StaticCodeObject::StatAddFatBinary(const void*, bool, bool) { return nullptr; }

vqc_status_t StaticCodeObject::StatDigestFatBinary(const void*, FatBinaryInfo*&, bool) { return VQC_STATUS_ERROR_UNKNOWN; }

vqc_status_t StaticCodeObject::StatDigestAllFatBinary() { return VQC_STATUS_ERROR_UNKNOWN; }

void StaticCodeObject::StatGetSlots(std::vector<std::pair<const void*, FatBinaryInfo**>>&) {}

vqc_status_t StaticCodeObject::StatRemoveFatBinary(FatBinaryInfo**) { return VQC_STATUS_ERROR_UNKNOWN; }

vqc_status_t StaticCodeObject::StatRegisterFunction(const void*, const char*, FatBinaryInfo**) { return VQC_STATUS_ERROR_UNKNOWN; }

vqc_status_t StaticCodeObject::StatRegisterGlobalVar(const void*, const char*, FatBinaryInfo**) { return VQC_STATUS_ERROR_UNKNOWN; }

vqc_status_t StaticCodeObject::StatRegisterManagedVar(const char*, void*, size_t, void*) { return VQC_STATUS_ERROR_UNKNOWN; }

vqc_status_t StaticCodeObject::GetFatbinaryInfo(FatBinaryInfo*&, const void*, const void*, int) { return VQC_STATUS_ERROR_UNKNOWN; }

vqc_status_t StaticCodeObject::StatGetFunc(VQfunc_st**, const void*, int) { return VQC_STATUS_ERROR_UNKNOWN; }

vqc_status_t StaticCodeObject::StatGetSymbol(void**, VQfunc_st*) { return VQC_STATUS_ERROR_UNKNOWN; }

vqc_status_t StaticCodeObject::StatGetKernel(Kernel**, const void*, int, bool) { return VQC_STATUS_ERROR_UNKNOWN; }

vqc_status_t StaticCodeObject::StatGetGlobalVar(void**, size_t*, const void*, int) { return VQC_STATUS_ERROR_UNKNOWN; }

vqc_status_t StaticCodeObject::StatGetImageInfo(ImageInfo**, const void*, const void*, int) { return VQC_STATUS_ERROR_UNKNOWN; }

vqc_status_t StaticCodeObject::StatGetAllImageInfo(int, std::vector<ImageInfo*>&) { return VQC_STATUS_ERROR_UNKNOWN; }

vqc_status_t StaticCodeObject::StatGetAllHostFunctions(int, std::vector<const void*>&) { return VQC_STATUS_ERROR_UNKNOWN; }

vqc_status_t StaticCodeObject::StatGetKernelName(const char**, const void*) { return VQC_STATUS_ERROR_UNKNOWN; }

vqc_status_t StaticCodeObject::StatGetDataSegmentInfo(size_t&, size_t&, const void*, int) { return VQC_STATUS_ERROR_UNKNOWN; }

vqc_status_t StaticCodeObject::StatGetDeviceMallocHeapInfo(size_t&, const void*, int) { return VQC_STATUS_ERROR_UNKNOWN; }

vqc_status_t StaticCodeObject::StatGetManagedVarsInfo(std::unordered_map<const void*, std::pair<void*, size_t>>&) { return VQC_STATUS_ERROR_UNKNOWN; }

vqc_status_t StaticCodeObject::StatGetDynamicParallelismKernelInfo(std::unordered_map<std::string, dynamicParallelismKernelinfo>&, int, ivqImage_t*) { return VQC_STATUS_ERROR_UNKNOWN; }

vqc_status_t StaticCodeObject::StatGetRecompileKernelByHostImage(Kernel**, ivqImage_t*, const void*, bool) { return VQC_STATUS_ERROR_UNKNOWN; }

vqc_status_t StaticCodeObject::StatGetGlobalByHostImage(void**, size_t*, const char*, int, ivqImage_t*) { return VQC_STATUS_ERROR_UNKNOWN; }

}  // namespace vqc
