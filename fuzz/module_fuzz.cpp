// Loads arbitrary bytes as a run-time module through the length-aware load
// from memory (the form a file load takes), with two devices and the image
// check off. A module that loads answers every look-up on both devices,
// sometimes after its staged image was released, and is unloaded.
//
// Input: byte 0 chooses the host-memory policy (bit 0: -1, else 0) and
// whether the staged image is released first (bit 1); the rest is the
// module. No toolchain is configured, so bitcode and device objects fail
// without starting anything.
//
// Seeds in fuzz/corpus/module_fuzz/ (a policy byte, then the module): the
// compiler-driver stand-in's fat binary for vorta1000 and vorta1500, the same
// compressed, re-packed with its entries' bytes in reverse order, and its
// device executable.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "vqanalyzer.h"
#include "vqc_build_program.h"
#include "vqc_co_database.h"

namespace {

volatile uint64_t g_sink;

vqc::CODatabase& registry() {
    static vqc::BuildProgram* build = new vqc::BuildProgram();
    static vqc::CODatabase* db = [] {
        unsetenv("TOVU_PATH");
        unsetenv("TOVU_CLANG_PATH");
        TOVU_DEVICE_IMAGE_CHECK = 1;
        vqlog::api::setLogLevel(vqlog::off);
        auto* made = new vqc::CODatabase(*build);
        std::string a = "vorta1000", b = "vorta1500";
        made->AddDevice(0, a);
        made->AddDevice(1, b);
        made->Init();
        return made;
    }();
    return *db;
}

void lookUps(vqc::CODatabase& db, VQmod_st* m) {
    for (int device : {0, 1}) {
        db.SetCurrentDevice(device);
        std::vector<std::string> names;
        if (db.ModuleGetAllKernelNames(names, m, device) == VQC_STATUS_SUCCESS) {
            for (const std::string& name : names) {
                VQfunc_st* f = nullptr;
                if (db.ModuleGetFunction(&f, m, name.c_str(), device) == VQC_STATUS_SUCCESS) {
                    VQmod_st* owner = nullptr;
                    db.ModuleGetModule(&owner, f);
                    g_sink = vqc::DeviceFunction::fromHandle(f)->kernel->kernarg_segment_size;
                }
            }
        }
        names.clear();
        if (db.ModuleGetAllVariableNames(names, m, device) == VQC_STATUS_SUCCESS) {
            for (const std::string& name : names) {
                void* address = nullptr;
                size_t size = 0;
                db.ModuleDynGlobalVar(&address, &size, m, name.c_str());
            }
        }
        vqc::ImageInfo* info = nullptr;
        if (db.ModuleGetImageInfo(&info, m, device) == VQC_STATUS_SUCCESS && info != nullptr) {
            vqImageInfo_t image = info->asVqImageInfo();
            size_t sections = 0;
            if (db.ModuleGetRelocationSectionCount(sections, m, image) == VQC_STATUS_SUCCESS) {
                for (size_t s = 0; s < sections && s < 8; ++s) {
                    size_t entries = 0;
                    if (db.ModuleGetRelocationEntryCount(entries, s, m, image) != VQC_STATUS_SUCCESS) continue;
                    for (size_t e = 0; e < entries && e < 16; ++e) {
                        vqc::RelocationEntry entry;
                        db.ModuleGetRelocationEntryValue(entry, e, s, m, image);
                    }
                }
            }
            vqc::Kernel* kernel = nullptr;
            db.ModuleGetRecompileKernelByHostImage(&kernel, image, "vscale", m);
            void* address = nullptr;
            size_t size = 0;
            db.ModuleDynGlobalVarByHostImage(&address, &size, m, "counter", image);
        }
        size_t offset = 0, size = 0, heap = 0;
        db.ModuleGetDataSegmentInfo(offset, size, m, device);
        db.ModuleGetDeviceMallocHeapInfo(heap, m, device);
        std::unordered_map<std::string, std::pair<size_t, size_t>> managed;
        db.ModuleGetManagedVarInfoList(m, managed);
    }
    size_t total = 0;
    db.ModuleGetTotalImageSize(0, total);
    db.ModuleCleanManagedVarInfo(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    vqc::CODatabase& db = registry();
    TOVU_HOST_MEMORY_POLICY = (data[0] & 1) != 0 ? -1 : 0;
    // The module bytes in an allocation of their own: a read past them is a
    // read past the allocation.
    std::vector<uint8_t> bytes(data + 1, data + size);
    VQmod_st* m = nullptr;
    if (db.ModuleLoadDataWithLength(&m, bytes.data(), bytes.size()) != VQC_STATUS_SUCCESS) {
        if (m != nullptr) abort();  // a failed load leaves the handle null
        return 0;
    }
    if ((data[0] & 2) != 0) db.ModuleUnloadImage(m);
    lookUps(db, m);
    if (db.ModuleUnload(m) != VQC_STATUS_SUCCESS) abort();
    return 0;
}
