// Reads one device code object file with the library's reader and prints
// what the runtime learns from it: kernels with their arguments, variables,
// data sections and relocations.
//
// usage: vqc_read_code_object FILE
//
// With TOVU_DEVICE_IMAGE_CHECK=0 (the default) the image's LLVM version is
// compared with the installed toolchain's, as the runtime does; set it to 1
// to read images of any toolchain.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "utils/log.h"
#include "utils/tool.h"
#include "vqanalyzer.h"
#include "vqc_fatbinary_dev_info.h"

// Exits with 2 on a wrong argument count, 1 when the file can't be read or isn't a usable code
// object, and 0 otherwise; kernels, variables, data segment and relocations are printed in that
// order.
int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    // A flag of 0 means the version check is on; if the toolchain's LLVM version can't be found,
    // the flag is set to 1 so the file is still read, with the two error lines as the only trace.
    if (TOVU_DEVICE_IMAGE_CHECK == 0 && !getTovuSdkLlvmVersion()) {
        VQC_LOG_ERR("call getTovuSdkLlvmVersion failed!\n");
        VQC_LOG_ERR("device image(llvm version) check function will be disabled.\n");
        TOVU_DEVICE_IMAGE_CHECK = 1;
    }
    char* data = nullptr;
    size_t size = 0;
    if (!LoadDataFromFile(&data, &size, argv[1])) {
        fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
        return 1;
    }
    int status = 0;
    {
        vqc::FatBinaryDeviceInfo dev(data, size, "file", false);
        // Build has to succeed before any of the getters below is called.
        if (!dev.Build()) {
            fprintf(stderr, "%s: %s is not a usable device code object\n", argv[0], argv[1]);
            status = 1;
        } else {
            std::vector<std::string> names;
            dev.GetAllKernelNames(names);
            // Sorting makes the listing follow name order rather than the order the reader
            // returns.
            std::sort(names.begin(), names.end());
            printf("Kernels: %zu\n", names.size());
            for (const std::string& name : names) {
                vqc::Kernel* k = nullptr;
                // A name that GetKernel refuses is skipped without a line, so fewer kernels may be
                // listed than the count says.
                if (!dev.GetKernel(&k, name, false)) continue;
                printf("  %s offset 0x%zx kernarg %u/%u explicit %u (%u bytes) version %u\n", name.c_str(), k->offset,
                       k->kernarg_segment_size, k->kernarg_segment_alignment, k->explicit_kernelarg_count,
                       k->explicit_kernelarg_size, k->version);
                for (const vqc::KernelParameterDescriptor* a : k->kernelSignature) {
                    printf("    %s %s offset %llu size %llu kind %u\n", a->type_name.c_str(), a->name.c_str(),
                           static_cast<unsigned long long>(a->offset), static_cast<unsigned long long>(a->size),
                           static_cast<unsigned>(a->param_type));
                }
            }

            dev.GetAllVariableNames(names);
            std::sort(names.begin(), names.end());
            printf("Variables: %zu\n", names.size());
            for (std::string& name : names) {
                void* address = nullptr;
                size_t bytes = 0;
                // A variable whose lookup fails is left out of the listing.
                if (dev.GetDeviceVar(&address, &bytes, name)) printf("  %s at %p, %zu bytes\n", name.c_str(), address, bytes);
            }

            // Both start at zero, so the line prints zeros if GetDataSegmentInfo sets neither; its
            // result isn't checked.
            size_t offset = 0, length = 0;
            dev.GetDataSegmentInfo(offset, length);
            dev.GetDataSegmentAllSectionName(names);
            printf("Data segment: 0x%zx, %zu bytes:", offset, length);
            for (const std::string& name : names) printf(" %s", name.c_str());
            printf("\n");

            // Starting at zero means no relocation section is listed if the count is never set.
            size_t sections = 0;
            dev.GetRelocationSectionCount(sections);
            for (size_t s = 0; s < sections; ++s) {
                size_t count = 0;
                dev.GetRelocationEntryCount(count, s);
                printf("Relocation section %zu: %zu entries\n", s, count);
                for (size_t e = 0; e < count; ++e) {
                    vqc::RelocationEntry entry;
                    if (dev.GetRelocationEntryValue(entry, e, s)) {
                        // The addend is cast to ssize_t so that %zd prints it signed.
                        printf("  0x%zx type %zu symbol 0x%zx addend %zd\n", entry.offset, entry.type,
                               entry.symbolValue, static_cast<ssize_t>(entry.addend));
                    }
                }
            }
        }
    }
    // Freed only here, after dev's scope has closed; status is still 1 if Build failed.
    free(data);
    return status;
}
