/*
 * The board: address decoding, SIM (clock gates, clock dividers, COP watchdog),
 * PORTA..E, GPIOA..E with PTD0 wired to the 1-Wire line, and the glue between
 * MCG/OSC0 (mcg.h) and UART0 (uart0.h).
 *
 * Register widths are the chip's: SIM, PORT and GPIO registers are 32 bits and
 * take byte and half-word accesses as lanes of the register; MCG, OSC0 and
 * UART0 registers are 8 bits, and a wider access reaches the neighbouring
 * registers one byte at a time, lowest address first. A misaligned access is a
 * bus error (recorded as Unmapped).
 *
 * Reset values of SIM (chosen to match the chip where it matters, plausible
 * elsewhere): SOPT1 0x80000000, SOPT2 0, SCGC4 0xF0000030 (reserved ones),
 * SCGC5 0x00000182 (reserved ones; LPTMR, TSI and every PORT gate off), SCGC6
 * 0x00000001 (flash controller), SCGC7 0x00000100 (DMA), CLKDIV1 0x00010000
 * (core = MCGOUTCLK, bus = core / 2), COPC 0x0C; SDID, FCFG1/2 and the unique
 * id are fixed read-only values of a KL25Z128 in 80 pins.
 */
#include "board.h"

#include <cstdio>
#include <string>

#include "mcg.h"
#include "onewire/bus.h"
#include "uart0.h"

namespace kestrel::sim {

namespace {

constexpr std::uint32_t kSimBase = 0x40047000u;
constexpr std::uint32_t kPortBase = 0x40049000u;  // PORTA; PORTB..E follow at 0x1000 steps
constexpr std::uint32_t kMcgBase = 0x40064000u;
constexpr std::uint32_t kOscBase = 0x40065000u;
constexpr std::uint32_t kUart0Base = 0x4006A000u;
constexpr std::uint32_t kGpioBase = 0x400FF000u;  // PTA; PTB..PTE follow at 0x40 steps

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
constexpr SimRegInfo kSimRegs[] = {
    {SOPT1, "SOPT1"}, {SOPT1CFG, "SOPT1CFG"}, {SOPT2, "SOPT2"}, {SOPT4, "SOPT4"},   {SOPT5, "SOPT5"},
    {SOPT7, "SOPT7"}, {SDID, "SDID"},         {SCGC4, "SCGC4"}, {SCGC5, "SCGC5"},   {SCGC6, "SCGC6"},
    {SCGC7, "SCGC7"}, {CLKDIV1, "CLKDIV1"},   {FCFG1, "FCFG1"}, {FCFG2, "FCFG2"},   {UIDMH, "UIDMH"},
    {UIDML, "UIDML"}, {UIDL, "UIDL"},         {COPC, "COPC"},   {SRVCOP, "SRVCOP"},
};

const char *sim_reg_name(std::uint32_t offset) {
    for (const auto &r : kSimRegs) {
        if (r.offset == offset) return r.name;
    }
    return nullptr;
}

// Fixed bits that read 1, and the bits that software can change.
constexpr std::uint32_t kScgc4Fixed = 0xF0000030u, kScgc4Writable = 0x00CC1CC0u;
constexpr std::uint32_t kScgc5Fixed = 0x00000182u, kScgc5Writable = 0x00003E21u;
constexpr std::uint32_t kScgc6Fixed = 0x00000000u, kScgc6Writable = 0xAF800003u;
constexpr std::uint32_t kScgc7Writable = 0x00000100u;
constexpr std::uint32_t kScgc4Uart0 = 0x400u;
constexpr std::uint32_t kSopt2Uart0SrcShift = 26, kSopt2PllFllSel = 0x00010000u;

constexpr std::uint32_t kPcrWritable = 0x000F0757u;  // IRQC, MUX, DSE, PFE, SRE, PE, PS
constexpr std::uint32_t kPcrIsf = 1u << 24;
constexpr std::uint32_t kPortGpclr = 0x80, kPortGpchr = 0x84, kPortIsfr = 0xA0;

enum GpioReg : std::uint32_t { PDOR = 0x00, PSOR = 0x04, PCOR = 0x08, PTOR = 0x0C, PDIR = 0x10, PDDR = 0x14 };
const char *const kGpioRegNames[] = {"PDOR", "PSOR", "PCOR", "PTOR", "PDIR", "PDDR"};

const char *const kUartRegNames[] = {"BDH", "BDL", "C1",  "C2",  "S1", "S2",
                                     "C3",  "D",   "MA1", "MA2", "C4", "C5"};
const char *const kMcgRegNames[] = {"C1", "C2",    "C3",    "C4",    "C5", "C6", "S",  nullptr,
                                    "SC", nullptr, "ATCVH", "ATCVL", "C7", "C8", "C9", "C10"};

std::string hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

/* COP timeouts: 2^5, 2^8, 2^10 cycles of the 1 kHz LPO, or 2^13, 2^16, 2^18 bus cycles. */
constexpr unsigned kCopLpoLog2[] = {5, 8, 10};
constexpr unsigned kCopBusLog2[] = {13, 16, 18};

}  // namespace

const char *to_string(BoardFault::Kind kind) {
    switch (kind) {
        case BoardFault::Kind::ClockGateOff:
            return "clock gate off";
        case BoardFault::Kind::Unmapped:
            return "unmapped";
        case BoardFault::Kind::Watchdog:
            return "watchdog";
        case BoardFault::Kind::Firmware:
            return "firmware";
    }
    return "?";
}

struct Board::Impl final : Uart0::Wiring {
    explicit Impl(Board &b) : board(b), mcg(b.clock()), uart(b.clock(), *this), line(b.clock()) {
        for (auto &p : pcr) {
            for (auto &r : p) r = 0;
        }
        pcr[0][0] = 0x00000702u;   // PTA0 SWD_CLK, pull-down
        pcr[0][3] = 0x00000703u;   // PTA3 SWD_DIO, pull-up
        pcr[0][4] = 0x00000703u;   // PTA4 NMI_b, pull-up
        pcr[0][20] = 0x00000703u;  // PTA20 RESET_b, pull-up
        arm_cop();
    }

