// Start-up entry points called by the code that the platform's compiler
// generates into host programs.
#include <endian.h>

#include <cstring>

#include "utils/log.h"
#include "vqc/vqc_api.h"
#include "vqc_co_database.h"
#include "vqc_export_guard.h"

using vqc::CODatabase;

// The launch configuration is handed to CODatabase::ConfigureCall and 0 is returned; guardExport
// gives an integer export 0 as its failure result too, so an exception here is visible only as an
// err line.
extern "C" uint32_t __vqPushCallConfiguration(dim3 gridDim, dim3 blockDim, size_t sharedMem,
                                              vqStream_t stream) noexcept {
    return vqc::guardExport("__vqPushCallConfiguration", [&] {
        CODatabase::ConfigureCall(gridDim, blockDim, sharedMem, stream);
        return uint32_t{0};
    });
}

// Each out-pointer is optional and a null one is skipped. If PopExec throws, no out-pointer is
// written and the export still returns 0.
extern "C" uint32_t __vqPopCallConfiguration(dim3* gridDim, dim3* blockDim, size_t* sharedMem,
                                             vqStream_t* stream) noexcept {
    return vqc::guardExport("__vqPopCallConfiguration", [&] {
        vqc::ivqExec_t exec;
        CODatabase::PopExec(exec);
        if (gridDim) *gridDim = exec.gridDim_;
        if (blockDim) *blockDim = exec.blockDim_;
        if (sharedMem) *sharedMem = exec.sharedMem_;
        if (stream) *stream = exec.hStream_;
        return uint32_t{0};
    });
}

namespace {

// The first eight bytes of an acceptable wrapper, read as one little-endian
// value: magic 0x544F5655, version 1.
constexpr uint64_t kWrapperMagicAndVersion = 0x1544F5655ull;

}  // namespace

// Returns the handle made by StatAddFatBinary, or null when the pointer, the magic and version, or
// the inner binary is refused.
extern "C" vqc::FatBinaryInfo** __vqRegisterFatBinary(const void* data) noexcept {
    return vqc::callRegistry("__vqRegisterFatBinary", [&](CODatabase& db) -> vqc::FatBinaryInfo** {
        if (data == nullptr) {
            VQC_LOG_ERR("Cannot Register fat binary: the wrapper is nullptr\n");
            return nullptr;
        }
        __TovuFatBinaryWrapper wrapper;
        // The wrapper is copied out with memcpy rather than read through a cast, so a wrapper at
        // an unaligned address is read without a misaligned access.
        std::memcpy(&wrapper, data, sizeof(wrapper));
        uint64_t head = 0;
        // The first eight bytes are read again as one value and converted from little-endian, so
        // the test against kWrapperMagicAndVersion holds on any host byte order, whatever the
        // layout of the two wrapper fields.
        std::memcpy(&head, data, sizeof(head));
        if (le64toh(head) != kWrapperMagicAndVersion) {
            // The fields are cast to int only to print them.
            VQC_LOG_ERR("Cannot Register fat binary.FatMagic: %d + version: %d \n", static_cast<int>(wrapper.magic),
                        static_cast<int>(wrapper.version));
            return nullptr;
        }
        // Checked only after the magic matched, since before that the field's bytes mean nothing.
        if (wrapper.binary == nullptr) {
            VQC_LOG_ERR("Cannot Register fat binary: the wrapper's binary is nullptr\n");
            return nullptr;
        }
        return db.StatAddFatBinary(wrapper.binary);
    });
}

// Only the host function, the device name and the module handle are used. Because the export
// returns nothing, the registration result is dropped.
extern "C" void __vqRegisterFunction(vqc::FatBinaryInfo** modules, const void* hostFunction, char* /*deviceFunction*/,
                                     const char* deviceName, unsigned int /*threadLimit*/, uint3* /*tid*/,
                                     uint3* /*bid*/, dim3* /*blockDim*/, dim3* /*gridDim*/, int* /*wSize*/) noexcept {
    vqc::callRegistry("__vqRegisterFunction", [&](CODatabase& db) {
        (void)db.StatRegisterFunction(hostFunction, deviceName, modules);
    });
}

// The address and the device name are registered against the module handle; the size and kind
// flags are ignored and the result is dropped.
extern "C" void __vqRegisterVar(vqc::FatBinaryInfo** modules, void* var, char* /*hostVar*/, char* deviceVar,
                                int /*ext*/, size_t /*size*/, int /*constant*/, int /*global*/) noexcept {
    vqc::callRegistry("__vqRegisterVar",
                      [&](CODatabase& db) { (void)db.StatRegisterGlobalVar(var, deviceVar, modules); });
}

// Removes the fat binary behind the handle from the registry; the result is dropped.
extern "C" void __vqUnregisterFatBinary(vqc::FatBinaryInfo** modules) noexcept {
    vqc::callRegistry("__vqUnregisterFatBinary", [&](CODatabase& db) { (void)db.StatRemoveFatBinary(modules); });
}
