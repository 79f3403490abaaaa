// SIM: reset state, clock-gate and unmapped faults, access widths, the COP watchdog.
#include <cstdio>
#include <ostream>
#include <string>

#include "board/uart0.h"
#include "board_fixture.h"
#include "support/test_name.h"

namespace kestrel::sim::testing {
namespace {

// Drives the simulated board through register accesses at chosen points in simulated time and
// checks the values read back, the faults recorded and the watchdog deadline. A refused access
// neither throws nor stops a test: a read returns 0 and the fault joins b.faults(), which the
// tests then count or inspect. The gate and unmapped suites run one body over a table of
// addresses, and the COP tests step time to just before and exactly onto a deadline.
TEST_F(BoardTest, ResetStateIsFeiWithEveryGateOffAndTheWatchdogRunning) {
    EXPECT_EQ(r32(kScgc5) & 0x3E00u, 0u);
    EXPECT_EQ(r32(kScgc4) & kGateUart0, 0u);
    EXPECT_EQ(r32(kCopc), 0x0Cu);
    EXPECT_EQ(r32(kClkdiv1), 0x00010000u);
    EXPECT_EQ(b.mcg_mode(), "FEI");
    EXPECT_EQ(b.core_hz(), 20971520u);  // 640 x 32.768 kHz
    EXPECT_EQ(b.bus_hz(), 10485760u);
    EXPECT_EQ(b.oscerclk_hz(), 0u);
    EXPECT_EQ(b.uart0_clock_hz(), 0u);
    EXPECT_FALSE(b.watchdog_disabled());
    EXPECT_TRUE(b.faults().empty());
}

// The message is the exact fault text expected, register name included, and also serves as the
// case's printed form. The size is in bytes.
struct GateCase {
    std::uint32_t address;
    bool write;
    unsigned size;
    const char *message;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// GateCase.
void PrintTo(const GateCase &c, std::ostream *os) {
    *os << c.message;
}

class ClockGate : public BoardTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(ClockGate, AccessWithTheGateOffFaultsAndHasNoEffect) {
    const GateCase &c = GetParam();
    std::vector<BoardFault> seen;
    b.on_fault([&](const BoardFault &f) { seen.push_back(f); });
    // Time is moved off zero so that the check on f.when can tell a real timestamp from a default
    // one.
    after(5 * kUs);
    // peek looks at the register without raising a fault even with the gate off; otherwise the
    // count of one below would not hold.
    const std::uint32_t before = b.peek(c.address, c.size);
    if (c.write) {
        b.write(c.address, c.size, 0x200);
    } else {
        EXPECT_EQ(b.read(c.address, c.size), 0u);
    }
    ASSERT_EQ(seen.size(), 1u);
    const BoardFault &f = b.faults().at(0);
    EXPECT_EQ(f.kind, BoardFault::Kind::ClockGateOff);
    EXPECT_EQ(f.address, c.address);
    EXPECT_EQ(f.write, c.write);
    EXPECT_EQ(f.size, c.size);
    EXPECT_EQ(f.when, 5 * kUs);
    EXPECT_EQ(f.message, c.message);
    EXPECT_EQ(b.peek(c.address, c.size), before);
}

// PCR registers are four bytes apart, so PORTA + 4 is PCR[1] and 0x4004D008 is PCR[2] of PORTE.
// The last case spans several 8-bit registers yet expects a single fault, named after the first.
INSTANTIATE_TEST_SUITE_P(
    Gates, ClockGate,
    ::testing::Values(GateCase{kPortA + 4, true, 4, "PORTA->PCR[1] written while SIM->SCGC5.PORTA is off"},
                      GateCase{kPortD, false, 4, "PORTD->PCR[0] read while SIM->SCGC5.PORTD is off"},
                      GateCase{kPortD + 0xA0, false, 4, "PORTD->ISFR read while SIM->SCGC5.PORTD is off"},
                      GateCase{0x4004D008u, true, 2, "PORTE->PCR[2] written while SIM->SCGC5.PORTE is off"},
                      GateCase{kS1, false, 1, "UART0->S1 read while SIM->SCGC4.UART0 is off"},
                      GateCase{kD, true, 1, "UART0->D written while SIM->SCGC4.UART0 is off"},
                      GateCase{kUart0, true, 4, "UART0->BDH written while SIM->SCGC4.UART0 is off"}),
    ::kestrel::test::PrintedName());

TEST_F(BoardTest, GatesOnlyTheirOwnBlock) {
    set32(kScgc5, kGatePortD);
    w32(kPortD, 0x100);
    EXPECT_EQ(r32(kPortD), 0x100u);
    EXPECT_EQ(r32(kGpioD + kPddr), 0u);  // GPIO is not behind a gate
    EXPECT_TRUE(b.faults().empty());
    r32(kPortA);
    ASSERT_EQ(b.faults().size(), 1u);
    EXPECT_EQ(b.faults()[0].kind, BoardFault::Kind::ClockGateOff);
}

class Unmapped : public BoardTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(Unmapped, FaultsWithTheAddressInTheMessage) {
    const std::uint32_t a = GetParam();
    // With these gates open, a fault in the PORT or UART0 ranges can no longer be ClockGateOff.
    set32(kScgc5, 0x3E00u);
    set32(kScgc4, kGateUart0);
    EXPECT_FALSE(b.maps(a));
    // One-byte accesses are aligned at any address. A wider one at 0x40065001 would fault for
    // misalignment, which is also reported as Unmapped, and prove nothing about the map.
    EXPECT_EQ(b.read(a, 1), 0u);
    b.write(a, 1, 0xFF);
    ASSERT_EQ(b.faults().size(), 2u);
    for (const BoardFault &f : b.faults()) {
        EXPECT_EQ(f.kind, BoardFault::Kind::Unmapped);
        EXPECT_EQ(f.address, a);
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", a);
        EXPECT_NE(f.message.find(hex), std::string::npos) << f.message;
    }
    EXPECT_FALSE(b.faults()[0].write);
    EXPECT_TRUE(b.faults()[1].write);
}

INSTANTIATE_TEST_SUITE_P(Addresses, Unmapped,
                         ::testing::Values(0x40038000u,   // FTM0: not modelled
                                           0x40047008u,   // gap in SIM
                                           0x40048030u,   // gap before SCGC4
                                           0x40064007u,   // gap in MCG
                                           0x40065001u,   // past OSC0->CR
                                           0x4006A00Cu,   // past UART0->C5
                                           0x4004C088u,   // gap in PORTD
                                           0x400FF018u,   // gap after GPIOA->PDDR
                                           0x400FF140u,   // past GPIOE
                                           0x400F0000u),  // nothing there
                         [](const auto &info) {
                             // GoogleTest needs unique names of letters, digits and underscores.
                             // "at_0x40038000" takes 13 characters plus the terminator, which fits
                             // in 16.
                             char name[16];
                             std::snprintf(name, sizeof name, "at_0x%08X", static_cast<unsigned>(info.param));
                             return std::string(name);
                         });

TEST_F(BoardTest, MapsTheModelledRegisters) {
    // kUart0 + 11 is the last mapped UART0 byte: offset 12, 0x4006A00C, is in the Unmapped list.
    for (std::uint32_t a : {kSopt2, kScgc4, kScgc5, kClkdiv1, kCopc, kSrvcop, kMcgC1, kMcgS, kOsc0Cr, kPortA,
                            kPortD + 0x7C, kPortD + 0xA0, kGpioD + kPdir, 0x400FF114u, kUart0, kUart0 + 11}) {
        EXPECT_TRUE(b.maps(a)) << std::hex << a;
    }
}

// An access must start at a multiple of its size, even when it lies wholly inside one register, as
// the two-byte read at offset 1 does.
TEST_F(BoardTest, MisalignedAccessFaults) {
    b.read(kScgc5 + 1, 4);
    b.write(kScgc5 + 2, 4, 0);
    b.read(kScgc5 + 1, 2);
    ASSERT_EQ(b.faults().size(), 3u);
    for (const auto &f : b.faults()) EXPECT_EQ(f.kind, BoardFault::Kind::Unmapped);
}

TEST_F(BoardTest, NarrowAccessesReachTheirLaneOfAWideRegister) {
    // Bits 1, 7 and 8 of SCGC5 are fixed at one (0x182). Adding 0x1000 gives 0x1182, so byte 1
    // reads back 0x11 rather than the 0x10 written.
    b.write(kScgc5 + 1, 1, 0x10);  // byte 1 of SCGC5: bit 12, PORTD
    EXPECT_EQ(r32(kScgc5), 0x00001182u);
    EXPECT_EQ(b.read(kScgc5 + 1, 1), 0x11u);
    EXPECT_EQ(b.read(kScgc5, 2), 0x1182u);
    EXPECT_EQ(b.read(kScgc5 + 2, 2), 0u);
    b.write(kSopt2 + 3, 1, 0x08);  // UART0SRC = 2 through the top byte
    EXPECT_EQ(r32(kSopt2), 0x08000000u);
}

TEST_F(BoardTest, EightBitRegistersTakeAWideAccessByteByByte) {
    set32(kScgc4, kGateUart0);
    b.write(kUart0, 2, 0x4001);  // BDH = 0x01, BDL = 0x40: SBR 0x140
    EXPECT_EQ(b.peek(kBdh, 1), 0x01u);
    EXPECT_EQ(b.peek(kBdl, 1), 0x40u);
    EXPECT_EQ(b.uart0().sbr(), 0x140u);
    // The read covers S1 and the three registers after it; S1 has the lowest address and so lands
    // in the low byte, which the mask keeps.
    EXPECT_EQ(b.read(kUart0 + 4, 4) & 0xFFu, 0xC0u);  // S1 at reset
}

TEST_F(BoardTest, ReservedAndFixedBitsOfTheGatesStay) {
    w32(kScgc5, 0);
    EXPECT_EQ(r32(kScgc5), 0x00000182u);
    // Beyond the fixed 0x182, only bits 0, 5 and 9 to 13 accept a one: 0x182 | 0x3E21 = 0x3FA3.
    w32(kScgc5, 0xFFFFFFFFu);
    EXPECT_EQ(r32(kScgc5), 0x00003FA3u);
}

// ---- COP ----

TEST_F(BoardTest, WatchdogNeverSwitchedOffBitesAt1024ms) {
    // The reset value 0x0C selects COPT 3, 2^10 cycles of the 1 kHz LPO, counted from time zero.
    EXPECT_EQ(b.watchdog_deadline(), 1024 * kMs);
    b.advance_to(1024 * kMs - 1);
    EXPECT_TRUE(b.faults().empty());
    b.advance_to(1024 * kMs);
    ASSERT_EQ(b.faults().size(), 1u);
    EXPECT_EQ(b.faults()[0].kind, BoardFault::Kind::Watchdog);
    EXPECT_EQ(b.faults()[0].when, 1024 * kMs);
    EXPECT_NE(b.faults()[0].message.find("SIM->COPC"), std::string::npos);
    b.advance_to(10 * kSec);
    EXPECT_EQ(b.faults().size(), 1u);  // reported once
}

TEST_F(BoardTest, CopcWrittenZeroSwitchesTheWatchdogOffForGood) {
    after(1 * kMs);
    w32(kCopc, 0);
    EXPECT_TRUE(b.watchdog_disabled());
    // UINT64_MAX stands for no deadline at all.
    EXPECT_EQ(b.watchdog_deadline(), UINT64_MAX);
    EXPECT_TRUE(b.clock().idle());  // nothing left pending for the runners to wait on
    w32(kCopc, 0x0C);               // write-once: ignored
    EXPECT_EQ(r32(kCopc), 0u);
    EXPECT_TRUE(b.watchdog_disabled());
    b.advance_to(20 * kSec);
    EXPECT_TRUE(b.faults().empty());
}

TEST_F(BoardTest, CopcIsWriteOnceTheOtherWayToo) {
    // The 10 ms lead separates the two possible starting points: counting from the write ends at
    // 42 ms, counting from reset would end at 32 ms.
    after(10 * kMs);
    w32(kCopc, 0x04);  // COPT 1: 2^5 LPO cycles = 32 ms, counted from this write
    w32(kCopc, 0);     // too late: ignored
    EXPECT_FALSE(b.watchdog_disabled());
    b.advance_to(42 * kMs - 1);
    EXPECT_TRUE(b.faults().empty());
    b.advance_to(42 * kMs);
    ASSERT_EQ(b.faults().size(), 1u);
    EXPECT_EQ(b.faults()[0].kind, BoardFault::Kind::Watchdog);
}

TEST_F(BoardTest, ServiceSequenceRestartsTheWatchdog) {
    b.advance_to(1000 * kMs);
    w32(kSrvcop, 0xAA);  // wrong order: no service
    w32(kSrvcop, 0x55);
    // The 0x55 just before had armed the sequence. This value disarms it, so the 0xAA that follows
    // completes nothing and the deadline stays at 1024 ms.
    w32(kSrvcop, 0x00);  // broken sequence
    w32(kSrvcop, 0xAA);
    EXPECT_EQ(b.watchdog_deadline(), 1024 * kMs);
    b.write(kSrvcop, 1, 0x55);
    b.write(kSrvcop, 1, 0xAA);
    // A service grants a full timeout from the moment of the closing 0xAA: 1000 + 1024 = 2024 ms,
    // not 1024 ms added to the old deadline.
    EXPECT_EQ(b.watchdog_deadline(), 2024 * kMs);
    b.advance_to(2024 * kMs - 1);
    EXPECT_TRUE(b.faults().empty());
    b.advance_to(2024 * kMs);
    EXPECT_EQ(b.faults().size(), 1u);
}

}  // namespace
}  // namespace kestrel::sim::testing
