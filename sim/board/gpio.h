/*
 * GPIOA..E, the general-purpose I/O of the simulated MKL25Z4: the output latch
 * (PDOR, set/clear/toggle through PSOR/PCOR/PTOR), the direction (PDDR) and the
 * inputs (PDIR). Not behind a clock gate, but PDIR keeps its last value while
 * the port's PORT gate is off.
 *
 * A pin's input is what drives it: a pin wired to something off the chip (the
 * 1-Wire line on PTD0) reads that, other GPIO outputs read back their own
 * output, and everything else reads 0; a pin without a digital function (MUX
 * 0) reads 0. Left out: the fast alias (IOPORT) and the interrupts.
 */
#ifndef KESTREL_SIM_BOARD_GPIO_H
#define KESTREL_SIM_BOARD_GPIO_H

#include <cstdint>
#include <functional>
#include <string>

#include "peripheral.h"

namespace kestrel::sim {

class Port;
class Sim;

class Gpio final : public Peripheral {
  public:
    static constexpr std::uint32_t kBase = 0x400FF000u;  // PTA; PTB..PTE follow
    static constexpr std::uint32_t kStride = 0x40u;
    static constexpr std::uint32_t kSize = 0x40u;
    enum Reg : std::uint32_t { PDOR = 0x00, PSOR = 0x04, PCOR = 0x08, PTOR = 0x0C, PDIR = 0x10, PDDR = 0x14 };

    /* A pin driven from off the chip. */
    class Input {
      public:
        virtual bool level() const = 0;
        /* The core reads the pin now: the level it sees (what drives the pin is told of the read). */
        virtual bool sample() = 0;

      protected:
        ~Input() = default;
    };

    /* on_change: after PDOR or PDDR were written. */
    Gpio(unsigned index, const Sim &sim, const Port &port, std::function<void()> on_change);
    Gpio(const Gpio &) = delete;
    Gpio &operator=(const Gpio &) = delete;
    /* Wires a pin to what drives it from off the chip (null: nothing). */
    void wire(unsigned pin, Input *input);

    unsigned width() const override { return 4; }
    bool has(std::uint32_t offset) const override { return offset <= PDDR; }
    std::string name(std::uint32_t offset) const override;
    std::uint32_t read(std::uint32_t offset) override;
    std::uint32_t peek(std::uint32_t offset) const override;
    const std::uint32_t *plain(std::uint32_t offset) const override {
        return offset == PDOR ? &pdor_ : offset == PDDR ? &pddr_ : nullptr;
    }
    void write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
    bool samples_pin(std::uint32_t offset) const override { return offset == PDIR && input_ != nullptr; }
    Nanos steady_until(std::uint32_t offset) const override { return offset == PDIR ? 0 : UINT64_MAX; }

    std::uint32_t pdor() const { return pdor_; }
    std::uint32_t pddr() const { return pddr_; }

  private:
    std::uint32_t pins() const;

    unsigned index_;
    const Sim &sim_;
    const Port &port_;
    std::function<void()> on_change_;
    std::uint32_t pdor_ = 0, pddr_ = 0, pdir_last_ = 0;
    unsigned input_pin_ = 0;
    Input *input_ = nullptr;
};

}  // namespace kestrel::sim

#endif
