// A program that uses libvqcompiler as a host program does: only the
// installed headers of include/vqc and only libvqcompiler.so. It prints the
// path the library was loaded from and exits 0 when every check held.
#include <link.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <vqc/vqc_api.h>

namespace {

int failures = 0;

void check(bool ok, const char* what) {
    if (!ok) {
        std::printf("failed: %s\n", what);
        ++failures;
    }
}

int findLibrary(struct dl_phdr_info* info, size_t, void* path) {
    if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "/libvqcompiler.so") != nullptr) {
        *static_cast<std::string*>(path) = info->dlpi_name;
        return 1;
    }
    return 0;
}

bool same(const dim3& a, const dim3& b) { return std::memcmp(&a, &b, sizeof(dim3)) == 0; }

// What a kernel launch stub does: push a configuration, pop it back.
// Configurations come back newest first.
void launchConfigurations() {
    const dim3 grid1{2, 3, 4}, block1{32, 1, 1}, grid2{5, 6, 7}, block2{64, 2, 1};
    vqStream_t stream1 = reinterpret_cast<vqStream_t>(0x1000), stream2 = reinterpret_cast<vqStream_t>(0x2000);
    check(__vqPushCallConfiguration(grid1, block1, 128, stream1) == 0, "first push");
    check(__vqPushCallConfiguration(grid2, block2, 256, stream2) == 0, "second push");
    dim3 grid, block;
    size_t shared = 0;
    vqStream_t stream = nullptr;
    check(__vqPopCallConfiguration(&grid, &block, &shared, &stream) == 0, "first pop");
    check(same(grid, grid2) && same(block, block2) && shared == 256 && stream == stream2, "newest first");
    check(__vqPopCallConfiguration(&grid, &block, &shared, &stream) == 0, "second pop");
    check(same(grid, grid1) && same(block, block1) && shared == 128 && stream == stream1, "then the older");
}

// What the host runtime does at set-up, and a library kernel round trip.
void runtimeSetUp() {
    std::string arch = "vorta1000";
    check(vqcAddDevice(0, arch) == VQC_STATUS_SUCCESS, "vqcAddDevice");
    check(vqcAddDevice(0, arch) == VQC_STATUS_ERROR_DUPLICATE_DEVICE, "vqcAddDevice twice");
    check(vqcInit() == VQC_STATUS_SUCCESS, "vqcInit");
    check(vqcSetCurrentDevice(0) == VQC_STATUS_SUCCESS, "vqcSetCurrentDevice");
    vqKernel_t kernel = reinterpret_cast<vqKernel_t>(0x100);
    vqLibrary_t lib = reinterpret_cast<vqLibrary_t>(0x200), got = nullptr;
    check(vqcRegisterLibraryKernel(kernel, lib) == VQC_STATUS_SUCCESS, "vqcRegisterLibraryKernel");
    check(vqcGetKernelLibrary(kernel, &got) == VQC_STATUS_SUCCESS && got == lib, "vqcGetKernelLibrary");
}

}  // namespace

int main() {
    std::string library;
    launchConfigurations();
    runtimeSetUp();
    dl_iterate_phdr(findLibrary, &library);
    check(!library.empty(), "libvqcompiler.so is loaded");
    std::printf("library %s\n", library.c_str());
    return failures == 0 ? 0 : 1;
}