    Board &board;

    // ---- SIM ----
    std::uint32_t sopt1 = 0x80000000u, sopt1cfg = 0, sopt2 = 0, sopt4 = 0, sopt5 = 0, sopt7 = 0;
    std::uint32_t scgc4 = kScgc4Fixed, scgc5 = kScgc5Fixed, scgc6 = 0x00000001u, scgc7 = 0x00000100u;
    std::uint32_t clkdiv1 = 0x00010000u;
    std::uint32_t copc = 0x0Cu;
    bool copc_written = false;
    bool srvcop_armed = false;  // 0x55 seen, waiting for 0xAA
    Nanos cop_deadline = UINT64_MAX;
    Nanos cop_last_service = 0;
    std::uint64_t cop_generation = 0;
    Scheduler::EventId cop_event = 0;

    // ---- clocks, ports, UART0, 1-Wire ----
    Mcg mcg;
    std::uint32_t pcr[5][32];
    std::uint32_t pdor[5] = {}, pddr[5] = {}, pdir_last[5] = {};
    std::uint32_t gpio_mux[5] = {};  // pins whose MUX is 1 (GPIO)
    Uart0 uart;
    OneWireLine line;
    PinDrive ptd0 = PinDrive::Released;
    std::uint64_t clock_note_generation = 0;
    Scheduler::EventId clock_note_event = 0;

    // ---- Uart0::Wiring ----
    std::uint32_t uart0_clock_hz() const override {
        switch ((sopt2 >> kSopt2Uart0SrcShift) & 3u) {
            case 1:
                return (sopt2 & kSopt2PllFllSel) ? mcg.mcgpll_hz() / 2 : mcg.mcgfll_hz();
            case 2:
                return mcg.oscerclk_hz();
            case 3:
                return mcg.mcgirclk_hz();
            default:
                return 0;
        }
    }
    bool tx_routed() const override { return mux(0, 2) == 2; }
    bool rx_routed() const override { return mux(0, 1) == 2; }

