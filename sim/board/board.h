/*
 * The simulated FRDM-style board: an MKL25Z4's peripherals as the firmware sees
 * them (SIM with COP, MCG, OSC0, PORTA..E, GPIOA..E, UART0), the 1-Wire line on
 * PTD0 and its devices, all driven by one virtual clock.
 *
 * One model for both ways of running firmware: the host build reaches it through
 * register proxies, the emulator through its memory-mapped I/O callbacks. Each
 * access happens at clock().now(); the caller moves time on before it. A runner
 * needs no address of the board: it asks read_samples_pin() which reads it may
 * not skip, and on_clock_change() when the core clock moves.
 *
 * Adding a peripheral: a class of its own deriving from Peripheral
 * (peripheral.h), built in Board::Impl and given its row in the map there.
 */
#ifndef KESTREL_SIM_BOARD_H
#define KESTREL_SIM_BOARD_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../onewire/bus.h"
#include "../onewire/line.h"
#include "../time/scheduler.h"
#include "../time/watchers.h"
#include "board_fault.h"
#include "gpio.h"
#include "peripheral.h"

namespace kestrel::sim {

class Uart0;

class Board {
  public:
    Board();
    ~Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    Scheduler &clock() { return clock_; }
    Nanos now() const { return clock_.now(); }
    void advance_to(Nanos t) { clock_.advance_to(t); }

    /* Bus accesses of the core at now(). size is 1, 2 or 4. An access that the
     * chip would bus-fault is recorded as a fault (reads then return 0).
     * *routed_sample (if given) is set when the read went by its route to
     * PTD0's sample of the line (a read that read_samples_pin()). */
    bool maps(std::uint32_t address) const;
    [[gnu::always_inline]] std::uint32_t read(std::uint32_t address, unsigned size,
                                              bool *routed_sample = nullptr) {
        if (const Route *r = hit(address, size)) {
            std::uint32_t v;
            if (r->wired_pins != nullptr) {  // first: the line's samples are most of the reads of a bus slot
                v = r->wired_pins->read_wired_pdir([this] { return sample_line(); });
                if (routed_sample != nullptr) *routed_sample = true;
            } else if (r->plain != nullptr) {
                v = *r->plain;
            } else {
                v = r->p->read(r->offset);
            }
            return (v & r->mask) >> r->shift;
        }
        return read_decoded(address, size);
    }
    [[gnu::always_inline]] void write(std::uint32_t address, unsigned size, std::uint32_t value) {
        if (const Route *r = hit(address, size)) {
            if (r->wired_gpio != nullptr) {
                r->wired_gpio->write_with(r->offset, (value << r->shift) & r->mask, r->mask,
                                          [this](PinDrive d) { line_->set_master_drive(d); });
            } else {
                r->p->write(r->offset, (value << r->shift) & r->mask, r->mask);
            }
            return;
        }
        write_decoded(address, size, value);
    }
    /* A read of a register that goes straight to its content (no side effect,
     * no fault, a route kept): true and its value in *value, which only a
     * write changes; false where the read must take read(). */
    bool read_plain(std::uint32_t address, unsigned size, std::uint32_t *value) const {
        const Route *r = hit(address, size);
        if (r == nullptr || r->plain == nullptr) return false;
        *value = (*r->plain & r->mask) >> r->shift;
        return true;
    }
    /* Why an access of the core at `address` would fault (nothing there, its
     * clock gate off, a bad size), or "" when it would not; no side effect. */
    std::string refuses(std::uint32_t address, unsigned size, bool write) const;
    /* Reads a register's content with no side effect and no fault (tests, debugger). */
    std::uint32_t peek(std::uint32_t address, unsigned size) const;
    /* Until when (exclusive) a read of this register returns what it returns
     * now and changes nothing, provided no event runs and nothing is written:
     * a runner may skip a loop that only polls it up to there. 0 where a read
     * has a side effect (UART0 D, a GPIO PDIR sample of the line), faults, or
     * its value moves with time by itself (MCG status). */
    Nanos steady_until(std::uint32_t address, unsigned size) const;

