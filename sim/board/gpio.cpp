/*
 * Carries out the register accesses of one GPIO port. Writes change the latch or direction, then
 * tell the wired input if its drive changed. A PDIR read() samples that input and updates
 * pdir_last_; peek() takes only its level through pins(), changing nothing.
 */
#include "gpio.h"

#include "sim.h"

namespace kestrel::sim {

namespace {
const char *const kRegNames[] = {"PDOR", "PSOR", "PCOR", "PTOR", "PDIR", "PDDR"};
}  // namespace

Gpio::Gpio(unsigned index, const Sim &sim, const Port &port) : index_(index), sim_(sim), port_(port) {}

void Gpio::wire(unsigned pin, Input *input) {
    input_pin_ = pin;
    input_ = input;
    // read_wired_pdir() uses only these kept values, so they must be right before its first read.
    if (input_ != nullptr) keep_wired_read();
}

std::string Gpio::name(std::uint32_t offset) const {
    // Registers are 4 bytes apart: index 3 with offset 0x10 gives "GPIOD->PDIR". Offsets past PDDR
    // would overrun the table.
    return std::string("GPIO") + static_cast<char>('A' + index_) + "->" + kRegNames[offset / 4];
}

std::uint32_t Gpio::pins() const {
    std::uint32_t in = pdor_ & pddr_ & port_.gpio_pins();
    if (input_ != nullptr) {
        in &= ~(1u << input_pin_);
        if (port_.mux(input_pin_) != 0 && input_->level()) in |= 1u << input_pin_;
    }
    return in;
}

std::uint32_t Gpio::read(std::uint32_t offset) {
    if (offset != PDIR) return peek(offset);
    // With the port's clock gate off the input register keeps its last value.
    return sim_.port_clocked(index_) ? read_pdir_clocked([this] { return input_->sample(); }) : pdir_last_;
}

std::uint32_t Gpio::peek(std::uint32_t offset) const {
    switch (offset) {
        case PDOR:
            return pdor_;
        case PDDR:
            return pddr_;
        case PDIR:
            return sim_.port_clocked(index_) ? pins() : pdir_last_;
        default:
            return 0;  // PSOR, PCOR, PTOR are write-only
    }
}

void Gpio::write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
    // write_with() returns before using this when nothing is wired, so input_ is never null here.
    write_with(offset, value, mask, [this](PinDrive d) { input_->driven(d); });
}

}  // namespace kestrel::sim