    unsigned mux(unsigned port, unsigned pin) const { return (pcr[port][pin] >> 8) & 7u; }

    std::uint32_t core_hz() const { return mcg.mcgout_hz() / ((clkdiv1 >> 28) + 1); }
    std::uint32_t bus_hz() const { return core_hz() / (((clkdiv1 >> 16) & 7u) + 1); }

    // ---- faults ----
    void fault(BoardFault::Kind kind, std::uint32_t address, bool write, unsigned size, std::string message) {
        board.report_fault(BoardFault{kind, board.now(), address, write, size, std::move(message)});
    }
    void unmapped(std::uint32_t address, bool write, unsigned size, const char *why = nullptr) {
        std::string msg = std::to_string(size) + "-byte " + (write ? "write" : "read") + " at " +
                          hex32(address) + ": " +
                          (why ? why : "no register of the chip's model answers there");
        fault(BoardFault::Kind::Unmapped, address, write, size, std::move(msg));
    }
    void gate_off(std::uint32_t address, bool write, unsigned size, const std::string &reg,
                  const char *gate) {
        fault(BoardFault::Kind::ClockGateOff, address, write, size,
              reg + (write ? " written" : " read") + " while SIM->" + gate + " is off");
    }

    // ---- COP ----
    void arm_cop() {
        board.clock().cancel(cop_event);  // keeps next_event() honest for the runners
        const std::uint64_t generation = ++cop_generation;
        cop_last_service = board.now();
        const unsigned copt = (copc >> 2) & 3u;
        if (copt == 0) {
            cop_deadline = UINT64_MAX;
            return;
        }
        Nanos timeout;
        if (copc & 0x2u) {  // COPCLKS: bus clock
            const std::uint32_t hz = bus_hz();
            const std::uint64_t cycles = std::uint64_t{1} << kCopBusLog2[copt - 1];
            timeout = hz ? (cycles * kSec + hz - 1) / hz : UINT64_MAX / 2;
        } else {
            timeout = (Nanos{1} << kCopLpoLog2[copt - 1]) * kMs;
        }
        cop_deadline = board.now() + timeout;
        cop_event = board.clock().at(cop_deadline, [this, generation] {
            if (generation != cop_generation) return;
            cop_deadline = UINT64_MAX;  // the chip would reset here; report once
            const double ms = static_cast<double>(board.now()) / kMs;
            char buf[200];
            if (!copc_written) {
                std::snprintf(
                    buf, sizeof buf,
                    "COP watchdog expired at %.3f ms: SIM->COPC was never written (0 switches it off)", ms);
            } else {
                std::snprintf(buf, sizeof buf,
                              "COP watchdog expired at %.3f ms: not serviced through SIM->SRVCOP", ms);
            }
            fault(BoardFault::Kind::Watchdog, kSimBase + COPC, false, 0, buf);
        });
    }

    void service_cop(std::uint32_t address) {
        const unsigned copt = (copc >> 2) & 3u;
        if (copt == 0 || cop_deadline == UINT64_MAX) return;
        if ((copc & 0x3u) == 0x3u) {  // windowed, bus clock: only the last 25 % of the period is open
            const Nanos period = cop_deadline - cop_last_service;
            if (board.now() < cop_last_service + period / 4 * 3) {
                cop_deadline = UINT64_MAX;
                ++cop_generation;
                fault(BoardFault::Kind::Watchdog, address, true, 1,
                      "COP serviced through SIM->SRVCOP while its window was closed");
                return;
            }
        }
        arm_cop();
    }

    // ---- SIM ----
    std::uint32_t *sim_storage(std::uint32_t offset) {
        switch (offset) {
            case SOPT1:
                return &sopt1;
            case SOPT1CFG:
                return &sopt1cfg;
            case SOPT2:
                return &sopt2;
            case SOPT4:
                return &sopt4;
            case SOPT5:
                return &sopt5;
            case SOPT7:
                return &sopt7;
            default:
                return nullptr;
        }
    }

