// Random names for temporary folders, files and build inputs.
#pragma once

#include <string>

// One byte, uniform over 0..255, from a generator seeded by the system's
// non-deterministic source at every call.
unsigned char random_char();

// 2*n lower-case hexadecimal digits of n bytes from the system's random
// source (getrandom).
std::string generate_hex(unsigned n);
