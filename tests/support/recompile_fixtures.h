// Device code for the recompilation tests: stand-in fat binaries of real
// sources, their offload-bundle entries, and the load segments of an image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vqtest {

// A kernel vscale with data and bss variables (counter, table; zeroed, big),
// so that the data segment holds both ".data" and ".bss".
extern const char kRecompileSource[];

// A stand-in fat binary of `source` (`zado --device-bc`, then `--fatbin`) for
// the architectures, made once per pair and test program.
const std::string& fatBinaryOf(const std::string& source, const std::vector<std::string>& archs);

// The entries of an offload bundle by target id ("vorta1500", "vorta1500-bc").
std::map<std::string, std::string> bundleEntries(const std::string& bundle);

// (address, alignment) of each load segment of an ELF image, read by the
// library's ELF layer.
std::vector<std::pair<uint64_t, uint64_t>> loadSegments(const void* data, size_t size);

}  // namespace vqtest