    /* Clock tree as SIM/MCG/OSC0 currently configure it. The core and bus
     * clocks are kept up to date as they change (no work per call). */
    std::uint32_t core_hz() const { return core_hz_; }
    std::uint32_t bus_hz() const { return bus_hz_; }
    std::uint32_t oscerclk_hz() const;
    std::uint32_t uart0_clock_hz() const;
    /* MCG mode name: "FEI", "FBE", "PBE", "PEE", ... */
    std::string mcg_mode() const;
    bool watchdog_disabled() const;
    /* When the COP expires unless serviced or switched off (UINT64_MAX: never). */
    Nanos watchdog_deadline() const;
    /* The MCG's outputs and the internal reference clock, as now switched. */
    std::uint32_t mcgout_hz() const;
    std::uint32_t mcgfll_hz() const;
    std::uint32_t mcgpll_hz() const;
    std::uint32_t mcgirclk_hz() const;
    /* What the firmware's pin PTD0 does to the 1-Wire line (as last passed to it). */
    PinDrive ptd0_drive() const;
    /* A read at `address` samples an input pin that something off the chip
     * drives (the 1-Wire line on PTD0): each such read is an observation of
     * the line, never one a runner may skip or merge with the next. */
    bool read_samples_pin(std::uint32_t address) const;

    /* Unsubscribes when destroyed or reset (and is inert once the board is gone). */
    using Subscription = Watch;
    /* Calls fn after each change of core_hz() or bus_hz() (MCG, OSC0 or SIM
     * switched a clock), at the virtual time of the change. */
    [[nodiscard]] Subscription on_clock_change(std::function<void()> fn);
    /* Interrupt mask of the core (cpsid/cpsie), recorded for reports. */
    void set_primask(bool masked) { primask_ = masked; }
    bool primask() const { return primask_; }

    Uart0 &uart0();
    OneWireLine &onewire();

    const std::vector<BoardFault> &faults() const { return faults_; }
    /* Called at each fault as it is recorded (the runners stop the firmware). */
    void on_fault(std::function<void(const BoardFault &)> fn) { on_fault_ = std::move(fn); }
    void report_fault(BoardFault fault);

    struct Impl;

  private:
    /* An access decoded once: one size at one address that reaches a single
     * register (a lane of a word-wide one, or a byte register by a byte
     * access), admitted by its clock gate. Kept per (address, size) in a small
     * direct-mapped table, so that an access that hits goes straight to its
     * register: no map search, no decoding, no question of the gate. The map
     * never changes, and only a write to SIM can switch a gate: that write
     * forgets every route (SIM's own are never kept). An access that misses
     * takes the full path, faults included. */
    struct alignas(64) Route {
        std::uint64_t key = 0;  // route_key(); 0: empty
        Peripheral *p = nullptr;
        const std::uint32_t *plain = nullptr;  // p->plain(offset)
        Gpio *wired_pins = nullptr;            // p, a PDIR that samples a wired pin, its port clocked
        Gpio *wired_gpio = nullptr;            // p, the GPIO of the wired pin (PTD0: the line)
        std::uint32_t mask = 0;                // the lanes, in the register
        std::uint16_t offset = 0;
        std::uint8_t shift = 0;  // of the lowest lane
    };
    static constexpr unsigned kRouteBits = 6;
    static std::uint64_t route_key(std::uint32_t address, unsigned size) {
        return std::uint64_t{size} << 32 | address;
    }
    static unsigned route_index(std::uint32_t address) {
        return (address * 0x9E3779B1u) >> (32 - kRouteBits);  // Fibonacci hashing
    }
    const Route *hit(std::uint32_t address, unsigned size) const {
        const Route &r = routes_[route_index(address)];
        return r.key == route_key(address, size) ? &r : nullptr;
    }
    /* The master's read of the 1-Wire line (what PTD0's wired input does on a
     * read): the level as the read began, and the line told of the read. */
    bool sample_line() { return line_->master_sample(); }
    std::uint32_t read_decoded(std::uint32_t address, unsigned size);
    void write_decoded(std::uint32_t address, unsigned size, std::uint32_t value);

    /* Recomputes the cached clocks and tells the subscribers if they moved. */
    void clocks_changed();

    Scheduler clock_;
    std::uint32_t core_hz_ = 0;
    std::uint32_t bus_hz_ = 0;
    Watchers<> clock_watchers_;
    bool primask_ = false;
    std::vector<BoardFault> faults_;
    std::function<void(const BoardFault &)> on_fault_;
    std::unique_ptr<Impl> impl_;
    OneWireLine *line_ = nullptr;  // impl_'s, the only wired input (PTD0)
    Route routes_[1u << kRouteBits];
};

}  // namespace kestrel::sim

#endif