    std::uint32_t sim_peek(std::uint32_t offset) const {
        switch (offset) {
            case SOPT1:
                return sopt1;
            case SOPT1CFG:
                return sopt1cfg;
            case SOPT2:
                return sopt2;
            case SOPT4:
                return sopt4;
            case SOPT5:
                return sopt5;
            case SOPT7:
                return sopt7;
            case SDID:
                return 0x25161006u;
            case SCGC4:
                return scgc4;
            case SCGC5:
                return scgc5;
            case SCGC6:
                return scgc6;
            case SCGC7:
                return scgc7;
            case CLKDIV1:
                return clkdiv1;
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
                return copc;
            default:
                return 0;  // SRVCOP reads 0
        }
    }

    void sim_write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
        const std::uint32_t old = sim_peek(offset);
        const std::uint32_t v = (old & ~mask) | (value & mask);
        switch (offset) {
            case SCGC4:
                scgc4 = kScgc4Fixed | (v & kScgc4Writable);
                break;
            case SCGC5:
                scgc5 = kScgc5Fixed | (v & kScgc5Writable);
                break;
            case SCGC6:
                scgc6 = kScgc6Fixed | (v & kScgc6Writable);
                break;
            case SCGC7:
                scgc7 = v & kScgc7Writable;
                break;
            case CLKDIV1:
                clkdiv1 = v & 0xF0070000u;
                board.clocks_changed();
                break;
            case SOPT2:
                sopt2 = v & 0x0C0500E0u;  // UART0SRC, TPMSRC, USBSRC, PLLFLLSEL, CLKOUTSEL
                clocks_touched();
                break;
            case COPC:
                if (!copc_written) {  // write-once after reset; later writes are ignored
                    copc_written = true;
                    copc = v & 0x0Fu;
                    arm_cop();
                }
                break;
            case SRVCOP: {
                const std::uint32_t key = value & mask & 0xFFu;
                if (key == 0x55u) {
                    srvcop_armed = true;
                } else {
                    if (key == 0xAAu && srvcop_armed) service_cop(kSimBase + SRVCOP);
                    srvcop_armed = false;
                }
                break;
            }
            default:
                if (std::uint32_t *reg = sim_storage(offset)) *reg = v;
                break;  // read-only identification registers ignore writes
        }
    }

    // ---- clocks ----
    /* Something in the clock tree changed or will change: a transmitter waiting
     * for a bit clock gets one as soon as it exists. */
    void clocks_touched() {
        board.clocks_changed();
        uart.clock_changed();
        board.clock().cancel(clock_note_event);
        const Nanos next = mcg.next_change();
        if (next == Mcg::kNever) return;
        const std::uint64_t generation = ++clock_note_generation;
        clock_note_event = board.clock().at(next, [this, generation] {
            if (generation == clock_note_generation) clocks_touched();
        });
    }

    // ---- PORT ----
    static bool port_has(std::uint32_t offset) {
        return offset < 0x80 || offset == kPortGpclr || offset == kPortGpchr || offset == kPortIsfr;
    }
    static std::string port_reg_name(unsigned port, std::uint32_t offset) {
        std::string s = std::string("PORT") + static_cast<char>('A' + port) + "->";
        if (offset < 0x80) return s + "PCR[" + std::to_string(offset / 4) + "]";
        if (offset == kPortGpclr) return s + "GPCLR";
        if (offset == kPortGpchr) return s + "GPCHR";
        return s + "ISFR";
    }
    bool port_clocked(unsigned port) const { return (scgc5 >> (9 + port)) & 1u; }

    std::uint32_t port_peek(unsigned port, std::uint32_t offset) const {
        if (offset < 0x80) return pcr[port][offset / 4];
        if (offset == kPortIsfr) {
            std::uint32_t isfr = 0;
            for (unsigned n = 0; n < 32; n++) {
                if (pcr[port][n] & kPcrIsf) isfr |= 1u << n;
            }
            return isfr;
        }
        return 0;  // GPCLR/GPCHR are write-only
    }

