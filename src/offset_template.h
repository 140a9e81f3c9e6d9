// The linker script that lays out a recompiled code object, and the page-size
// option of a recompile.
//
// A recompiled device executable must keep the layout of the image it
// replaces: its first load segment at S1, its fourth (data) segment at S4,
// and every section of the data segment at the same distance from the first
// one as before. The build hands the device linker a generated script,
// "offset.lds", that says so. The inputs are the build object's recompile
// scratch fields; outside a recompile they are empty and no script is made.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vqc/vqc_global.h"

namespace vqc {

// The script's text, from the recompile's scratch fields:
//  - tempOptions: "segmentOffset_1" (S1) and "segmentOffset_4" (S4), a
//    missing key counting as 0;
//  - segment4Sections: (name, address) of each section of the data segment,
//    in order; entries at address 0 and entries with an empty name are
//    skipped, and the base address A0 is that of the first entry kept;
//  - dataSymbolNames, bssSymbolNames: the symbols placed one by one in
//    ".data" and ".bss" (empty names skipped);
//  - pageSize: 0 for none, else an "ALIGN" line after the first and the second
//    load segment.
// Each kept section is placed at S4 - A0 + its address (64-bit, wrapping).
// Names enter the script only when made of [A-Za-z0-9_.$]: any other name
// could end a linker-script statement and inject its own, so it fails with
// "invalid name in linker script: %s\n" at err and false. Also false, with
// "failed to allocate memory!\n" at err, when the text cannot be had.
// Both offsets 0 is not a failure: the result is true with `script` empty.
bool BuildSegmentOffsetScript(const std::unordered_map<std::string, uint64_t>& tempOptions,
                              const std::vector<std::pair<std::string, uint64_t>>& segment4Sections,
                              const std::vector<std::string>& dataSymbolNames,
                              const std::vector<std::string>& bssSymbolNames, uint64_t pageSize,
                              std::string& script);

// The build step of the device-object-to-executable route: makes the script
// above and, when there is one, saves it as folder + "/offset.lds"
// (replacing any), appends "-Xtovu-device-linker" and the script's path to
// `args`, and records both with the kernel probe's link record. With both
// offsets 0 it does nothing and returns true. False when the script cannot be
// made (see above) or saved ("save linker script %s failed\n" at err): then
// `args` is unchanged and the route must fail rather than link the image at
// the wrong place.
bool GenerateSegmentOffSetTemplate(const std::unordered_map<std::string, uint64_t>& tempOptions,
                                   const std::vector<std::pair<std::string, uint64_t>>& segment4Sections,
                                   const std::vector<std::string>& dataSymbolNames,
                                   const std::vector<std::string>& bssSymbolNames, std::vector<std::string>& args,
                                   const std::string& folder, uint64_t pageSize);

// Reads the page size from a recompile's page-size option (an option that
// contains "max-page-size", e.g. "max-page-size=0x10000"): the text after
// its first "=", read as the device linker reads it (decimal, "0x"/"0X"
// hexadecimal or "0" octal). The number must take the whole text, be a power
// of two and fit a signed 32-bit value. Returns VQC_STATUS_SUCCESS with
// `pageSize` set, or VQC_STATUS_ERROR_RECOMPILE_COMMAND_INVALID with
// "Recompile page size option is invalid: %s\n" at err and `pageSize`
// unchanged (a missing "=" included: the linker refuses that too).
vqc_status_t ParseRecompilePageSize(const std::string& option, int32_t& pageSize);

}  // namespace vqc
