// Digests arbitrary bytes as a registered fat binary and looks up what it
// yields. Byte 0 picks the devices (bits 0-1), the host-memory policy (bit
// 2: -1 instead of 0) and whether the rest is first wrapped into a
// compressed "CCOB" artifact (bit 3); a copy of the rest, of exactly its
// length, goes through the sized bundle reader and ExtractFatBinary (with
// the device-image check off), then every code object is asked for its
// kernels, images, variables, relocations and handles.
//
// The seeds in fuzz/corpus/fatbinary_info_fuzz/ come from
// fuzz/fatbinary_info_corpus.cpp (see there how to remake them).
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "vqanalyzer.h"
#include "vqc_fatbinary_dev_info.h"
#include "vqc_fatbinary_info.h"
#include "vqc_static_code_object.h"

namespace {

const std::vector<std::vector<std::pair<int, std::string>>> kDeviceSets = {
    {{0, "vorta1000"}},
    {{0, "vorta1002"}, {1, "vorta1503"}, {2, "vorta1000"}, {3, "vorta1000"}},
    {{0, "vorta1500"}, {1, "vorta2000"}},
    {},
};

void putLittleEndian(std::string& out, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::string wrapCompressed(const uint8_t* data, size_t size) {
    std::string payload(ZSTD_compressBound(size), '\0');
    size_t n = ZSTD_compress(&payload[0], payload.size(), data, size, 1);
    if (ZSTD_isError(n)) return std::string();
    payload.resize(n);
    std::string out = "CCOB";
    putLittleEndian(out, 3, 2);
    putLittleEndian(out, 1, 2);
    putLittleEndian(out, 32 + payload.size(), 8);
    putLittleEndian(out, size, 8);
    putLittleEndian(out, 0, 8);
    return out + payload;
}

char g_var;
char g_managedName[] = "mv";

void lookUp(vqc::StaticCodeObject& co, vqc::FatBinaryInfo** slot) {
    vqc::FatBinaryInfo* info = *slot;
    if (info == nullptr) return;
    std::vector<std::string> kernels;
    for (const auto& entry : info->fatbin_dev_info_list_) entry.second->GetAllKernelNames(kernels);
    // Stubs named after the kernels found (and one that names nothing).
    kernels.push_back("absent");
    std::vector<char> stubs(kernels.size());
    for (size_t i = 0; i < kernels.size(); ++i) co.StatRegisterFunction(&stubs[i], kernels[i].c_str(), slot);
    co.StatRegisterGlobalVar(&g_var, "counter", slot);
    uint64_t value = 0x1122334455667788ull;
    co.StatRegisterManagedVar(g_managedName, &value, sizeof(value), slot);

    for (const auto& device : co.deviceList_) {
        const int id = device.first;
        for (char& stub : stubs) {
            vqFunction_t function = nullptr;
            if (co.StatGetFunc(&function, &stub, id) == VQC_STATUS_SUCCESS) {
                void* back = nullptr;
                co.StatGetSymbol(&back, function);
            }
            vqc::Kernel* kernel = nullptr;
            co.StatGetKernel(&kernel, &stub, id, true);
            size_t offset = 0, size = 0, heap = 0;
            co.StatGetDataSegmentInfo(offset, size, &stub, id);
            co.StatGetDeviceMallocHeapInfo(heap, &stub, id);
        }
        void* address = nullptr;
        size_t size = 0;
        co.StatGetGlobalVar(&address, &size, &g_var, id);
        std::vector<vqc::ImageInfo*> images;
        co.StatGetAllImageInfo(id, images);
        for (vqc::ImageInfo* image : images) {
            ivqImage_t* handle = image->asVqImageInfo();
            size_t sections = 0;
            if (co.GetRelocationSectionCount(sections, handle) == VQC_STATUS_SUCCESS) {
                for (size_t s = 0; s < sections && s < 8; ++s) {
                    size_t entries = 0;
                    if (co.GetRelocationEntryCount(entries, s, handle) != VQC_STATUS_SUCCESS) continue;
                    for (size_t e = 0; e < entries && e < 16; ++e) {
                        vqc::RelocationEntry entry;
                        co.GetRelocationEntryValue(entry, e, s, handle);
                    }
                }
            }
            std::unordered_map<std::string, vqc::dynamicParallelismKernelinfo> dp;
            co.StatGetDynamicParallelismKernelInfo(dp, id, handle);
            co.StatGetGlobalByHostImage(&address, &size, "counter", id, handle);
        }
        size_t total = 0;
        co.GetTotalImageSize(id, total);
        const void* bitcode = nullptr;
        info->GetBC(id, bitcode, size);
    }
    co.StatRemoveFatBinary(slot);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every message is formatted (so that its arguments are exercised too)
    // and dropped: most inputs are refused with an error line or several.
    vqlog::api::setCaptureHook([](int, const std::string&, const std::string&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    TOVU_DEVICE_IMAGE_CHECK = 1;
    TOVU_TRAP_HANDLER = 0;
    TOVU_HOST_MEMORY_POLICY = (mode & 4) != 0 ? -1 : 0;

    std::string bytes = (mode & 8) != 0 ? wrapCompressed(data + 1, size - 1)
                                        : std::string(reinterpret_cast<const char*>(data + 1), size - 1);
    if (bytes.empty()) return 0;
    // Exactly the bytes, nothing after them for a reader to stray into.
    std::unique_ptr<char[]> held(new char[bytes.size()]);
    memcpy(held.get(), bytes.data(), bytes.size());

    vqc::StaticCodeObject co;
    for (auto device : kDeviceSets[mode & 3]) co.AddDevice(device.first, device.second);
    vqc::FatBinaryInfo** slot = co.StatAddFatBinary(held.get(), true, false, bytes.size());
    lookUp(co, slot);
    return 0;
}
