/*
 * Straightforward references for differential checks of the firmware's CRC-8
 * and temperature decoding: written for obviousness, not for speed, and
 * sharing no code with Sources/.
 */
#ifndef KESTREL_ORACLES_REFERENCE_H
#define KESTREL_ORACLES_REFERENCE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrel::oracle {

/* Dallas/Maxim CRC-8 (polynomial 0x31 reflected = 0x8C, LSB first, initial 0)
 * of a block; a block that ends with its own CRC gives 0. */
std::uint8_t ref_crc8(const std::uint8_t *data, std::size_t size);

/* What DS18B20_Read_Temperature must make of scratchpad bytes 0 and 1: the
 * 16-bit two's complement reading in 1/16 C, in hundredths truncated toward
 * zero, wrapped to 16 bits as the firmware's arithmetic does. */
std::int16_t ref_hundredths(std::uint8_t lsb, std::uint8_t msb);

/* A family code whose scratchpad is the DS18B20's (DS18B20 0x28, DS1822 0x22,
 * DS1825 0x3B): the only ones the firmware sends function commands. */
bool ref_decodes_family(std::uint8_t family);

/* The console's rendering of a reading: "%.2f" of hundredths / 100. */
std::string ref_shown(int hundredths);

}  // namespace kestrel::oracle

#endif