    void port_write(unsigned port, std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
        const std::uint32_t v = value & mask;
        if (offset < 0x80) {
            std::uint32_t &r = pcr[port][offset / 4];
            r = (r & ~(mask & kPcrWritable)) | (v & kPcrWritable);
            if (v & kPcrIsf) r &= ~kPcrIsf;
        } else if (offset == kPortGpclr || offset == kPortGpchr) {
            const unsigned first = offset == kPortGpclr ? 0 : 16;
            for (unsigned n = 0; n < 16; n++) {
                if ((v >> (16 + n)) & 1u) {
                    std::uint32_t &r = pcr[port][first + n];
                    r = (r & ~(kPcrWritable & 0xFFFFu)) | (v & kPcrWritable & 0xFFFFu);
                }
            }
        } else if (offset == kPortIsfr) {
            for (unsigned n = 0; n < 32; n++) {
                if ((v >> n) & 1u) pcr[port][n] &= ~kPcrIsf;
            }
        }
        update_gpio_mux(port);
        if (port == 3) update_ptd0();
    }

    void update_gpio_mux(unsigned port) {
        std::uint32_t m = 0;
        for (unsigned n = 0; n < 32; n++) {
            if (mux(port, n) == 1) m |= 1u << n;
        }
        gpio_mux[port] = m;
    }

    // ---- GPIO ----
    /* Input levels of a port's pins: PTD0 is the 1-Wire line, other pins that the
     * GPIO drives read back their own output, the rest read 0. A pin without a
     * digital function (MUX 0) reads 0. */
    std::uint32_t pins(unsigned port) const {
        std::uint32_t in = pdor[port] & pddr[port] & gpio_mux[port];
        if (port == 3) {
            in &= ~1u;
            if (mux(3, 0) != 0 && line.level()) in |= 1u;
        }
        return in;
    }

    std::uint32_t gpio_read(unsigned port, std::uint32_t offset) {
        switch (offset) {
            case PDOR:
                return pdor[port];
            case PDDR:
                return pddr[port];
            case PDIR:
                // With the port's clock gate off the input register keeps its last value.
                if (port_clocked(port)) {
                    pdir_last[port] = pins(port);
                    if (port == 3 && mux(3, 0) != 0) line.master_sampled();
                }
                return pdir_last[port];
            default:
                return 0;  // PSOR, PCOR, PTOR are write-only
        }
    }

    std::uint32_t gpio_peek(unsigned port, std::uint32_t offset) const {
        switch (offset) {
            case PDOR:
                return pdor[port];
            case PDDR:
                return pddr[port];
            case PDIR:
                return port_clocked(port) ? pins(port) : pdir_last[port];
            default:
                return 0;
        }
    }

    void gpio_write(unsigned port, std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
        const std::uint32_t v = value & mask;
        switch (offset) {
            case PDOR:
                pdor[port] = (pdor[port] & ~mask) | v;
                break;
            case PSOR:
                pdor[port] |= v;
                break;
            case PCOR:
                pdor[port] &= ~v;
                break;
            case PTOR:
                pdor[port] ^= v;
                break;
            case PDDR:
                pddr[port] = (pddr[port] & ~mask) | v;
                break;
            default:
                return;  // PDIR is read-only
        }
        if (port == 3) update_ptd0();
    }

    void update_ptd0() {
        PinDrive d = PinDrive::Released;
        if (mux(3, 0) == 1 && (pddr[3] & 1u)) d = (pdor[3] & 1u) ? PinDrive::High : PinDrive::Low;
        if (d != ptd0) {
            ptd0 = d;
            line.set_master_drive(d);
        }
    }

    // ---- decoding ----
    enum class Block { None, Sim, Port, Mcg, Osc, Uart, Gpio };
    struct Target {
        Block block = Block::None;
        unsigned index = 0;        // port number
        std::uint32_t offset = 0;  // register offset in the block (32-bit blocks: aligned)
    };

