#include "vqc_code_object.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "utils/log.h"

namespace vqc {

namespace {

const char* const kPzcPrefix = CodeObject::kPzcTriplePrefix;
const char* const kPzgPrefix = CodeObject::kPzgTriplePrefix;

constexpr size_t kHeaderSize = sizeof(CodeObject::__ClangOffloadBundleHeader);
constexpr size_t kDescSize = sizeof(CodeObject::__ClangOffloadBundleDesc);
// Entries reserved up front at most; a bundle with more grows the vector.
constexpr uint64_t kReserveLimit = 4096;

__attribute__((format(printf, 2, 3))) vqc_status_t refuseBundle(OffloadBundle& bundle, const char* format, ...) {
    bundle = OffloadBundle();
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    VQC_LOG_ERR("offload bundle: %s\n", text);
    return VQC_STATUS_ERROR_INVALID_KERNEL_FILE;
}

}  // namespace

bool CodeObject::IsOffloadBundle(const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    if (p == nullptr || length < kBundleMagicSize) return false;
    for (size_t i = 0; i < kBundleMagicSize; ++i) {
        if (p[i] != kBundleMagic[i]) return false;
    }
    return true;
}

vqc_status_t CodeObject::ReadOffloadBundle(const void* data, size_t length, OffloadBundle& bundle) {
    bundle = OffloadBundle();
    const char* p = static_cast<const char*>(data);
    if (p == nullptr || length < kHeaderSize) {
        return refuseBundle(bundle, "header needs %zu bytes, %zu held", kHeaderSize, p == nullptr ? 0 : length);
    }
    if (!IsOffloadBundle(p, length)) return refuseBundle(bundle, "magic is not %s", kBundleMagic);
    __ClangOffloadBundleHeader header;
    memcpy(&header, p, sizeof(header));
    // Every entry takes at least its 24-byte header.
    const uint64_t room = (length - kHeaderSize) / kDescSize;
    if (header.numBundles > room) {
        return refuseBundle(bundle, "numBundles %llu is more than the %llu entries %zu bytes can hold",
                            static_cast<unsigned long long>(header.numBundles),
                            static_cast<unsigned long long>(room), length);
    }
    bundle.entries.reserve(std::min<uint64_t>(header.numBundles, kReserveLimit));
    uint64_t at = kHeaderSize;
    uint64_t extent = 0;
    for (uint64_t i = 0; i < header.numBundles; ++i) {
        if (at > length || kDescSize > length - at) {
            return refuseBundle(bundle, "entry %llu header at %llu runs past the %zu bytes held",
                                static_cast<unsigned long long>(i), static_cast<unsigned long long>(at), length);
        }
        __ClangOffloadBundleDesc desc;
        memcpy(&desc, p + at, sizeof(desc));
        at += kDescSize;
        if (desc.tripleSize > length - at) {
            return refuseBundle(bundle, "entry %llu tripleSize %llu runs past the %zu bytes held",
                                static_cast<unsigned long long>(i),
                                static_cast<unsigned long long>(desc.tripleSize), length);
        }
        if (desc.offset > length || desc.size > length - desc.offset) {
            return refuseBundle(bundle, "entry %llu offset %llu + size %llu runs past the %zu bytes held",
                                static_cast<unsigned long long>(i), static_cast<unsigned long long>(desc.offset),
                                static_cast<unsigned long long>(desc.size), length);
        }
        bundle.entries.push_back({desc.offset, desc.size, std::string_view(p + at, desc.tripleSize)});
        at += desc.tripleSize;
        extent = std::max(extent, desc.offset + desc.size);
    }
    bundle.tableEnd = at;
    bundle.extent = std::max(extent, at);
    return VQC_STATUS_SUCCESS;
}

bool CodeObject::TripleTargetId(std::string_view triple, std::string_view& targetId) {
    if (triple.size() < kTriplePrefixSize + 1) return false;
    std::string_view prefix = triple.substr(0, kTriplePrefixSize);
    if (prefix != kPzcTriplePrefix && prefix != kPzgTriplePrefix) return false;
    targetId = triple.substr(kTriplePrefixSize + 1);
    return true;
}

bool CodeObject::IsCompatibleCodeObject(const std::string& targetId, const std::string& deviceName,
                                        const std::string& suffix) {
    std::string id = targetId;
    std::string device = deviceName;
    if (!suffix.empty()) {
        const std::string marker = "-" + suffix;
        const bool inDevice = device.find(marker) != std::string::npos;
        const bool inId = id.find(marker) != std::string::npos;
        if (inDevice != inId) return false;
        id = id.substr(0, id.find('-'));
        device = device.substr(0, device.find('-'));
    }
    auto row = isaCompatibleList.find(device);
    if (row != isaCompatibleList.end() && std::find(row->second.begin(), row->second.end(), id) != row->second.end()) {
        return true;
    }
    return id == device;
}

CodeObject::~CodeObject() = default;

vqc_status_t CodeObject::ImpliedBundleLength(const void*, size_t&) { return VQC_STATUS_ERROR_UNKNOWN; }
vqc_status_t CodeObject::ExtractCodeObjectFromFatBinary(const void*, const std::vector<std::string>&,
                                                        std::vector<CodeObjectBytes>&, std::vector<CodeObjectBytes>&,
                                                        std::unique_ptr<char[]>&) {
    return VQC_STATUS_ERROR_UNKNOWN;
}
vqc_status_t CodeObject::ExtractCodeObjectFromFatBinary(const void*, size_t, const std::vector<std::string>&,
                                                        std::vector<CodeObjectBytes>&, std::vector<CodeObjectBytes>&,
                                                        std::unique_ptr<char[]>&, size_t*) {
    return VQC_STATUS_ERROR_UNKNOWN;
}
vqc_status_t CodeObject::ExtractCodeObjectFromMemory(const void*, const std::vector<std::string>&,
                                                     std::vector<CodeObjectBytes>&, std::vector<CodeObjectBytes>&,
                                                     std::string&, std::unique_ptr<char[]>&) {
    return VQC_STATUS_ERROR_UNKNOWN;
}
vqc_status_t CodeObject::ExtractCodeObjectFromMemory(const void*, size_t, const std::vector<std::string>&,
                                                     std::vector<CodeObjectBytes>&, std::vector<CodeObjectBytes>&,
                                                     std::string&, std::unique_ptr<char[]>&, size_t*) {
    return VQC_STATUS_ERROR_UNKNOWN;
}
vqc_status_t CodeObject::AddDevice(int deviceId, std::string& arch) {
    deviceList_[deviceId] = arch;
    return VQC_STATUS_SUCCESS;
}
vqc_status_t CodeObject::GetDeviceName(std::string&, int) { return VQC_STATUS_ERROR_UNKNOWN; }
vqc_status_t CodeObject::GetTotalImageSize(int, size_t&) { return VQC_STATUS_ERROR_UNKNOWN; }
vqc_status_t CodeObject::GetRelocationSectionCount(size_t&, ivqImage_t*) { return VQC_STATUS_ERROR_UNKNOWN; }
vqc_status_t CodeObject::GetRelocationEntryCount(size_t&, size_t, ivqImage_t*) { return VQC_STATUS_ERROR_UNKNOWN; }
vqc_status_t CodeObject::GetRelocationEntryValue(RelocationEntry&, size_t, size_t, ivqImage_t*) {
    return VQC_STATUS_ERROR_UNKNOWN;
}
vqc_status_t CodeObject::GetGlobalByHostImage(void**, size_t*, const char*, int, ivqImage_t*) {
    return VQC_STATUS_ERROR_UNKNOWN;
}
vqc_status_t CodeObject::GetRecompileKernelByHostImage(Kernel**, const std::string&, ivqImage_t*, bool) {
    return VQC_STATUS_ERROR_UNKNOWN;
}
vqc_status_t CodeObject::RegisterToFatbinaryDevInfoMap(FatBinaryInfo*, bool) { return VQC_STATUS_ERROR_UNKNOWN; }
vqc_status_t CodeObject::UnRegisterFromFatbinaryDevInfoMap(FatBinaryInfo*) { return VQC_STATUS_ERROR_UNKNOWN; }

// Defined in this order on purpose: within one translation unit static
// members are initialised in order of definition.
const CodeObject::NameTripleTable CodeObject::nameTripleList = {
    {"vorta1000", {kPzcPrefix, "pzc"}},
    {"vorta1002", {kPzcPrefix, "pzc"}},
    {"vorta1004", {kPzcPrefix, "pzc"}},
    {"vorta1006", {kPzcPrefix, "pzc"}},
    {"vorta1010", {kPzcPrefix, "pzc"}},
    {"vorta1020", {kPzcPrefix, "pzc"}},
    {"vorta1080", {kPzcPrefix, "pzc"}},
    {"vorta1088", {kPzcPrefix, "pzc"}},
    {"vorta1089", {kPzcPrefix, "pzc"}},
    {"vorta1100", {kPzcPrefix, "pzc"}},
    {"vorta1500", {kPzcPrefix, "pzc"}},
    {"vorta1501", {kPzcPrefix, "pzc"}},
    {"vorta1502", {kPzcPrefix, "pzc"}},
    {"vorta1503", {kPzcPrefix, "pzc"}},
    {"vorta1504", {kPzcPrefix, "pzc"}},
    {"vorta1505", {kPzcPrefix, "pzc"}},
    {"vorta1520", {kPzcPrefix, "pzc"}},
    {"vorta1521", {kPzcPrefix, "pzc"}},
    {"vorta1522", {kPzcPrefix, "pzc"}},
    {"vorta1523", {kPzcPrefix, "pzc"}},
    {"vorta1580", {kPzcPrefix, "pzc"}},
    {"vorta1600", {kPzcPrefix, "pzc"}},
    {"vorta1700", {kPzcPrefix, "pzc"}},
    {"vorta2000", {kPzgPrefix, "pzg"}},
    {"vorta2500", {kPzcPrefix, "pzc"}},
};

const CodeObject::IsaCompatibleTable CodeObject::isaCompatibleList = {
    {"vorta1002", {"vorta1000"}},
    {"vorta1004", {"vorta1000"}},
    {"vorta1010", {"vorta1000"}},
    {"vorta1020", {"vorta1000"}},
    {"vorta1006", {"vorta1000"}},
    {"vorta1080", {"vorta1000"}},
    {"vorta1088", {"vorta1000"}},
    {"vorta1089", {"vorta1000", "vorta1088"}},
    {"vorta1501", {"vorta1500"}},
    {"vorta1502", {"vorta1500"}},
    {"vorta1503", {"vorta1501", "vorta1500", "vorta1502"}},
    {"vorta1504", {"vorta1500"}},
    {"vorta1505", {"vorta1501", "vorta1500", "vorta1504"}},
    {"vorta1520", {"vorta1500"}},
    {"vorta1521", {"vorta1501", "vorta1500", "vorta1520"}},
    {"vorta1522", {"vorta1500"}},
    {"vorta1523", {"vorta1501", "vorta1500", "vorta1522"}},
    {"vorta1580", {"vorta1500"}},
    {"vorta1600", {"vorta1500"}},
    {"vorta1700", {"vorta1500"}},
};

}  // namespace vqc
