/*
 * Stores one PCR per pin and derives the rest from them: ISFR is gathered from the flag bits, and
 * GPCLR/GPCHR spread one write over sixteen PCRs. Each write ends by rebuilding the cached set of
 * GPIO pins, which Gpio uses for its inputs, and then runs the callback.
 */
#include "port.h"

#include "sim.h"

namespace kestrel::sim {

namespace {

constexpr std::uint32_t kPcrWritable = 0x000F0757u;  // IRQC, MUX, DSE, PFE, SRE, PE, PS
constexpr std::uint32_t kPcrIsf = 1u << 24;
constexpr std::uint32_t kGpclr = 0x80, kGpchr = 0x84, kIsfr = 0xA0;

const char *const kGates[] = {"SCGC5.PORTA", "SCGC5.PORTB", "SCGC5.PORTC", "SCGC5.PORTD", "SCGC5.PORTE"};

}  // namespace

Port::Port(unsigned index, const Sim &sim, std::function<void()> on_change)
    : index_(index), sim_(sim), on_change_(std::move(on_change)) {
    if (index == 0) {
        // These pins start with MUX 7, so the initial gpio_pins_ of 0 is already right.
        pcr_[0] = 0x00000702u;   // PTA0 SWD_CLK, pull-down
        pcr_[3] = 0x00000703u;   // PTA3 SWD_DIO, pull-up
        pcr_[4] = 0x00000703u;   // PTA4 NMI_b, pull-up
        pcr_[20] = 0x00000703u;  // PTA20 RESET_b, pull-up
    }
}

bool Port::has(std::uint32_t offset) const {
    return offset < 0x80 || offset == kGpclr || offset == kGpchr || offset == kIsfr;
}

// Expects an offset that has() accepts; anything unmatched is named ISFR.
std::string Port::name(std::uint32_t offset) const {
    std::string s = std::string("PORT") + static_cast<char>('A' + index_) + "->";
    if (offset < 0x80) return s + "PCR[" + std::to_string(offset / 4) + "]";
    if (offset == kGpclr) return s + "GPCLR";
    if (offset == kGpchr) return s + "GPCHR";
    return s + "ISFR";
}

const char *Port::gate_off() const {
    return sim_.port_clocked(index_) ? nullptr : kGates[index_];
}

std::uint32_t Port::peek(std::uint32_t offset) const {
    if (offset < 0x80) return pcr_[offset / 4];
    if (offset == kIsfr) {
        std::uint32_t isfr = 0;
        for (unsigned n = 0; n < 32; n++) {
            if (pcr_[n] & kPcrIsf) isfr |= 1u << n;
        }
        return isfr;
    }
    return 0;  // GPCLR/GPCHR are write-only
}

void Port::write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
    const std::uint32_t v = value & mask;
    if (offset < 0x80) {
        std::uint32_t &r = pcr_[offset / 4];
        // The flag is outside the writable bits, so it survives here and is cleared only by
        // writing 1 to it.
        r = (r & ~(mask & kPcrWritable)) | (v & kPcrWritable);
        if (v & kPcrIsf) r &= ~kPcrIsf;
    } else if (offset == kGpclr || offset == kGpchr) {
        const unsigned first = offset == kGpclr ? 0 : 16;
        for (unsigned n = 0; n < 16; n++) {
            // The upper half selects pins and the lower half is their new low PCR half. Writing
            // 0x00050100 to GPCLR gives PCR[0] and PCR[2] MUX 1; through GPCHR it would be pins 16
            // and 18.
            if ((v >> (16 + n)) & 1u) {
                std::uint32_t &r = pcr_[first + n];
                r = (r & ~(kPcrWritable & 0xFFFFu)) | (v & kPcrWritable & 0xFFFFu);
            }
        }
    } else if (offset == kIsfr) {
        for (unsigned n = 0; n < 32; n++) {
            if ((v >> n) & 1u) pcr_[n] &= ~kPcrIsf;
        }
    }
    std::uint32_t m = 0;
    for (unsigned n = 0; n < 32; n++) {
        if (mux(n) == 1) m |= 1u << n;
    }
    // Updated before the callback so that it sees the new pin functions.
    gpio_pins_ = m;
    if (on_change_) on_change_();
}

}  // namespace kestrel::sim
