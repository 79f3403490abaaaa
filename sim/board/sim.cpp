/*
 * Models the chip's clock gates, dividers and source selection, plus a watchdog built on the
 * scheduler. A write is merged with the current value from peek(), cut down to the bits that can
 * change and stored; writes to the dividers or the source selection are then announced through the
 * wiring. Frequencies are not cached but worked out from the MCG's outputs on request. The
 * watchdog counts from construction, and both the first COPC write and an accepted 0x55, 0xAA pair
 * restart it through arm_cop().
 */
#include "sim.h"

#include <cstdio>

#include "mcg.h"

namespace kestrel::sim {

namespace {

enum SimReg : std::uint32_t {
    SOPT1 = 0x0000,
    SOPT1CFG = 0x0004,
    SOPT2 = 0x1004,
    SOPT4 = 0x100C,
    SOPT5 = 0x1010,
    SOPT7 = 0x1018,
    SDID = 0x1024,
    SCGC4 = 0x1034,
    SCGC5 = 0x1038,
    SCGC6 = 0x103C,
    SCGC7 = 0x1040,
    CLKDIV1 = 0x1044,
    FCFG1 = 0x104C,
    FCFG2 = 0x1050,
    UIDMH = 0x1058,
    UIDML = 0x105C,
    UIDL = 0x1060,
    COPC = 0x1100,
    SRVCOP = 0x1104,
};

struct SimRegInfo {
    std::uint32_t offset;
    const char *name;
};
// has() and name() go by this table, so an offset added to the enum is not recognised as a
// register until it has an entry here.
constexpr SimRegInfo kSimRegs[] = {
    {SOPT1, "SOPT1"}, {SOPT1CFG, "SOPT1CFG"}, {SOPT2, "SOPT2"}, {SOPT4, "SOPT4"},   {SOPT5, "SOPT5"},
    {SOPT7, "SOPT7"}, {SDID, "SDID"},         {SCGC4, "SCGC4"}, {SCGC5, "SCGC5"},   {SCGC6, "SCGC6"},
    {SCGC7, "SCGC7"}, {CLKDIV1, "CLKDIV1"},   {FCFG1, "FCFG1"}, {FCFG2, "FCFG2"},   {UIDMH, "UIDMH"},
    {UIDML, "UIDML"}, {UIDL, "UIDL"},         {COPC, "COPC"},   {SRVCOP, "SRVCOP"},
};

// Fixed bits that read 1, and the bits that software can change.
constexpr std::uint32_t kScgc4Fixed = 0xF0000030u, kScgc4Writable = 0x00CC1CC0u;
// Writable bits 9 to 13 are the gates that port_clocked() tests, with port 0 at bit 9.
constexpr std::uint32_t kScgc5Fixed = 0x00000182u, kScgc5Writable = 0x00003E21u;
constexpr std::uint32_t kScgc6Fixed = 0x00000000u, kScgc6Writable = 0xAF800003u;
constexpr std::uint32_t kScgc7Writable = 0x00000100u;
constexpr std::uint32_t kSopt2Uart0SrcShift = 26, kSopt2PllFllSel = 0x00010000u;

/* COP timeouts: 2^5, 2^8, 2^10 cycles of the 1 kHz LPO, or 2^13, 2^16, 2^18 bus cycles. */
constexpr unsigned kCopLpoLog2[] = {5, 8, 10};
// Both tables are indexed by COPT - 1, since COPT 0 means off and never reaches them.
constexpr unsigned kCopBusLog2[] = {13, 16, 18};

}  // namespace

Sim::Sim(Scheduler &clock, const Mcg &mcg, Wiring &wiring)
    : clock_(clock), mcg_(mcg), wiring_(wiring), scgc4_(kScgc4Fixed), scgc5_(kScgc5Fixed) {
    // With COPC at 0x0C, COPT is 3 on the LPO, so the first timeout is 2^10 ms = 1024 ms. This
    // path does not query the MCG.
    arm_cop();
}

// Returns null for an unlisted offset. name() appends the result unchecked, so it may be called
// only where has() is true.
const char *Sim::reg_name(std::uint32_t offset) {
    for (const auto &r : kSimRegs) {
        if (r.offset == offset) return r.name;
    }
    return nullptr;
}

std::uint32_t Sim::core_hz() const {
    // The field holds the divisor minus one, so the divisor is 1 to 16 and cannot be zero.
    return mcg_.mcgout_hz() / ((clkdiv1_ >> 28) + 1);
}
std::uint32_t Sim::bus_hz() const {
    // Divides the core clock, not the MCG output: at CLKDIV1 0x00010000 an output of 48 MHz gives
    // core 48 MHz and bus 24 MHz.
    return core_hz() / (((clkdiv1_ >> 16) & 7u) + 1);
}
// The PLL is halved before it reaches the UART, the FLL is not. Source 0 yields 0, which callers
// must take as no clock.
std::uint32_t Sim::uart0_clock_hz() const {
    switch ((sopt2_ >> kSopt2Uart0SrcShift) & 3u) {
        case 1:
            return (sopt2_ & kSopt2PllFllSel) ? mcg_.mcgpll_hz() / 2 : mcg_.mcgfll_hz();
        case 2:
            return mcg_.oscerclk_hz();
        case 3:
            return mcg_.mcgirclk_hz();
        default:
            return 0;
    }
}

// Covers only registers whose writes are stored whole and have no effect; null makes write() drop
// the value.
std::uint32_t *Sim::storage(std::uint32_t offset) {
    switch (offset) {
        case SOPT1:
            return &sopt1_;
        case SOPT1CFG:
            return &sopt1cfg_;
        case SOPT4:
            return &sopt4_;
        case SOPT5:
            return &sopt5_;
        case SOPT7:
            return &sopt7_;
        default:
            return nullptr;
    }
}

std::uint32_t Sim::peek(std::uint32_t offset) const {
    switch (offset) {
        case SOPT1:
            return sopt1_;
        case SOPT1CFG:
            return sopt1cfg_;
        case SOPT2:
            return sopt2_;
        case SOPT4:
            return sopt4_;
        case SOPT5:
            return sopt5_;
        case SOPT7:
            return sopt7_;
        case SDID:
            return 0x25161006u;
        case SCGC4:
            return scgc4_;
        case SCGC5:
            return scgc5_;
        case SCGC6:
            return scgc6_;
        case SCGC7:
            return scgc7_;
        case CLKDIV1:
            return clkdiv1_;
        case FCFG1:
            return 0x07000000u;
        case FCFG2:
            return 0x0F800000u;
        case UIDMH:
            return 0x0000FFFFu;
        case UIDML:
            return 0x4E453135u;
        case UIDL:
            return 0x2003001Du;
        case COPC:
            return copc_;
        default:
            return 0;  // SRVCOP reads 0
    }
}

void Sim::write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
    // Bits outside the mask keep their value: writing 0x400 under mask 0xFF00 to SCGC4 at
    // 0xF0000030 gives 0xF0000430.
    const std::uint32_t v = (peek(offset) & ~mask) | (value & mask);
    switch (offset) {
        case SCGC4:
            scgc4_ = kScgc4Fixed | (v & kScgc4Writable);
            break;
        case SCGC5:
            scgc5_ = kScgc5Fixed | (v & kScgc5Writable);
            break;
        case SCGC6:
            scgc6_ = kScgc6Fixed | (v & kScgc6Writable);
            break;
        case SCGC7:
            scgc7_ = v & kScgc7Writable;
            break;
        case CLKDIV1:
            // Stored before the notification, so that core_hz() and bus_hz() already give the new
            // values if the receiver asks for them.
            clkdiv1_ = v & 0xF0070000u;
            wiring_.clocks_written(true);
            break;
        case SOPT2:
            sopt2_ = v & 0x0C0500E0u;  // UART0SRC, TPMSRC, USBSRC, PLLFLLSEL, CLKOUTSEL
            wiring_.clocks_written(false);
            break;
        case COPC:
            // Any first write uses up the one chance, even if it changes nothing, and restarts the
            // period.
            if (!copc_written_) {  // write-once after reset; later writes are ignored
                copc_written_ = true;
                copc_ = v & 0x0Fu;
                arm_cop();
            }
            break;
        case SRVCOP: {
            // Uses the written bits rather than the merged value, so a write that leaves out the
            // low byte counts as key 0 and breaks the sequence.
            const std::uint32_t key = value & mask & 0xFFu;
            if (key == 0x55u) {
                srvcop_armed_ = true;
            } else {
                // The flag is cleared after either outcome, so each service needs a fresh 0x55.
                // Repeating 0x55 before 0xAA is accepted.
                if (key == 0xAAu && srvcop_armed_) service_cop(kBase + SRVCOP);
                srvcop_armed_ = false;
            }
            break;
        }
        default:
            if (std::uint32_t *reg = storage(offset)) *reg = v;
            break;  // read-only identification registers ignore writes
    }
}