    /* The register that holds the byte at `address`, if the model has one. */
    static Target decode(std::uint32_t address) {
        Target t;
        switch (address >> 12) {
            case kSimBase >> 12:
            case (kSimBase >> 12) + 1: {
                const std::uint32_t off = (address - kSimBase) & ~3u;
                if (sim_reg_name(off)) t = {Block::Sim, 0, off};
                break;
            }
            case kPortBase >> 12:
            case (kPortBase >> 12) + 1:
            case (kPortBase >> 12) + 2:
            case (kPortBase >> 12) + 3:
            case (kPortBase >> 12) + 4: {
                const std::uint32_t off = address & 0xFFCu;
                if (port_has(off)) t = {Block::Port, (address - kPortBase) >> 12, off};
                break;
            }
            case kMcgBase >> 12: {
                const std::uint32_t off = address & 0xFFFu;
                if (Mcg::has_register(off)) t = {Block::Mcg, 0, off};
                break;
            }
            case kOscBase >> 12:
                if ((address & 0xFFFu) == 0) t = {Block::Osc, 0, 0};
                break;
            case kUart0Base >> 12: {
                const std::uint32_t off = address & 0xFFFu;
                if (off < Uart0::kRegisterCount) t = {Block::Uart, 0, off};
                break;
            }
            case kGpioBase >> 12: {
                const std::uint32_t rel = address - kGpioBase;
                const std::uint32_t off = rel & 0x3Cu;
                if (rel < 5 * 0x40 && off <= PDDR) t = {Block::Gpio, rel / 0x40, off};
                break;
            }
            default:
                break;
        }
        return t;
    }

    static bool wide(Block b) { return b == Block::Sim || b == Block::Port || b == Block::Gpio; }

    std::string reg_name(const Target &t) const {
        switch (t.block) {
            case Block::Sim:
                return std::string("SIM->") + sim_reg_name(t.offset);
            case Block::Port:
                return port_reg_name(t.index, t.offset);
            case Block::Mcg:
                return std::string("MCG->") + kMcgRegNames[t.offset];
            case Block::Osc:
                return "OSC0->CR";
            case Block::Uart:
                return std::string("UART0->") + kUartRegNames[t.offset];
            case Block::Gpio:
                return std::string("GPIO") + static_cast<char>('A' + t.index) + "->" +
                       kGpioRegNames[t.offset / 4];
            case Block::None:
                break;
        }
        return "?";
    }

    /* The access may go ahead: the register exists and its clock gate is on.
     * Otherwise the fault is recorded. */
    bool admit(const Target &t, std::uint32_t address, bool write, unsigned size) {
        if (t.block == Block::None) {
            unmapped(address, write, size);
            return false;
        }
        if (t.block == Block::Port && !port_clocked(t.index)) {
            static const char *const kGates[] = {"SCGC5.PORTA", "SCGC5.PORTB", "SCGC5.PORTC", "SCGC5.PORTD",
                                                 "SCGC5.PORTE"};
            gate_off(address, write, size, reg_name(t), kGates[t.index]);
            return false;
        }
        if (t.block == Block::Uart && !(scgc4 & kScgc4Uart0)) {
            gate_off(address, write, size, reg_name(t), "SCGC4.UART0");
            return false;
        }
        return true;
    }

    std::uint32_t read_wide(const Target &t) {
        switch (t.block) {
            case Block::Sim:
                return sim_peek(t.offset);
            case Block::Port:
                return port_peek(t.index, t.offset);
            default:
                return gpio_read(t.index, t.offset);
        }
    }
    std::uint32_t peek_wide(const Target &t) const {
        switch (t.block) {
            case Block::Sim:
                return sim_peek(t.offset);
            case Block::Port:
                return port_peek(t.index, t.offset);
            default:
                return gpio_peek(t.index, t.offset);
        }
    }
    void write_wide(const Target &t, std::uint32_t value, std::uint32_t mask) {
        switch (t.block) {
            case Block::Sim:
                sim_write(t.offset, value, mask);
                break;
            case Block::Port:
                port_write(t.index, t.offset, value, mask);
                break;
            default:
                gpio_write(t.index, t.offset, value, mask);
                break;
        }
    }

