/*
 * PORTA..E, the pin control of the simulated MKL25Z4: a PCR per pin (MUX picks
 * the pin's function; the other fields are kept as written), GPCLR/GPCHR that
 * write many PCRs at once, and ISFR. Behind its gate in SIM->SCGC5.
 *
 * Reset values: every PCR 0 (no function) except the debug and reset pins of
 * port A (PTA0 SWD_CLK with its pull-down, PTA3 SWD_DIO, PTA4 NMI_b, PTA20
 * RESET_b with pull-ups).
 *
 * Left out: pull resistors, drive strength and filters act on nothing, and no
 * pin raises its interrupt flag (ISF): ISFR reads 0.
 */
#ifndef KESTREL_SIM_BOARD_PORT_H
#define KESTREL_SIM_BOARD_PORT_H

#include <cstdint>
#include <functional>
#include <string>

#include "peripheral.h"

namespace kestrel::sim {

class Sim;

class Port final : public Peripheral {
  public:
    static constexpr std::uint32_t kBase = 0x40049000u;  // PORTA; PORTB..E follow
    static constexpr std::uint32_t kStride = 0x1000u;
    static constexpr std::uint32_t kSize = 0x1000u;

    /* on_change: after every write (a pin's function may have changed). */
    Port(unsigned index, const Sim &sim, std::function<void()> on_change);
    Port(const Port &) = delete;
    Port &operator=(const Port &) = delete;

    unsigned width() const override { return 4; }
    bool has(std::uint32_t offset) const override;
    std::string name(std::uint32_t offset) const override;
    const char *gate_off() const override;
    std::uint32_t peek(std::uint32_t offset) const override;
    const std::uint32_t *plain(std::uint32_t offset) const override {
        return offset < 0x80 ? &pcr_[offset / 4] : nullptr;
    }
    void write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
    Nanos steady_until(std::uint32_t) const override { return UINT64_MAX; }

    unsigned index() const { return index_; }
    /* MUX of a pin: 0 no function, 1 GPIO, 2.. the alternatives. */
    unsigned mux(unsigned pin) const { return (pcr_[pin] >> 8) & 7u; }
    /* Pins whose function is GPIO. */
    std::uint32_t gpio_pins() const { return gpio_pins_; }

  private:
    unsigned index_;
    const Sim &sim_;
    std::function<void()> on_change_;
    std::uint32_t pcr_[32] = {};
    std::uint32_t gpio_pins_ = 0;
};

}  // namespace kestrel::sim

#endif
