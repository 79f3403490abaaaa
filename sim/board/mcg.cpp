/*
 * Models the clock generator as six status fields, each with a current value, a target and the
 * time it gets there. A register write first settles the fields whose time has passed, stores the
 * value, and lets update() aim each field again from the new registers. Reads change nothing:
 * status and frequencies are evaluated from the fields at the scheduler's current time. The fields
 * depend on each other, so update() works from the oscillator towards the output clock.
 */
#include "mcg.h"

#include <algorithm>

namespace kestrel::sim {

namespace {

constexpr std::uint8_t kC1IrefS = 0x04, kC1IrclkEn = 0x02;
constexpr std::uint8_t kC2ErefS = 0x04, kC2Lp = 0x02, kC2Ircs = 0x01;
constexpr std::uint8_t kC5PllClkEn = 0x40, kC6PllS = 0x40;
constexpr std::uint8_t kOscErclkEn = 0x80;
constexpr std::uint8_t kOscCrWritable = 0xAF;
constexpr std::uint8_t kScW1c = 0x21;  // ATMF, LOCS0: never set here

unsigned clks(const std::uint8_t *r) {
    return r[Mcg::C1] >> 6;
}
unsigned range0(const std::uint8_t *r) {
    return (r[Mcg::C2] >> 4) & 3u;
}
unsigned prdiv0(const std::uint8_t *r) {
    return r[Mcg::C5] & 0x1Fu;
}
unsigned vdiv0(const std::uint8_t *r) {
    return r[Mcg::C6] & 0x1Fu;
}

}  // namespace

// The request time is kept while the target stays the same, and the delay counts from the later of
// that time and dep. With since = 0, dep = 1 ms and a 2 us delay, ready is 1,002,000 ns. Aiming
// back at the current value cancels a pending change. A dep of kNever is tested first because
// adding a delay to it would wrap around to a small time.
void Mcg::Tracked::aim(std::uint8_t value, Nanos now, Nanos dep, Nanos delay) {
    if (value != target) {
        target = value;
        since = now;
    }
    if (target == cur) {
        ready = kNever;
        return;
    }
    ready = dep == kNever ? kNever : std::max(since, dep) + delay;
}

// Lets one field serve as the dep of another. The result is kNever while the field itself is
// blocked.
Nanos Mcg::Tracked::ready_time(Nanos now) const {
    return cur == target ? now : ready;
}

Mcg::Mcg(const Scheduler &clock) : clock_(clock) {
    for (auto &r : regs_) r = 0;
    regs_[C1] = 0x04;  // FEI: FLL from the slow internal reference
    regs_[C2] = 0x80;  // LOCRE0
    regs_[C3] = 0x80;  // slow IRC trim (factory value; only stored)
    regs_[C4] = 0x10;  // fast IRC trim; DMX32 = DRST_DRS = 0 (FLL x 640)
    regs_[SC] = 0x02;  // FCRDIV = 1
    regs_[C8] = 0x80;  // LOCRE1
    // Matches IREFS in the C1 value above, so power-on starts with no switch pending.
    irefst_.cur = irefst_.target = 1;
}

std::uint8_t Mcg::read(unsigned offset) const {
    if (offset == S) return status(clock_.now());
    return offset < 16 ? regs_[offset] : 0;
}

void Mcg::write(unsigned offset, std::uint8_t value) {
    if (offset >= 16 || offset == S) return;  // S is read-only
    const Nanos now = clock_.now();
    for (Tracked *t : {&oscinit_, &irefst_, &clkst_, &pllst_, &lock_, &ircst_}) t->settle(now);
    if (offset == SC) {
        value = static_cast<std::uint8_t>(value & ~kScW1c);
    }
    const unsigned old_prdiv = prdiv0(regs_), old_vdiv = vdiv0(regs_);
    regs_[offset] = value;
    if (prdiv0(regs_) != old_prdiv || vdiv0(regs_) != old_vdiv) {
        // New dividers: the PLL loses lock and has to acquire it again.
        lock_.cur = lock_.target = 0;
        lock_.ready = kNever;
    }
    update();
}

void Mcg::write_osc_cr(std::uint8_t value) {
    const Nanos now = clock_.now();
    for (Tracked *t : {&oscinit_, &irefst_, &clkst_, &pllst_, &lock_, &ircst_}) t->settle(now);
    osc_cr_ = value & kOscCrWritable;
    update();
}

// The limits apply to the divided crystal and to the VCO. PRDIV0 = 1 and VDIV0 = 0 give 8 MHz / 2
// = 4 MHz and 4 MHz x 24 = 96 MHz, which passes; PRDIV0 = 0 leaves 8 MHz and fails.
bool Mcg::pll_config_ok() const {
    const std::uint64_t ref = kCrystalHz / (prdiv0(regs_) + 1);
    const std::uint64_t vco = ref * (vdiv0(regs_) + 24);
    return ref >= 2000000 && ref <= 4000000 && vco >= 48000000 && vco <= 100000000;
}

void Mcg::update() {
    const Nanos now = clock_.now();
    // aim() compares with cur, so finished changes must be folded in first. Otherwise a return to
    // the old value would look already done and take no time.
    for (Tracked *t : {&oscinit_, &irefst_, &clkst_, &pllst_, &lock_, &ircst_}) t->settle(now);

    const std::uint8_t c1 = regs_[C1];
    const bool irefs = c1 & kC1IrefS;
    const bool erefs = regs_[C2] & kC2ErefS;
    const bool plls = regs_[C6] & kC6PllS;
    const bool pll_on = plls || (regs_[C5] & kC5PllClkEn);
    const bool requested = erefs && (!irefs || clks(regs_) == 2 || pll_on || (osc_cr_ & kOscErclkEn));
    const bool osc_ok = requested && range0(regs_) != 0;

    oscinit_.aim(osc_ok, now, now, osc_ok ? kOscStartup : 0);
    // kNever here holds back whatever needs the crystal until the oscillator is requested.
    const Nanos osc_ready = oscinit_.target ? oscinit_.ready_time(now) : kNever;

    irefst_.aim(irefs, now, irefs ? now : osc_ready, kSwitch);
    ircst_.aim(regs_[C2] & kC2Ircs, now, now, kSwitch);
    pllst_.aim(plls, now, plls ? osc_ready : now, kSwitch);
    const bool lock = pll_on && osc_ok && pll_config_ok();
    lock_.aim(lock, now, lock ? osc_ready : now, lock ? kPllLock : 0);

    switch (clks(regs_)) {
        case 0:
            // Waits for PLLST to settle first. If oscillator and PLL are both requested at time 0,
            // OSCINIT0 rises at 1,000,000 ns, PLLST at 1,002,000 and CLKST becomes 3 at 1,004,000.
            clkst_.aim(plls ? 3 : 0, now, pllst_.ready_time(now), kSwitch);
            break;
        case 1:
            clkst_.aim(1, now, now, kSwitch);
            break;
        case 2:
            clkst_.aim(2, now, osc_ready, kSwitch);
            break;
        default:
            break;  // reserved encoding: the clock stays where it is
    }
}

std::uint8_t Mcg::status(Nanos t) const {
    std::uint8_t s = 0;
    if (lock_.at(t)) s |= 0x40;
    if (pllst_.at(t)) s |= 0x20;
    if (irefst_.at(t)) s |= 0x10;
    s |= static_cast<std::uint8_t>(clkst_.at(t) << 2);
    if (oscinit_.at(t)) s |= 0x02;
    if (ircst_.at(t)) s |= 0x01;
    return s;
}

std::uint32_t Mcg::fll_hz(Nanos t) const {
    const bool lp = regs_[C2] & kC2Lp;
    if (pllst_.at(t) || (clkst_.at(t) != 0 && lp)) return 0;
    std::uint64_t ref_num, ref_den;
    if (irefst_.at(t)) {
        ref_num = kSlowIrcHz;
        ref_den = 1;
    } else {
        const unsigned frdiv = (regs_[C1] >> 3) & 7u;
        ref_num = ext_hz(t);
        if (range0(regs_) == 0) {
            ref_den = 1u << frdiv;
        } else {
            // The last two settings break the doubling from 32. FRDIV = 3 divides by 256, so 8 MHz
            // gives 31,250 Hz, and the factor 640 makes that 20 MHz.
            ref_den = frdiv == 6 ? 1280 : frdiv == 7 ? 1536 : 32u << frdiv;
        }
    }
    static constexpr unsigned kFactor[2][4] = {{640, 1280, 1920, 2560}, {732, 1464, 2197, 2929}};
    const unsigned factor = kFactor[regs_[C4] >> 7][(regs_[C4] >> 5) & 3u];
    return static_cast<std::uint32_t>(ref_num * factor / ref_den);
}

std::uint32_t Mcg::pll_hz(Nanos t) const {
    const bool pll_on = (regs_[C6] & kC6PllS) || (regs_[C5] & kC5PllClkEn);
    if (!pll_on || !osc_running(t) || !pll_config_ok()) return 0;
    // Multiplying before dividing keeps the result exact: PRDIV0 = 2 and VDIV0 = 0 give 64,000,000
    // Hz. The 64-bit product avoids overflow.
    return static_cast<std::uint32_t>(std::uint64_t{kCrystalHz} * (vdiv0(regs_) + 24) / (prdiv0(regs_) + 1));
}

std::uint32_t Mcg::irc_hz() const {
    if (!ircst_.at(clock_.now())) return kSlowIrcHz;
    // FCRDIV is a power of two: its reset value 1 gives 2 MHz.
    return kFastIrcHz >> ((regs_[SC] >> 1) & 7u);
}

std::uint32_t Mcg::mcgout_hz() const {
    const Nanos t = clock_.now();
    switch (clkst_.at(t)) {
        case 0:
            return fll_hz(t);
        case 1:
            return irc_hz();
        case 2:
            return ext_hz(t);
        default:
            return pll_hz(t);
    }
}

std::uint32_t Mcg::mcgfll_hz() const {
    return fll_hz(clock_.now());
}
std::uint32_t Mcg::mcgpll_hz() const {
    return pll_hz(clock_.now());
}
std::uint32_t Mcg::mcgirclk_hz() const {
    return (regs_[C1] & kC1IrclkEn) ? irc_hz() : 0;
}
std::uint32_t Mcg::oscerclk_hz() const {
    return (osc_cr_ & kOscErclkEn) ? ext_hz(clock_.now()) : 0;
}

std::string Mcg::mode() const {
    const Nanos t = clock_.now();
    const bool lp = regs_[C2] & kC2Lp;
    switch (clkst_.at(t)) {
        case 0:
            return irefst_.at(t) ? "FEI" : "FEE";
        case 1:
            return lp ? "BLPI" : "FBI";
        case 2:
            return lp ? "BLPE" : pllst_.at(t) ? "PBE" : "FBE";
        default:
            return "PEE";
    }
}

Nanos Mcg::next_change() const {
    const Nanos now = clock_.now();
    Nanos next = kNever;
    for (const Tracked *t : {&oscinit_, &irefst_, &clkst_, &pllst_, &lock_, &ircst_}) {
        // A change already reached may still be unsettled, since only writes settle fields, so
        // past times are skipped.
        if (t->ready != kNever && t->ready > now) next = std::min(next, t->ready);
    }
    return next;
}

}  // namespace kestrel::sim
