/*
 * Computes the CRC-8 of ROM codes, makes valid codes from a seed and converts codes to and from
 * hex text. Made codes get their last byte from crc8(), while parsed ones keep whatever last byte
 * the text gives.
 */
#include "onewire/rom.h"

namespace kestrel::sim {

std::uint8_t crc8(const std::uint8_t *data, std::size_t size) {
    std::uint8_t crc = 0;
    for (std::size_t i = 0; i < size; ++i) {
        std::uint8_t b = data[i];
        for (int bit = 0; bit < 8; ++bit) {
            // The lowest bits of crc and data together decide whether the polynomial goes in: the
            // single byte 0x01 gives 0x5E.
            const bool mix = (crc ^ b) & 1u;
            crc >>= 1;
            if (mix) crc ^= 0x8C;  // x^8 + x^5 + x^4 + 1, reflected
            b >>= 1;
        }
    }
    return crc;
}

RomCode rom_from_seed(std::uint64_t seed, std::uint8_t family) {
    // splitmix64: well spread serials from consecutive seeds.
    std::uint64_t z = seed + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    RomCode rom{};
    rom[0] = family;
    for (int i = 1; i <= 6; ++i) rom[i] = static_cast<std::uint8_t>(z >> (8 * (i - 1)));
    rom[7] = crc8(rom.data(), 7);
    return rom;
}

std::string to_hex(const RomCode &rom) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(16);
    for (std::uint8_t b : rom) {
        s += digits[b >> 4];
        s += digits[b & 0xF];
    }
    return s;
}

std::string console_hex(const RomCode &rom) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : rom) {
        // Dropping the zero makes the text ambiguous: bytes 01 23 and 12 03 both print as "123",
        // so parse_rom() can't recover the code from it.
        if (b >> 4) s += digits[b >> 4];
        s += digits[b & 0xF];
    }
    return s;
}

std::optional<RomCode> parse_rom(std::string_view text) {
    RomCode rom{};
    unsigned n = 0;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else if (c == ':' || c == '-' || c == ' ' || c == '.') {
            continue;
        } else {
            return std::nullopt;
        }
        // Tested before the write, so a 17th digit can't index past the eight bytes.
        if (n >= 16) return std::nullopt;
        // The first digit of a pair ends as the high nibble: '2' leaves 0x02, then '8' makes 0x28.
        rom[n / 2] = static_cast<std::uint8_t>(rom[n / 2] << 4 | v);
        ++n;
    }
    if (n != 16) return std::nullopt;
    return rom;
}

}  // namespace kestrel::sim
