/*
 * 64-bit 1-Wire ROM codes and the Dallas/Maxim CRC-8 that guards them and the
 * DS18B20 scratchpad.
 *
 * Byte 0 is the family code and the first byte on the bus, byte 7 the CRC-8
 * of bytes 0-6; bit i of the code is bit i%8 of byte i/8.
 */
#ifndef KESTREL_SIM_ONEWIRE_ROM_H
#define KESTREL_SIM_ONEWIRE_ROM_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "onewire/protocol.h"

namespace kestrel::sim {

using RomCode = std::array<std::uint8_t, 8>;

constexpr std::uint8_t kFamilyDs18b20 = ow::kFamilyDs18b20;

/* CRC-8, polynomial x^8 + x^5 + x^4 + 1, LSB first, initial 0. A block that
 * ends in its own CRC gives 0. */
std::uint8_t crc8(const std::uint8_t *data, std::size_t size);

inline bool rom_bit(const RomCode &rom, unsigned i) {
    return (rom[i / 8] >> (i % 8)) & 1u;
}
inline bool rom_crc_ok(const RomCode &rom) {
    return crc8(rom.data(), 7) == rom[7];
}

/* A valid code of the given family whose serial number is derived from seed
 * (the same seed gives the same code). */
RomCode rom_from_seed(std::uint64_t seed, std::uint8_t family = kFamilyDs18b20);

/* 16 hex digits, byte 0 first: "28FF4A1B0A000012". */
std::string to_hex(const RomCode &rom);
/* As the firmware's console lists a code: each byte in lower-case hex without
 * a leading zero, byte 0 first: "28ff4a1ba0012". */
std::string console_hex(const RomCode &rom);

/* Reads 16 hex digits, byte 0 first; ':', '-', ' ' and '.' between digits are
 * skipped. Anything else, or a wrong count, gives nullopt. The CRC is not
 * checked: a code with a bad CRC is a legitimate fault to put on a bus. */
std::optional<RomCode> parse_rom(std::string_view text);

}  // namespace kestrel::sim

#endif
