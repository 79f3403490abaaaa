/*
 * Plain arithmetic that turns raw sensor bytes into a checksum, hundredths of a degree, their
 * printed text and a yes or no on the family code; the functions keep no state.
 */
#include "reference.h"

#include <cstdio>
#include <cstdlib>

namespace kestrel::oracle {

std::uint8_t ref_crc8(const std::uint8_t *data, std::size_t size) {
    unsigned crc = 0;
    for (std::size_t i = 0; i < size; i++) {
        for (int bit = 0; bit < 8; bit++) {
            const unsigned in = (data[i] >> bit) & 1u;
            const unsigned out = crc & 1u;
            crc >>= 1;
            if (in != out) crc ^= 0x8Cu;
        }
    }
    return static_cast<std::uint8_t>(crc);
}

std::int16_t ref_hundredths(std::uint8_t lsb, std::uint8_t msb) {
    // Example: 0x5E, 0xFF give -162; -16200 / 16 is -1012, not -1013.
    const long raw = static_cast<std::int16_t>(static_cast<std::uint16_t>(msb << 8 | lsb));
    // 1/16 C to 1/100 C: * 100 / 16; C++ division truncates toward zero.
    const long hundredths = raw * 100 / 16;
    // The firmware works in 16 bits: only magnitudes above 327.67 C wrap.
    const long wrapped = ((hundredths % 65536) + 65536) % 65536;
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(wrapped));
}

std::string ref_shown(int hundredths) {
    const int mag = std::abs(hundredths);
    char text[32];
    // The sign is printed apart because -50 / 100 is 0 and would lose it: -50 becomes "-0.50".
    std::snprintf(text, sizeof text, "%s%d.%02d", hundredths < 0 ? "-" : "", mag / 100, mag % 100);
    return text;
}

bool ref_decodes_family(std::uint8_t family) {
    return family == 0x28 || family == 0x22 || family == 0x3B;
}

}  // namespace kestrel::oracle
