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
#include <string>

#include "../onewire/line.h"
#include "peripheral.h"
#include "port.h"

namespace kestrel::sim {

class Sim;

class Gpio final : public Peripheral {
  public:
    static constexpr std::uint32_t kBase = 0x400FF000u;  // PTA; PTB..PTE follow
    static constexpr std::uint32_t kStride = 0x40u;
    static constexpr std::uint32_t kSize = 0x40u;
    enum Reg : std::uint32_t { PDOR = 0x00, PSOR = 0x04, PCOR = 0x08, PTOR = 0x0C, PDIR = 0x10, PDDR = 0x14 };

    /* A pin wired to something off the chip, which drives it and which the
     * pin's output drives in turn. */
    class Input {
      public:
        virtual bool level() const = 0;
        /* The core reads the pin now: the level it sees (what drives the pin is told of the read). */
        virtual bool sample() = 0;
        /* What the pin does to the wire changed (its function, direction or latch). */
        virtual void driven(PinDrive drive) = 0;

      protected:
        ~Input() = default;
    };

    Gpio(unsigned index, const Sim &sim, const Port &port);
    Gpio(const Gpio &) = delete;
    Gpio &operator=(const Gpio &) = delete;
    /* Wires a pin to what drives it from off the chip (null: nothing). */
    void wire(unsigned pin, Input *input);
    /* What the wired pin does to its wire: low or high as an output of the
     * GPIO function, else released. Told to the wire at each change (after a
     * write of PDOR, PSOR, PCOR, PTOR, PDDR, or of the port's PCR: the port
     * calls pins_changed()). */
    PinDrive wire_drive() const { return wire_drive_; }
    void pins_changed() {
        if (input_ == nullptr) return;
        keep_wired_read();
        update_wire([this](PinDrive d) { input_->driven(d); });
    }
    /* write(), the wired pin's new drive told through `drive` (what the wired
     * input's driven() does: the board passes its line's, inline). */
    template <class Drive>
    [[gnu::always_inline]] void write_with(std::uint32_t offset, std::uint32_t value, std::uint32_t mask,
                                           Drive &&drive) {
        const std::uint32_t v = value & mask;
        switch (offset) {
            case PDOR:
                pdor_ = (pdor_ & ~mask) | v;
                break;
            case PSOR:
                pdor_ |= v;
                break;
            case PCOR:
                pdor_ &= ~v;
                break;
            case PTOR:
                pdor_ ^= v;
                break;
            case PDDR:
                pddr_ = (pddr_ & ~mask) | v;
                break;
            default:
                return;  // PDIR is read-only
        }
        if (input_ == nullptr) return;
        keep_wired_read();
        update_wire(drive);
    }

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

    /* A read of PDIR while the port's clock runs (the board's route of it
     * knows that it does: only a write to SIM can stop it, and that forgets
     * the route). `sample` does what the wired input's sample() does (the
     * board passes its line's, inline: each read of the 1-Wire line comes here). */
    template <class Sample>
    [[gnu::always_inline]] std::uint32_t read_pdir_clocked(Sample &&sample) {
        std::uint32_t in = pdor_ & pddr_ & port_.gpio_pins();
        if (input_ != nullptr) {
            in &= ~(1u << input_pin_);
            if (port_.mux(input_pin_) != 0 && sample()) in |= 1u << input_pin_;
        }
        pdir_last_ = in;
        return in;
    }
    /* read_pdir_clocked() of a GPIO with a wired pin, from what it keeps of
     * its other pins and the wired pin's function (kept at each write of the
     * GPIO and each change of the port's pins: the board's route of PDIR). */
    template <class Sample>
    [[gnu::always_inline]] std::uint32_t read_wired_pdir(Sample &&sample) {
        std::uint32_t in = wired_others_;
        if (wired_readable_ && sample()) in |= 1u << input_pin_;
        pdir_last_ = in;
        return in;
    }
    /* PDIR's read samples a wired pin (the board routes it to read_wired_pdir()). */
    bool wired() const { return input_ != nullptr; }

  private:
    std::uint32_t pins() const;
    void keep_wired_read() {
        wired_others_ = pdor_ & pddr_ & port_.gpio_pins() & ~(1u << input_pin_);
        wired_readable_ = port_.mux(input_pin_) != 0;
    }
    template <class Drive>
    void update_wire(Drive &&drive) {
        PinDrive d = PinDrive::Released;
        const std::uint32_t bit = 1u << input_pin_;
        if (port_.mux(input_pin_) == 1 && (pddr_ & bit)) d = (pdor_ & bit) ? PinDrive::High : PinDrive::Low;
        if (d != wire_drive_) {
            wire_drive_ = d;
            drive(d);
        }
    }

    unsigned index_;
    const Sim &sim_;
    const Port &port_;
    std::uint32_t pdor_ = 0, pddr_ = 0, pdir_last_ = 0;
    unsigned input_pin_ = 0;
    Input *input_ = nullptr;
    PinDrive wire_drive_ = PinDrive::Released;
    // what read_wired_pdir() reads besides the wired pin, and whether that pin reads its input
    std::uint32_t wired_others_ = 0;
    bool wired_readable_ = false;
};

}  // namespace kestrel::sim

#endif
