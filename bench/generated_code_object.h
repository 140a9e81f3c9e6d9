// Generated device code objects of any size, for the benchmarks, the
// readelf comparison and the fuzz seeds. Built with the test fixture
// builder (tests/support/code_object_builder.h).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "support/code_object_builder.h"

namespace vqbench {

// A linked code object with `kernels` kernels "gen:kernel_<i>" (descriptor,
// 16 bytes of code, three arguments and the usual fields in one metadata
// record with version 2.1) and one 8-byte variable "var_<i>" per kernel,
// plus what a real object tends to carry around them: the dynamic-
// parallelism variant of kernel_0 with its runtime handle, a managed
// variable, the heap variable, ".data" and ".bss" in one segment and a
// relocation section against ".data".
inline vqtest::CodeObjectSpec generatedSpec(size_t kernels) {
    vqtest::CodeObjectSpec spec;
    vqtest::Metadata md;
    md.version = std::vector<uint64_t>{2, 1};
    for (size_t i = 0; i < kernels; ++i) {
        const std::string name = "kernel_" + std::to_string(i);
        spec.addKernel("gen:" + name);
        spec.addData("var_" + std::to_string(i), ".data", 8);
        vqtest::KernelMeta k;
        k.name = name;
        vqtest::ArgMeta out(std::string("out"), std::string("float*"), 8, 0, std::string("global_buffer"));
        out.address_space = "global";
        out.access = "read_write";
        vqtest::ArgMeta n(std::string("n"), std::string("int"), 4, 8, std::string("by_value"));
        vqtest::ArgMeta hidden(std::nullopt, std::nullopt, 8, 16, std::string("hidden_global_offset_x"));
        k.args = {out, n, hidden};
        k.kernarg_size = 24;
        k.kernarg_align = 8;
        k.streg_count = 16;
        k.mtreg_count = 32;
        k.share_memory_size = 256;
        k.max_block_size = 1024;
        k.dcompcapab = 64;
        k.reqd_workgroup_size = std::vector<uint64_t>{64, 1, 1};
        md.kernels.push_back(k);
    }
    if (kernels != 0) {
        spec.addDynamicParallelismKernel("gen:kernel_0");
        spec.addRuntimeHandle("kernel_0");
        spec.addRela(".data", {vqtest::Rela(0, "var_0", 1, 8)});
    }
    spec.addManaged("managed_var", 64);
    spec.addDeviceMemoryInfo(4096);
    spec.addMetadata(md);
    return spec;
}

inline vqtest::Bytes generatedCodeObject(size_t kernels) { return vqtest::buildCodeObject(generatedSpec(kernels)); }

}  // namespace vqbench
