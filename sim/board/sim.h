/*
 * SIM, the system integration module of the simulated MKL25Z4: the clock gates
 * (SCGC4..7), the clock dividers (CLKDIV1), the clock options (SOPT2: UART0's
 * source), the identification registers and the COP watchdog (COPC, SRVCOP).
 *
 * Reset values (chosen to match the chip where it matters, plausible
 * elsewhere): SOPT1 0x80000000, SOPT2 0, SCGC4 0xF0000030 (reserved ones),
 * SCGC5 0x00000182 (reserved ones; LPTMR, TSI and every PORT gate off), SCGC6
 * 0x00000001 (flash controller), SCGC7 0x00000100 (DMA), CLKDIV1 0x00010000
 * (core = MCGOUTCLK, bus = core / 2), COPC 0x0C; SDID, FCFG1/2 and the unique
 * id are fixed read-only values of a KL25Z128 in 80 pins.
 *
 * Left out: SOPT4/5/7 hold what is written and act on nothing; the gates of
 * blocks the board does not model gate nothing; the COP resets nothing (its
 * expiry is reported as a fault, once) and its LPO is an exact 1 kHz.
 */
#ifndef KESTREL_SIM_BOARD_SIM_H
#define KESTREL_SIM_BOARD_SIM_H

#include <cstdint>
#include <string>

#include "board_fault.h"
#include "peripheral.h"

namespace kestrel::sim {

class Mcg;

class Sim final : public Peripheral {
  public:
    static constexpr std::uint32_t kBase = 0x40047000u;
    static constexpr std::uint32_t kSize = 0x2000u;

    /* What SIM needs of the board around it. */
    class Wiring {
      public:
        virtual void fault(BoardFault::Kind kind, std::uint32_t address, bool write, unsigned size,
                           std::string message) = 0;
        /* SOPT2 (a clock source) or CLKDIV1 (the dividers) was written. */
        virtual void clocks_written(bool dividers_only) = 0;

      protected:
        ~Wiring() = default;
    };

    Sim(Scheduler &clock, const Mcg &mcg, Wiring &wiring);
    Sim(const Sim &) = delete;
    Sim &operator=(const Sim &) = delete;

    unsigned width() const override { return 4; }
    bool has(std::uint32_t offset) const override { return reg_name(offset) != nullptr; }
    std::string name(std::uint32_t offset) const override { return std::string("SIM->") + reg_name(offset); }
    std::uint32_t peek(std::uint32_t offset) const override;
    void write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
    Nanos steady_until(std::uint32_t) const override { return UINT64_MAX; }

    bool port_clocked(unsigned port) const { return (scgc5_ >> (9 + port)) & 1u; }
    bool uart0_clocked() const { return (scgc4_ & kScgc4Uart0) != 0; }
    /* The clocks that SIM divides or selects, from the MCG's outputs now. */
    std::uint32_t core_hz() const;
    std::uint32_t bus_hz() const;
    std::uint32_t uart0_clock_hz() const;

    bool watchdog_disabled() const { return ((copc_ >> 2) & 3u) == 0; }
    /* When the COP expires unless serviced or switched off (UINT64_MAX: never). */
    Nanos watchdog_deadline() const { return cop_deadline_; }

  private:
    static constexpr std::uint32_t kScgc4Uart0 = 0x400u;
    static const char *reg_name(std::uint32_t offset);
    std::uint32_t *storage(std::uint32_t offset);
    void arm_cop();
    void service_cop(std::uint32_t address);

    Scheduler &clock_;
    const Mcg &mcg_;
    Wiring &wiring_;
    std::uint32_t sopt1_ = 0x80000000u, sopt1cfg_ = 0, sopt2_ = 0, sopt4_ = 0, sopt5_ = 0, sopt7_ = 0;
    std::uint32_t scgc4_, scgc5_, scgc6_ = 0x00000001u, scgc7_ = 0x00000100u;
    std::uint32_t clkdiv1_ = 0x00010000u;
    std::uint32_t copc_ = 0x0Cu;
    bool copc_written_ = false;
    bool srvcop_armed_ = false;  // 0x55 seen, waiting for 0xAA
    Nanos cop_deadline_ = UINT64_MAX;
    Nanos cop_last_service_ = 0;
    std::uint64_t cop_generation_ = 0;
    Scheduler::EventId cop_event_ = 0;
};

}  // namespace kestrel::sim

#endif
