// Kernel parameters as the source declares them. The host ABI that device
// code is generated under may pass an aggregate in pieces (coerced to
// integers), by reference to a copy, or not at all (an empty struct), so the
// code's parameter list does not describe what the runtime must lay out.
// Source compiles record each kernel's parameters in the module, under the
// named metadata !tovu.kernel_args, read from an unoptimised compile with
// debug information, where every parameter is declared with its own type.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ir_module.h"

namespace zado {

struct SourceParam {
    std::string name;           // empty for an unnamed parameter
    uint64_t size = 0;
    uint64_t align = 1;
    bool pointer = false;       // a pointer or reference
    bool isRestrict = false;    // declared restrict
    uint64_t pointeeAlign = 0;  // pointers: the natural alignment of what they point to
};

using Signatures = std::map<std::string, std::vector<SourceParam>>;

// The kernels' source parameters, from a module compiled with debug
// information; kernels whose parameters cannot all be read are left out.
Signatures declaredSignatures(const IrModule& module);

// A module holding only the records of the signatures, with the given
// module's target, to be linked beside its code.
std::string signatureModule(const IrModule& like, const Signatures& signatures);

// The records a linked module carries; malformed ones are ignored.
Signatures recordedSignatures(const IrModule& module);

}  // namespace zado
