// The kernels of a linked module and their launch metadata: which functions
// are kernels, how their arguments are laid out, and the sizes the runtime
// needs; packed as the MessagePack map of the code object's metadata note.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ir_module.h"
#include "signature.h"

namespace zado {

struct KernelArg {
    std::string name;
    std::string typeName;   // OpenCL source type, empty otherwise
    uint64_t size = 0;
    uint64_t offset = 0;
    std::string passKind;   // "global_buffer", "by_value", "dynamic_shared_pointer", "image", "sampler"
    uint64_t pointeeAlign = 0;  // dynamic shared pointers only
    std::string addrSpace;  // OpenCL only: "private", "global", "constant", "local"
    std::string access;     // OpenCL images: "read_only", "write_only", "read_write"
    bool isConst = false;
    bool isRestrict = false;
    bool isVolatile = false;
};

struct Kernel {
    std::string name;
    std::vector<KernelArg> args;
    uint64_t kernargSize = 0;
    uint64_t kernargAlign = 8;
    uint64_t privateSize = 0;
    uint64_t sharedSize = 0;
    uint64_t maxBlockSize = 1024;
    std::vector<uint64_t> reqdWorkgroupSize;  // empty when not given
    std::vector<uint64_t> workgroupSizeHint;  // empty when not given
    std::string vecTypeHint;                  // empty when not given
    bool usesBlockDim = false;
    bool usesGridDim = false;
};

// The names of the module's kernels, in name order: functions annotated
// "tovu.kernel" and defined OpenCL kernels.
std::vector<std::string> kernelNames(const IrModule& module);

// Finds the kernels of the module, in name order. stackSizes maps a function
// to its own frame size; a kernel's private size adds the deepest chain of
// calls below it. A kernel with a record in signatures gets its arguments
// from there, as the source declares them; any other from its parameter list.
bool findKernels(const IrModule& module, const std::map<std::string, uint64_t>& stackSizes,
                 const Signatures& signatures, std::vector<Kernel>& kernels, std::string& why);

// The metadata map: {"tovuhca.version": [1, 0], "tovuhca.kernels": [...]}.
std::string packMetadata(const std::vector<Kernel>& kernels);

// Fields of the 64-byte kernel descriptor derived from the metadata.
uint32_t descriptorRsrc2(const Kernel& kernel);
uint32_t descriptorStregSetup(const Kernel& kernel);

}  // namespace zado
