// Builds a per-architecture code object from arbitrary bytes and, when the
// reader accepts them, asks every question a code object asks of it:
// kernels with their arguments, variables, managed variables, runtime
// handles, the heap variable, the data segment, section symbols, symbol
// names and offsets, and relocations.
//
// The seeds in fuzz/corpus/fatbinary_dev_info_fuzz/ are code objects made
// by bench/vqc_make_code_object (see that program for how to remake them).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "vqanalyzer.h"
#include "vqc_fatbinary_dev_info.h"

namespace {

volatile uint64_t g_sink;

void touchKernel(const vqc::Kernel* k) {
    if (k == nullptr) return;
    uint64_t sum = k->offset + k->explicit_kernelarg_size + k->kernarg_segment_size + k->version +
                   k->reqd_workgroup_size[2] + k->workgroup_size_hint[2] + k->kernelName.size() +
                   k->vec_type_hint.size();
    for (const vqc::KernelParameterDescriptor* arg : k->kernelSignature) {
        sum += arg->offset + arg->size + arg->param_type + arg->name.size() + arg->type_name.size();
    }
    g_sink = sum;
}

void query(vqc::FatBinaryDeviceInfo& dev) {
    std::vector<std::string> names;
    dev.GetAllKernelNames(names);
    for (const std::string& name : names) {
        vqc::Kernel* k = nullptr;
        if (dev.GetKernel(&k, name, false)) touchKernel(k);
        if (dev.GetKernel(&k, name, true)) touchKernel(k);
    }

    dev.GetAllGlobalVariableNames(names);
    dev.GetAllVariableNames(names);
    for (std::string& name : names) {
        void* address = nullptr;
        size_t size = 0;
        dev.GetDeviceVar(&address, &size, name);
        size_t offset = 0;
        if (dev.GetSymbolOffsetBySymbolName(offset, name)) {
            std::string back;
            dev.GetSymbolNameBySymbolOffset(back, offset);
        }
    }

    std::unordered_map<std::string, std::pair<size_t, size_t>> managed;
    dev.GetManagedVarInfoList(managed);
    std::unordered_map<std::string, vqc::dynamicParallelismKernelinfo> handles;
    dev.GetRuntimeHandle(handles);
    size_t heap = 0;
    dev.GetDeviceMallocHeapInfo(heap);

    size_t offset = 0, size = 0;
    dev.GetDataSegmentInfo(offset, size);
    std::string name;
    dev.GetSymbolNameBySymbolOffset(name, offset);
    std::vector<std::string> sections;
    dev.GetDataSegmentAllSectionName(sections);
    for (const char* fixed : {".data", ".bss", ".rodata", ".text"}) sections.push_back(fixed);
    for (const std::string& section : sections) {
        size_t address = 0, fileOffset = 0, length = 0, index = 0;
        dev.GetSectionInfo(section, address, fileOffset, length, index);
        std::vector<std::string> symbols;
        dev.GetSectionSymbolNames(symbols, section.c_str());
    }

    size_t relocationSections = 0;
    dev.GetRelocationSectionCount(relocationSections);
    // One past the end as well, for the range checks.
    for (size_t s = 0; s <= relocationSections && s < 8; ++s) {
        size_t entries = 0;
        if (!dev.GetRelocationEntryCount(entries, s)) continue;
        for (size_t e = 0; e <= entries && e < 64; ++e) {
            vqc::RelocationEntry entry;
            if (dev.GetRelocationEntryValue(entry, e, s)) g_sink = entry.symbolValue + entry.addend;
        }
    }

    vqc::ImageInfo* info = nullptr;
    dev.GetImageInfo(&info);
    dev.CleanManagedVarInfo();
    dev.GetManagedVarInfoList(managed);
    dev.GetAllVariableNames(names);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every message is formatted (so that its arguments are exercised too)
    // and dropped.
    vqlog::api::setCaptureHook([](int, const std::string&, const std::string&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // No installed toolchain to compare the image's LLVM version with; the
    // reader may also switch the check off itself, so set it every time.
    TOVU_DEVICE_IMAGE_CHECK = 1;
    TOVU_HOST_MEMORY_POLICY = 0;

    // An exactly sized copy: reads past the input are caught.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size == 0 ? 1 : size]);
    if (size != 0) memcpy(bytes.get(), data, size);
    vqc::FatBinaryDeviceInfo dev(bytes.get(), size, "fuzz", (size & 1) != 0);
    query(dev);  // not built yet: every query refuses
    if (dev.Build()) {
        dev.Build();
        query(dev);
    }
    return 0;
}
