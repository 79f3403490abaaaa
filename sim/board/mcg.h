/*
 * The clock generator (MCG) and the system oscillator (OSC0) of the simulated
 * MKL25Z4, with the 8 MHz crystal of the board on EXTAL0/XTAL0.
 *
 * MCG->S follows what C1, C2, C5, C6 and OSC0->CR ask for, after delays:
 * - OSCINIT0 rises kOscStartup after the crystal oscillator is requested
 *   (C2.EREFS0 = 1 with RANGE0 high or very high, and something using it:
 *   C1.IREFS = 0, C1.CLKS = 2, the PLL, or OSC0->CR.ERCLKEN). With RANGE0 = 0
 *   (32 kHz range) the 8 MHz crystal never starts.
 * - IREFST follows IREFS, CLKST follows CLKS (3 when CLKS = 0 with PLLST = 1),
 *   PLLST follows PLLS, IRCST follows IRCS, each kSwitch after the request and
 *   after the clock switched to is running.
 * - LOCK0 rises kPllLock after the PLL is enabled with its reference running
 *   and within 2..4 MHz (and the VCO within 48..100 MHz); changing PRDIV0 or
 *   VDIV0 loses lock and starts over.
 * Status is worked out from the virtual time when read: nothing is scheduled.
 *
 * Frequencies follow the status bits, that is the clocks as actually switched.
 * FLL: 640 x its reference (DMX32/DRST_DRS factors as on the chip), reference
 * the 32.768 kHz slow IRC or the external clock / FRDIV divider; it is off in
 * PBE/PEE and in the bypassed low-power modes.
 */
#ifndef KESTREL_SIM_MCG_H
#define KESTREL_SIM_MCG_H

#include <cstdint>
#include <string>

#include "../time/scheduler.h"

namespace kestrel::sim {

class Mcg {
  public:
    static constexpr std::uint32_t kCrystalHz = 8000000;
    static constexpr std::uint32_t kSlowIrcHz = 32768;
    static constexpr std::uint32_t kFastIrcHz = 4000000;
    static constexpr Nanos kOscStartup = 1 * kMs;
    static constexpr Nanos kPllLock = 500 * kUs;
    static constexpr Nanos kSwitch = 2 * kUs;
    static constexpr Nanos kNever = UINT64_MAX;

    /* MCG register offsets (0x00..0x0F). */
    enum : unsigned { C1 = 0, C2, C3, C4, C5, C6, S, SC = 8, ATCVH = 10, ATCVL, C7, C8, C9, C10 };

    explicit Mcg(const Scheduler &clock);

    static bool has_register(unsigned offset) { return offset < 16 && offset != 7 && offset != 9; }
    std::uint8_t read(unsigned offset) const;
    void write(unsigned offset, std::uint8_t value);
    std::uint8_t osc_cr() const { return osc_cr_; }
    void write_osc_cr(std::uint8_t value);

    /* Clocks at the current virtual time. */
    std::uint32_t mcgout_hz() const;
    std::uint32_t mcgfll_hz() const;
    std::uint32_t mcgpll_hz() const;
    std::uint32_t mcgirclk_hz() const;
    std::uint32_t oscerclk_hz() const;
    std::string mode() const;

    /* Earliest future time at which a status bit (and so possibly a clock) changes. */
    Nanos next_change() const;

  private:
    /* A status field that moves to `target` at `ready` (kNever: not on its way). */
    struct Tracked {
        std::uint8_t cur = 0, target = 0;
        Nanos since = 0, ready = kNever;
        std::uint8_t at(Nanos t) const { return t >= ready ? target : cur; }
        void settle(Nanos t) {
            if (t >= ready) {
                cur = target;
                ready = kNever;
            }
        }
        /* Heads for `value`, reached `delay` after both the request and `dep`. */
        void aim(std::uint8_t value, Nanos now, Nanos dep, Nanos delay);
        Nanos ready_time(Nanos now) const;  // when it is (or will be) at its target
    };

    void update();
    bool osc_running(Nanos t) const { return oscinit_.at(t) != 0; }
    std::uint32_t ext_hz(Nanos t) const { return osc_running(t) ? kCrystalHz : 0; }
    std::uint32_t fll_hz(Nanos t) const;
    std::uint32_t pll_hz(Nanos t) const;
    std::uint32_t irc_hz() const;
    bool pll_config_ok() const;
    std::uint8_t status(Nanos t) const;

    const Scheduler &clock_;
    std::uint8_t regs_[16];
    std::uint8_t osc_cr_ = 0;
    Tracked oscinit_, irefst_, clkst_, pllst_, lock_, ircst_;
};

}  // namespace kestrel::sim

#endif
