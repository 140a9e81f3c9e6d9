// Kernel records: what the runtime learns about each kernel of a device code
// object (from its descriptor and its metadata note).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vqc {

enum param_type_t : uint32_t {
    UNKNOWN = 0,
    BY_VALUE = 1,
    GLOBAL_BUFFER = 2,
    DYNAMIC_SHARED_POINTER = 3,
    IMAGE = 4,
    SAMPLER = 5,
    HIDDEN_NONE = 6,
    HIDDEN_GLOBAL_OFFSET_X = 7,
    HIDDEN_GLOBAL_OFFSET_Y = 8,
    HIDDEN_GLOBAL_OFFSET_Z = 9,
    HIDDEN_HOSTCALL_BUFFER = 10,
    HIDDEN_SCHEDULER_PARAMETER = 11,
    HIDDEN_MQL_WRAP = 12,
    HIDDEN_MULTIGRID_SYNC_ARG = 13,
    HIDDEN_NANOSLEEP = 14,
    HIDDEN_GRIDSYNC = 15,
    HIDDEN_UNIFORM_LOOP_ADDR = 16,
    HIDDEN_KERNEL_INFO = 17,
    HIDDEN_DEVICE_RUNTIME_INFO_ADDR = 18,
    HIDDEN_DEBUG_BUFFER_SIZE = 19,
    HIDDEN_PDL_DEPEND_SIGNAL = 20,
    HIDDEN_PDL_COMPLETE_SIGNAL = 21,
    HIDDEN_PRINTF_BUFFER = 22,
};

enum arrtribute_t : uint32_t {
    IS_NONE = 0,
    IS_CONSTANT = 1,
    IS_GENERIC = 2,
    IS_PRIVATE = 3,
    IS_SHARED = 4,
    IS_RESTRICT = 5,
    IS_VOLATILE = 6,
};

enum address_space_t : uint32_t {
    GLOBAL = 0,
    LOCAL = 1,
    CONSTANT = 2,
    PRIVATE = 3,
};

enum access_t : uint32_t {
    NONE = 0,
    READ_ONLY = 1,
    WRITE_ONLY = 2,
    READ_WRITE = 3,
};

enum DEVICE_FL0 : uint32_t {
    DEVICE_FL0_FULL = 240,
    DEVICE_FL0_1_8 = 248,
    DEVICE_FL0_NA = 255,
};

enum COMPUTE_CAPABILITY : uint32_t {
    ONE_EIGHT = 8,
    FULL = 64,
};

// One kernel argument.
struct KernelParameterDescriptor {
    std::string name;
    std::string type_name;
    std::string atomic_flag;
    uint64_t size = 0;
    uint64_t offset = 0;
    param_type_t param_type = BY_VALUE;
    uint64_t pointee_align = 0;
    arrtribute_t attribute = IS_NONE;
    address_space_t address_space = PRIVATE;
    access_t access = NONE;
    bool is_constant = false;
    bool is_restrict = false;
    bool is_volatile = false;
};

// One kernel. The argument descriptors are owned by the record's owner (the
// code-object reader), which deletes them with the record.
struct Kernel {
    std::string kernelName;
    size_t offset = 0;
    std::vector<KernelParameterDescriptor*> kernelSignature;
    uint32_t explicit_kernelarg_count = 0;
    uint32_t explicit_kernelarg_size = 0;
    uint32_t kernarg_segment_size = 0;
    uint32_t kernarg_segment_alignment = 0;
    uint32_t private_segment_size = 0;
    uint32_t share_memory_size = 0;
    size_t streg_count = 0;
    size_t mtreg_count = 0;
    uint32_t version = 0;
    uint32_t max_block_size = 0;
    uint64_t uniform_loop_size = 0;
    uint64_t kernel_code_entry_byte_offset = 0;
    uint32_t device_fl0 = 0;
    uint32_t debug_buffer_size = 0;
    uint64_t reqd_workgroup_size[3] = {0, 0, 0};
    uint64_t workgroup_size_hint[3] = {0, 0, 0};
    std::string vec_type_hint;
    uint8_t streg_block_dim_grid_dim_en = 0;
    int atomic_flag = -1;
};

// One relocation, as handed to callers.
struct RelocationEntry {
    size_t offset = 0;
    size_t type = 0;
    size_t symbolValue = 0;
    size_t addend = 0;
};

class ImageInfo;

// A kernel launched from device code, with the runtime handle that names it.
struct dynamicParallelismKernelinfo {
    ImageInfo* kernelHostImageInfo = nullptr;
    ImageInfo* runtimeHandleHostImageInfo = nullptr;
    uint64_t runtimeHandleOffset = 0;
    Kernel* kernelInfo = nullptr;
};

}  // namespace vqc
