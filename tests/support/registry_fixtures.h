// Device code and fat binaries for the tests of fat-binary infos and the
// registry's code objects.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "vqc/vqc_global.h"

namespace vqtest {

// A small device code object whose load segments start at 0x1000 (not 0):
// - kernel `kernel` (arguments "p": 8 bytes at 0, "s": 4 bytes at 8) and
//   its dynamic-parallelism variant with a runtime handle;
// - data "counter" (4 bytes, in the last segment), managed "mv" (8 bytes),
//   "tiny" (4 bytes), and a relocation section over ".data".
std::string deviceCode(const std::string& kernel = "vscale");

// An offload bundle of (target id, bytes) entries, each under the first
// family's triple ("vorta1000", "vorta1000-bc", ...).
std::string bundleOf(const std::vector<std::pair<std::string, std::string>>& entries);

// The library's own registry with device 0 a vorta1000, initialised
// (vqcAddDevice, vqcInit) once per test program: the status of that one
// attempt.
vqc_status_t libraryDevicesReady();

// A stand-in fat binary (`zado --fatbin` over one kernel source) for these
// architectures, made once per test program and architecture list; the
// kernel is vscale(float* p, float s). Empty, with a test failure, when the
// driver fails.
const std::string& driverFatBinary(const std::vector<std::string>& archs);

}  // namespace vqtest
