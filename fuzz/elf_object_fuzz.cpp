// Reads arbitrary bytes as a device code object the way its owner does:
// Init, PullElf, LoadSegments, LoadSymbols, once into a private host copy
// and once in place. The input's last byte (still part of the image) picks
// the trap-handler patch: bit 0 clear (as in every seed) patches, bit 0 set
// turns the trap handler off, bit 1 set patches nothing through launch
// mode 5. Seeds include images whose relocations the reader refuses: a
// SHT_REL table next to a SHT_RELA one (rel_section) and a shared object
// linked by ld.lld-14 with -z rel for AArch64 (lld_z_rel), both with the
// ABI-version byte of a version-4 code object.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vqanalyzer.h"
#include "vqc_elf_object.h"

namespace {

void readObject(const void* data, size_t size, bool isRecompiled) {
    vqc::ElfObject obj(isRecompiled);
    if (!obj.Init(data, size) || !obj.PullElf(vqc::OTHER_TYPE)) return;
    if (!obj.LoadSegments()) return;
    obj.LoadSymbols();
    obj.SetBinaryImageInfo(data, size);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Format every message (all levels, the refusals' lines included) but
    // print none.
    vqlog::api::setCaptureHook([](int, const std::string&, const std::string&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;  // size 0 would mean "as large as the headers say"
    const uint8_t choice = data[size - 1];
    TOVU_DEVICE_IMAGE_CHECK = 1;
    TOVU_LAUNCH_MODE = (choice & 2) != 0 ? 5 : 0;
    TOVU_TRAP_HANDLER = (choice & 1) != 0 ? 0 : 1;

    // A private copy: the input is only read.
    TOVU_HOST_MEMORY_POLICY = 0;
    readObject(data, size, false);

    // In place: the reader may write into the bytes, so it gets a writable,
    // page-aligned copy of them.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t mapped = (size + page - 1) / page * page;
    void* copy = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (copy == MAP_FAILED) return 0;
    memcpy(copy, data, size);
    TOVU_HOST_MEMORY_POLICY = -1;
    readObject(copy, size, true);
    munmap(copy, mapped);
    return 0;
}
