// Sample ELF64 images for the ELF image layer's tests and fuzz seeds, built
// with the fixture writer (no library code involved).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/elf_writer.h"

namespace vqtest {

// Machine number used by the samples.
constexpr uint16_t kSampleMachine = 253;

// A linked device-object-like image:
//   .text  PROGBITS AX, 16 bytes 0x00..0x0F, align 16, at 0x1000
//   .data  PROGBITS WA, 10 bytes "abcdefghij", align 8, at 0x2000
//   .bss   NOBITS   WA, 128 bytes, align 16, after .data
//   .note  NOTE, records ("QUORV", 1, {1,2,3,4}), ("QUORV", 2, {5..9}),
//          ("OTHER", 2, {0xAA})
//   .rela.text: (4, "kern.kd", type 3, addend -8), (8, "undef_sym", 5, 16)
//   .symtab / .strtab: local_var (LOCAL OBJECT in .bss + 4, size 4), kern
//          (FUNC, .text, size 16), kern.kd (OBJECT, .data, size 8),
//          abs_sym (SHN_ABS, 0x1234), undef_sym (SHN_UNDEF)
//   segments: PT_LOAD R X {.text}, PT_LOAD R W {.data, .bss}, PT_NOTE {.note}
// e_type ET_DYN, e_machine kSampleMachine, e_flags 0x30, ABI version 2.
ElfWriter richElf();

// The same image, built.
Image richImage();

// Small well-formed and deliberately broken images, as seeds for fuzzing:
// name -> bytes.
std::vector<std::pair<std::string, std::vector<uint8_t>>> elfImageSeeds();

}  // namespace vqtest
