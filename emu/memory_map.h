/*
 * The MKL25Z128 memory map as the emulator lays it out: flash and SRAM are plain
 * memory, the two peripheral ranges go to the board model.
 */
#ifndef KESTREL_EMU_MEMORY_MAP_H
#define KESTREL_EMU_MEMORY_MAP_H

#include <cstdint>

namespace kestrel::emu {

constexpr std::uint32_t kFlashBase = 0x00000000;
constexpr std::uint32_t kFlashSize = 128 * 1024;
constexpr std::uint32_t kRamBase = 0x1FFFF000;
constexpr std::uint32_t kRamSize = 16 * 1024;
constexpr std::uint32_t kPeripheralBase = 0x40000000;
constexpr std::uint32_t kPeripheralSize = 0x00100000;
constexpr std::uint32_t kPpbBase = 0xE0000000;
constexpr std::uint32_t kPpbSize = 0x00100000;
/* What unused RAM holds at start, for the high-water marks. */
constexpr std::uint32_t kPaintWord = 0xA5A5A5A5u;

inline bool in_ram(std::uint32_t addr) {
    return addr - kRamBase < kRamSize;
}
inline bool in_flash(std::uint32_t addr) {
    return addr < kFlashSize;
}

}  // namespace kestrel::emu

#endif
