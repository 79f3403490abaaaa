/*
 * Memory for gdb, as the memory map it is sent (`info mem`) shows it: flash,
 * SRAM, the peripheral registers through the board model, and the system
 * control space of the private peripheral bus.
 *
 * A peripheral register is read without its side effect (the board's peek)
 * and written with it, as the core would write it, both at the core's
 * virtual time: writing UART0 D sends a byte. Each register is reached by one access
 * of its own width. Flash changes only through gdb's `load` (vFlash packets),
 * as on the chip, where it is programmed through the flash controller.
 *
 * The system control space reads as the core has it after reset, since the
 * firmware enables nothing there: SysTick off, no interrupt enabled or
 * pending, priorities 0, and the SCB's identification and fixed bits.
 */
#include <optional>

#include "gdb_server.h"

namespace kestrel::emu {

namespace {

constexpr std::uint32_t kScsBase = 0xE000E000, kScsSize = 0x1000;

bool in_bridge(std::uint32_t a) {
    return a - kPeripheralBase < kPeripheralSize;
}
bool in_scs(std::uint32_t a) {
    return a - kScsBase < kScsSize;
}

/* A word of the system control space (reserved words read as zero). */
std::uint32_t scs_word(std::uint32_t a) {
    switch (a) {
        case 0xE000ED00:  // CPUID: ARM, Cortex-M0+ (part 0xC60), ARMv6-M
            return 0x410CC600;
        case 0xE000ED0C:  // AIRCR: VECTKEYSTAT reads 0xFA05, little-endian
            return 0xFA050000;
        case 0xE000ED14:  // CCR: STKALIGN and UNALIGN_TRP, fixed on ARMv6-M
            return 0x00000208;
        default:
            return 0;
    }
}

/* The width of the register access that covers a at most `left` bytes. */
unsigned access_size(std::uint32_t a, std::size_t left) {
    return (a % 4 == 0 && left >= 4) ? 4 : (a % 2 == 0 && left >= 2) ? 2 : 1;
}

/* Flash, SRAM, the system control space, and the peripheral registers as
 * `board` has them, from addr on up to the first byte that is none of these. */
std::string read_from(const Emulator &emu, const sim::Board &board, std::uint32_t addr, std::uint32_t len) {
    std::string bytes;
    for (std::uint32_t i = 0; i < len;) {
        const std::uint32_t a = addr + i;
        if (in_flash(a) || in_ram(a)) {
            bytes += static_cast<char>(emu.read32(a & ~3u) >> (8 * (a & 3u)));
            ++i;
        } else if (in_scs(a)) {
            bytes += static_cast<char>(scs_word(a & ~3u) >> (8 * (a & 3u)));
            ++i;
        } else if (in_bridge(a) && board.maps(a)) {
            const unsigned size = access_size(a, len - i);
            const std::uint32_t v = board.peek(a, size);
            for (unsigned k = 0; k < size; ++k) bytes += static_cast<char>(v >> (8 * k));
            i += size;
        } else {
            break;
        }
    }
    return bytes;
}

}  // namespace

/* A peripheral register is read as it is at the core's time (where the board
 * lags, in a copy of the process that catches up: this run's board stays), so
 * that a stop shows the same values however the run got to it, forward or
 * run again from a checkpoint. */
std::string GdbServer::read_bytes(std::uint32_t addr, std::uint32_t len) const {
    const std::uint64_t end = std::uint64_t{addr} + len;
    const bool peripherals = addr < std::uint64_t{kPeripheralBase} + kPeripheralSize && end > kPeripheralBase;
    if (!peripherals) return read_from(emu_, emu_.board(), addr, len);
    return emu_.look_at_core_time([&](const sim::Board &board) { return read_from(emu_, board, addr, len); })
        .value_or(std::string());
}

/* "" when written, else why nothing was. */
std::string GdbServer::write_bytes(std::uint32_t addr, const std::string &bytes) {
    const std::uint64_t end = std::uint64_t{addr} + bytes.size();
    if (bytes.empty()) return {};
    if (in_flash(addr))
        return "flash is written by gdb's load (vFlash) only, as through the flash controller";
    if (in_ram(addr)) {
        if (end > std::uint64_t{kRamBase} + kRamSize) return "the write runs past the end of SRAM";
        const auto *b = reinterpret_cast<const std::uint8_t *>(bytes.data());
        emu_.write_memory(addr, {b, bytes.size()});
        return {};
    }
    if (in_scs(addr)) return "the system control space is read-only to the debugger here";
    if (!in_bridge(addr) || end > std::uint64_t{kPeripheralBase} + kPeripheralSize)
        return "no memory or peripheral register there";
    // Register by register, all or nothing.
    for (std::size_t i = 0; i < bytes.size();
         i += access_size(addr + static_cast<std::uint32_t>(i), bytes.size() - i)) {
        const std::uint32_t a = addr + static_cast<std::uint32_t>(i);
        if (std::string why = emu_.board().refuses(a, access_size(a, bytes.size() - i), true); !why.empty())
            return why;
    }
    for (std::size_t i = 0; i < bytes.size();) {
        const std::uint32_t a = addr + static_cast<std::uint32_t>(i);
        const unsigned size = access_size(a, bytes.size() - i);
        std::uint32_t v = 0;
        for (unsigned k = 0; k < size; ++k)
            v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
        emu_.write_peripheral(a, size, v);
        i += size;
    }
    return {};
}

}  // namespace kestrel::emu