    std::uint8_t read_byte(const Target &t) {
        switch (t.block) {
            case Block::Mcg:
                return mcg.read(t.offset);
            case Block::Osc:
                return mcg.osc_cr();
            default:
                return uart.read(t.offset);
        }
    }
    std::uint8_t peek_byte(const Target &t) const {
        switch (t.block) {
            case Block::Mcg:
                return mcg.read(t.offset);
            case Block::Osc:
                return mcg.osc_cr();
            default:
                return uart.peek(t.offset);
        }
    }
    void write_byte(const Target &t, std::uint8_t value) {
        switch (t.block) {
            case Block::Mcg:
                mcg.write(t.offset, value);
                clocks_touched();
                break;
            case Block::Osc:
                mcg.write_osc_cr(value);
                clocks_touched();
                break;
            default:
                uart.write(t.offset, value);
                break;
        }
    }

    static bool valid(std::uint32_t address, unsigned size) {
        return (size == 1 || size == 2 || size == 4) && address % size == 0;
    }
    static std::uint32_t lane_mask(std::uint32_t address, unsigned size) {
        const std::uint32_t m = size == 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1u);
        return m << (8 * (address & 3u));
    }

    std::uint32_t read(std::uint32_t address, unsigned size) {
        if (!valid(address, size)) {
            unmapped(address, false, size, "misaligned or of a size the bus does not have");
            return 0;
        }
        const Target t = decode(address);
        if (wide(t.block) || t.block == Block::None) {
            if (!admit(t, address, false, size)) return 0;
            return (read_wide(t) & lane_mask(address, size)) >> (8 * (address & 3u));
        }
        if (size == 1) {
            if (!admit(t, address, false, size)) return 0;
            return read_byte(t);
        }
        Target parts[4];
        for (unsigned i = 0; i < size; i++) {
            parts[i] = decode(address + i);
            if (parts[i].block == Block::None) {
                unmapped(address, false, size, "the access reaches past the last register of the block");
                return 0;
            }
            if (!admit(parts[i], address, false, size)) return 0;
        }
        std::uint32_t v = 0;
        for (unsigned i = 0; i < size; i++) v |= std::uint32_t{read_byte(parts[i])} << (8 * i);
        return v;
    }

    void write(std::uint32_t address, unsigned size, std::uint32_t value) {
        if (!valid(address, size)) {
            unmapped(address, true, size, "misaligned or of a size the bus does not have");
            return;
        }
        const Target t = decode(address);
        if (wide(t.block) || t.block == Block::None) {
            if (!admit(t, address, true, size)) return;
            write_wide(t, value << (8 * (address & 3u)), lane_mask(address, size));
            return;
        }
        if (size == 1) {
            if (admit(t, address, true, size)) write_byte(t, static_cast<std::uint8_t>(value));
            return;
        }
        Target parts[4];
        for (unsigned i = 0; i < size; i++) {
            parts[i] = decode(address + i);
            if (parts[i].block == Block::None) {
                unmapped(address, true, size, "the access reaches past the last register of the block");
                return;
            }
            if (!admit(parts[i], address, true, size)) return;
        }
        for (unsigned i = 0; i < size; i++) write_byte(parts[i], static_cast<std::uint8_t>(value >> (8 * i)));
    }

    Nanos steady_until(std::uint32_t address, unsigned size) const {
        if (!valid(address, size)) return 0;
        Nanos until = UINT64_MAX;
        for (unsigned i = 0; i < size; i++) {
            const Target t = decode(address + i);
            switch (t.block) {
                case Block::Sim:
                    break;
                case Block::Port:
                    if (!port_clocked(t.index)) return 0;
                    break;
                case Block::Gpio:
                    if (t.offset == PDIR) return 0;
                    break;
                case Block::Uart:
                    if (!(scgc4 & kScgc4Uart0)) return 0;
                    until = std::min(until, uart.steady_until(t.offset));
                    break;
                case Block::Mcg:
                case Block::Osc:
                case Block::None:
                    return 0;
            }
            if (wide(t.block)) break;
        }
        return until;
    }

    std::uint32_t peek(std::uint32_t address, unsigned size) const {
        if (!valid(address, size)) return 0;
        const Target t = decode(address);
        if (t.block == Block::None) return 0;
        if (wide(t.block)) return (peek_wide(t) & lane_mask(address, size)) >> (8 * (address & 3u));
        std::uint32_t v = 0;
        for (unsigned i = 0; i < size; i++) {
            const Target p = decode(address + i);
            if (p.block != Block::None) v |= std::uint32_t{peek_byte(p)} << (8 * i);
        }
        return v;
    }
};