void Sim::arm_cop() {
    clock_.cancel(cop_event_);  // keeps next_event() honest for the runners
    // The callback keeps its own number and does nothing once a newer one exists. This also
    // silences an event that service_cop() leaves queued.
    const std::uint64_t generation = ++cop_generation_;
    cop_last_service_ = clock_.now();
    const unsigned copt = (copc_ >> 2) & 3u;
    if (copt == 0) {
        cop_deadline_ = UINT64_MAX;
        return;
    }
    Nanos timeout;
    if (copc_ & 0x2u) {  // COPCLKS: bus clock
        const std::uint32_t hz = bus_hz();
        const std::uint64_t cycles = std::uint64_t{1} << kCopBusLog2[copt - 1];
        // Rounds up so the timeout is never short: COPT 1 at 24 MHz is 8192 cycles, or 341334 ns.
        // With no bus clock, half the range stands for never and leaves room to add now() without
        // wrapping.
        timeout = hz ? (cycles * kSec + hz - 1) / hz : UINT64_MAX / 2;
    } else {
        timeout = (Nanos{1} << kCopLpoLog2[copt - 1]) * kMs;
    }
    cop_deadline_ = clock_.now() + timeout;
    cop_event_ = clock_.at(cop_deadline_, [this, generation] {
        if (generation != cop_generation_) return;
        // This also makes service_cop() return early from now on; only a first COPC write can
        // still start a new period.
        cop_deadline_ = UINT64_MAX;  // the chip would reset here; report once
        const double ms = static_cast<double>(clock_.now()) / kMs;
        char buf[200];
        if (!copc_written_) {
            std::snprintf(buf, sizeof buf,
                          "COP watchdog expired at %.3f ms: SIM->COPC was never written (0 switches it off)",
                          ms);
        } else {
            std::snprintf(buf, sizeof buf,
                          "COP watchdog expired at %.3f ms: not serviced through SIM->SRVCOP", ms);
        }
        wiring_.fault(BoardFault::Kind::Watchdog, kBase + COPC, false, 0, buf);
    });
}

void Sim::service_cop(std::uint32_t address) {
    const unsigned copt = (copc_ >> 2) & 3u;
    if (copt == 0 || cop_deadline_ == UINT64_MAX) return;
    if ((copc_ & 0x3u) == 0x3u) {  // windowed, bus clock: only the last 25 % of the period is open
        const Nanos period = cop_deadline_ - cop_last_service_;
        // Dividing first keeps the huge no-clock period from overflowing. For a period of 341334
        // ns the window opens 255999 ns after the last service.
        if (clock_.now() < cop_last_service_ + period / 4 * 3) {
            cop_deadline_ = UINT64_MAX;
            // The expiry event is still queued; the new number turns it into a no-op, so the early
            // service is the only fault reported.
            ++cop_generation_;
            wiring_.fault(BoardFault::Kind::Watchdog, address, true, 1,
                          "COP serviced through SIM->SRVCOP while its window was closed");
            return;
        }
    }
    arm_cop();
}

}  // namespace kestrel::sim
