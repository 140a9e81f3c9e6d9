#include "utils/uuid.h"

#include <random>

unsigned char random_char() {
    std::random_device device;
    std::mt19937 generator(device());
    std::uniform_int_distribution<int> distribution(0, 255);
    return static_cast<unsigned char>(distribution(generator));
}

std::string generate_hex(unsigned n) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(static_cast<size_t>(n) * 2);
    for (unsigned i = 0; i < n; ++i) {
        unsigned char byte = random_char();
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0xf]);
    }
    return text;
}