struct Board::Subscription::Watchers {
    std::vector<std::pair<int, std::function<void()>>> fns;
    int last = 0;
};

Board::Subscription &Board::Subscription::operator=(Subscription &&other) noexcept {
    if (this != &other) {
        reset();
        watchers_ = std::move(other.watchers_);
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

void Board::Subscription::reset() {
    if (auto w = watchers_.lock()) {
        for (auto it = w->fns.begin(); it != w->fns.end(); ++it) {
            if (it->first == id_) {
                w->fns.erase(it);
                break;
            }
        }
    }
    watchers_.reset();
    id_ = 0;
}

Board::Board()
    : clock_watchers_(std::make_shared<Subscription::Watchers>()), impl_(std::make_unique<Impl>(*this)) {
    clocks_changed();
}
Board::~Board() = default;

Board::Subscription Board::on_clock_change(std::function<void()> fn) {
    const int id = ++clock_watchers_->last;
    clock_watchers_->fns.emplace_back(id, std::move(fn));
    return Subscription(clock_watchers_, id);
}

void Board::clocks_changed() {
    if (!impl_) return;  // during construction: the constructor computes them once it is done
    const std::uint32_t core = impl_->core_hz(), bus = impl_->bus_hz();
    if (core == core_hz_ && bus == bus_hz_) return;
    core_hz_ = core;
    bus_hz_ = bus;
    // By index: a subscriber may subscribe another.
    for (std::size_t i = 0; i < clock_watchers_->fns.size(); ++i) clock_watchers_->fns[i].second();
}

bool Board::read_samples_pin(std::uint32_t address) const {
    const Impl::Target t = Impl::decode(address);
    return t.block == Impl::Block::Gpio && t.index == 3 && t.offset == PDIR;
}

bool Board::maps(std::uint32_t address) const {
    return Impl::decode(address).block != Impl::Block::None;
}
std::uint32_t Board::read(std::uint32_t address, unsigned size) {
    return impl_->read(address, size);
}
void Board::write(std::uint32_t address, unsigned size, std::uint32_t value) {
    impl_->write(address, size, value);
}
std::uint32_t Board::peek(std::uint32_t address, unsigned size) const {
    return impl_->peek(address, size);
}
Nanos Board::steady_until(std::uint32_t address, unsigned size) const {
    return impl_->steady_until(address, size);
}

std::uint32_t Board::oscerclk_hz() const {
    return impl_->mcg.oscerclk_hz();
}
std::uint32_t Board::uart0_clock_hz() const {
    return impl_->uart0_clock_hz();
}
std::uint32_t Board::mcgout_hz() const {
    return impl_->mcg.mcgout_hz();
}
std::uint32_t Board::mcgfll_hz() const {
    return impl_->mcg.mcgfll_hz();
}
std::uint32_t Board::mcgpll_hz() const {
    return impl_->mcg.mcgpll_hz();
}
std::uint32_t Board::mcgirclk_hz() const {
    return impl_->mcg.mcgirclk_hz();
}
std::string Board::mcg_mode() const {
    return impl_->mcg.mode();
}
bool Board::watchdog_disabled() const {
    return ((impl_->copc >> 2) & 3u) == 0;
}
Nanos Board::watchdog_deadline() const {
    return impl_->cop_deadline;
}
PinDrive Board::ptd0_drive() const {
    return impl_->ptd0;
}

Uart0 &Board::uart0() {
    return impl_->uart;
}
OneWireLine &Board::onewire() {
    return impl_->line;
}

void Board::report_fault(BoardFault fault) {
    faults_.push_back(fault);
    if (on_fault_) on_fault_(faults_.back());
}

}  // namespace kestrel::sim
