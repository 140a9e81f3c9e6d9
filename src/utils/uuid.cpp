/*
 * Makes random lowercase hex strings, two digits per byte. generate_hex takes all bytes from
 * getrandom, and only bytes it did not supply come from random_char, which seeds a new Mersenne
 * Twister from random_device on each call.
 */
#include "utils/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <random>
#include <vector>

unsigned char random_char() {
    std::random_device device;
    std::mt19937 generator(device());
    std::uniform_int_distribution<int> distribution(0, 255);
    return static_cast<unsigned char>(distribution(generator));
}

std::string generate_hex(unsigned n) {
    static const char digits[] = "0123456789abcdef";
    // All bytes in one request to the system's source: a generator seeded
    // per byte costs tens of microseconds each.
    std::vector<unsigned char> bytes(n);
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t r = getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (r < 0 && errno == EINTR) continue;
        // Any other failure, or a zero result, stops the loop; the remaining bytes take the slower
        // per-byte fallback.
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    for (size_t i = got; i < bytes.size(); ++i) bytes[i] = random_char();
    std::string text;
    text.reserve(static_cast<size_t>(n) * 2);
    for (unsigned char byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0xf]);
    }
    return text;
}
