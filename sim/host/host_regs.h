/*
 * Host build of the device header: register proxies backed by the simulated board.
 *
 * A register block pointer such as UART0 points into `periph_window`, a byte array
 * that stands for the peripheral address range 0x4000_0000..0x400F_FFFF. A register
 * is a Reg<T> object of the register's real size at its real offset, so its address
 * in the window gives the bus address, and every read or write becomes a bus
 * access of the board model, with all of the chip's side effects.
 *
 * The simulated core's only unit of time is the no-op: NOPS_PER_US of them make one
 * microsecond, so the firmware's counted delays last exactly their nominal length.
 * Time accumulated by no-ops is handed to the board lazily, at the next bus access,
 * which is the first moment anything outside the core could observe it.
 */
#ifndef KESTREL_HOST_REGS_H
#define KESTREL_HOST_REGS_H

#include <cstddef>
#include <cstdint>

namespace kestrel::host {

constexpr std::uint32_t kWindowBase = 0x40000000u;
constexpr std::uint32_t kWindowSize = 0x00100000u;

alignas(4096) extern unsigned char periph_window[kWindowSize];

inline void *periph_ptr(std::uint32_t base) {
    return periph_window + (base - kWindowBase);
}

std::uint32_t bus_read(std::uint32_t addr, unsigned size);
void bus_write(std::uint32_t addr, unsigned size, std::uint32_t value);
/* Writes (read & and_mask) ^ xor_mask back: a read-modify-write in one call. */
void bus_modify(std::uint32_t addr, unsigned size, std::uint32_t and_mask, std::uint32_t xor_mask);

/* No-ops executed and not yet turned into board time. A plain add and nothing
 * else, so that the compiler merges a delay's run of no-ops into one add. */
extern std::uint64_t nops_pending;
void flush_nops();
inline void nop() {
    ++nops_pending;
}
void set_primask(bool masked);

template <typename T>
class Reg {
    T storage_;  // never read: gives the proxy the register's size and alignment

  public:
    Reg() = delete;
    Reg(const Reg &) = delete;
    std::uint32_t address() const {
        return kWindowBase +
               static_cast<std::uint32_t>(reinterpret_cast<const unsigned char *>(this) - periph_window);
    }
    operator T() const { return static_cast<T>(bus_read(address(), sizeof(T))); }
    Reg &operator=(T value) {
        bus_write(address(), sizeof(T), value);
        return *this;
    }
    Reg &operator=(const Reg &other) { return *this = static_cast<T>(other); }
    Reg &operator|=(T value) {
        bus_modify(address(), sizeof(T), ~std::uint32_t{value}, value);
        return *this;
    }
    Reg &operator&=(T value) {
        bus_modify(address(), sizeof(T), value, 0);
        return *this;
    }
    Reg &operator^=(T value) {
        bus_modify(address(), sizeof(T), ~std::uint32_t{0}, value);
        return *this;
    }
};

}  // namespace kestrel::host

#endif
