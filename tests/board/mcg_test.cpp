// MCG and OSC0: the firmware's way from FEI to PEE, the delays on the way, and
// the clocks that each mode gives.
#include "board/mcg.h"

#include <ostream>
#include <vector>

#include "board_fixture.h"
#include "support/test_name.h"

namespace kestrel::sim::testing {
namespace {

TEST_F(BoardTest, ClockSetUpReachesPee48MHz) {
    clock_setup();
    EXPECT_EQ(b.mcg_mode(), "PEE");
    EXPECT_EQ(b.mcgout_hz(), 96000000u);
    EXPECT_EQ(b.mcgpll_hz(), 96000000u);
    EXPECT_EQ(b.mcgfll_hz(), 0u);  // the FLL is off in PEE
    EXPECT_EQ(b.core_hz(), 48000000u);
    EXPECT_EQ(b.bus_hz(), 24000000u);
    EXPECT_EQ(b.oscerclk_hz(), 8000000u);
    EXPECT_EQ(r8(kMcgS), 0x6Eu);  // LOCK0, PLLST, CLKST 3, OSCINIT0
    EXPECT_TRUE(b.watchdog_disabled());
    EXPECT_TRUE(b.faults().empty());
    // Oscillator start-up, then lock, then a few short switches.
    EXPECT_GE(b.now(), Mcg::kOscStartup + Mcg::kPllLock);
    EXPECT_LE(b.now(), Mcg::kOscStartup + Mcg::kPllLock + 20 * kUs);
}

TEST_F(BoardTest, StatusFollowsTheRequestsAfterTheirDelays) {
    w32(kClkdiv1, (1u << 28) | (1u << 16));
    w8(kMcgC2, 0x14);
    EXPECT_EQ(r8(kMcgS), 0x10u);  // nothing uses the crystal yet
    after(5 * kMs);
    EXPECT_EQ(r8(kMcgS), 0x10u);
    const Nanos t0 = b.now();
    w8(kMcgC1, 0x98);
    b.advance_to(t0 + Mcg::kOscStartup - 1);
    EXPECT_EQ(r8(kMcgS), 0x10u);  // still FEI, no OSCINIT0
    EXPECT_EQ(b.mcg_mode(), "FEI");
    b.advance_to(t0 + Mcg::kOscStartup);
    EXPECT_EQ(r8(kMcgS), 0x12u);  // OSCINIT0
    b.advance_to(t0 + Mcg::kOscStartup + Mcg::kSwitch);
    EXPECT_EQ(r8(kMcgS), 0x0Au);  // IREFST 0, CLKST 2
    EXPECT_EQ(b.mcg_mode(), "FBE");
    EXPECT_EQ(b.core_hz(), 4000000u);     // 8 MHz / 2
    EXPECT_EQ(b.mcgfll_hz(), 20000000u);  // 8 MHz / 256 x 640

    const Nanos t1 = b.now();
    w8(kMcgC5, 0x01);
    w8(kMcgC6, 0x40);
    b.advance_to(t1 + Mcg::kSwitch);
    EXPECT_EQ(r8(kMcgS), 0x2Au);  // PLLST, not yet locked
    EXPECT_EQ(b.mcg_mode(), "PBE");
    EXPECT_EQ(b.core_hz(), 4000000u);
    b.advance_to(t1 + Mcg::kPllLock - 1);
    EXPECT_EQ(r8(kMcgS) & 0x40u, 0u);
    b.advance_to(t1 + Mcg::kPllLock);
    EXPECT_EQ(r8(kMcgS), 0x6Au);

    w8(kMcgC1, 0x18);
    EXPECT_EQ(b.mcg_mode(), "PBE");  // the switch takes a moment
    after(Mcg::kSwitch);
    EXPECT_EQ(b.mcg_mode(), "PEE");
    EXPECT_EQ(b.core_hz(), 48000000u);
}

TEST_F(BoardTest, CrystalInTheLowRangeNeverStarts) {
    w8(kMcgC2, 0x04);  // EREFS0 with RANGE0 0: the 8 MHz crystal does not oscillate
    w8(kMcgC1, 0x98);
    EXPECT_FALSE(wait_for([](std::uint8_t s) { return s & 0x02; }, 50 * kMs));
    EXPECT_EQ(b.mcg_mode(), "FEI");
    EXPECT_EQ(b.core_hz(), 20971520u);
}

TEST_F(BoardTest, PllReferenceOutOfRangeNeverLocks) {
    w8(kMcgC2, 0x14);
    w8(kMcgC1, 0x98);
    ASSERT_TRUE(wait_for([](std::uint8_t s) { return (s & 0x0C) == 0x08; }));
    w8(kMcgC5, 0x00);  // PRDIV0 0: 8 MHz reference, above the PLL's 2..4 MHz
    w8(kMcgC6, 0x40);
    EXPECT_TRUE(wait_for([](std::uint8_t s) { return s & 0x20; }));
    EXPECT_FALSE(wait_for([](std::uint8_t s) { return s & 0x40; }, 20 * kMs));
    // Mending the divider locks it, a full lock time after the change.
    const Nanos t = b.now();
    w8(kMcgC5, 0x01);
    EXPECT_TRUE(wait_for([](std::uint8_t s) { return s & 0x40; }));
    EXPECT_GE(b.now(), t + Mcg::kPllLock);
}

TEST_F(BoardTest, OscerclkNeedsErclkenAndARunningCrystal) {
    w8(kOsc0Cr, 0x80);  // ERCLKEN alone does not select the crystal
    after(5 * kMs);
    EXPECT_EQ(b.oscerclk_hz(), 0u);
    w8(kMcgC2, 0x14);  // now ERCLKEN starts it, in FEI
    after(Mcg::kOscStartup - 1);
    EXPECT_EQ(b.oscerclk_hz(), 0u);
    after(1);
    EXPECT_EQ(b.oscerclk_hz(), 8000000u);
    EXPECT_EQ(b.mcg_mode(), "FEI");
    w8(kOsc0Cr, 0x00);
    EXPECT_EQ(b.oscerclk_hz(), 0u);
    EXPECT_EQ(r8(kMcgS) & 0x02u, 0u);  // nothing uses the crystal any more
}

struct Uart0ClockCase {
    std::uint32_t sopt2;
    bool pee;
    bool irclken;
    std::uint32_t hz;
};
void PrintTo(const Uart0ClockCase &c, std::ostream *os) {
    *os << "SOPT2 " << std::hex << c.sopt2 << (c.pee ? " PEE" : " FEI") << (c.irclken ? " IRCLKEN" : "");
}

class Uart0Clock : public BoardTest, public ::testing::WithParamInterface<Uart0ClockCase> {};

TEST_P(Uart0Clock, FollowsUart0SrcAndPllFllSel) {
    const auto &c = GetParam();
    if (c.pee) clock_setup();
    if (c.irclken) w8(kMcgC1, r8(kMcgC1) | 0x02);
    w32(kSopt2, c.sopt2);
    EXPECT_EQ(b.uart0_clock_hz(), c.hz);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, Uart0Clock,
    ::testing::Values(Uart0ClockCase{0x00000000u, true, false, 0},           // off
                      Uart0ClockCase{0x04000000u, false, false, 20971520u},  // MCGFLLCLK in FEI
                      Uart0ClockCase{0x04000000u, true, false, 0},           // no FLL in PEE
                      Uart0ClockCase{0x04010000u, true, false, 48000000u},   // MCGPLLCLK / 2
                      Uart0ClockCase{0x08000000u, true, false, 8000000u},    // OSCERCLK
                      Uart0ClockCase{0x08000000u, false, false, 0},          // no crystal in FEI
                      Uart0ClockCase{0x0C000000u, true, true, 32768u},       // MCGIRCLK
                      Uart0ClockCase{0x0C000000u, true, false, 0}),          // IRCLKEN off
    ::kestrel::test::PrintedName());

}  // namespace
}  // namespace kestrel::sim::testing

namespace kestrel::sim::testing {
namespace {

TEST_F(BoardTest, ClockChangesAreToldAtTheTimeTheClockSwitches) {
    // Each call sees the new clocks, at the virtual time the status bit
    // reaches them (not at the next register access).
    struct Seen {
        Nanos t;
        std::uint32_t core, bus;
    };
    std::vector<Seen> seen;
    auto sub = b.on_clock_change([&] { seen.push_back({b.now(), b.core_hz(), b.bus_hz()}); });
    const std::uint32_t fei = b.core_hz();
    EXPECT_GT(fei, 20'000'000u);
    clock_setup();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().core, 48'000'000u);
    EXPECT_EQ(seen.back().bus, 24'000'000u);
    for (std::size_t i = 0; i < seen.size(); i++) {
        if (i > 0) {
            EXPECT_TRUE(seen[i].core != seen[i - 1].core || seen[i].bus != seen[i - 1].bus) << i;
        }
    }
    // Back to the crystal (PBE): CLKST gets there kSwitch after the write,
    // and the call comes then, with no access in between.
    const Nanos write_at = b.now();
    w8(kMcgC1, static_cast<std::uint8_t>((r8(kMcgC1) & 0x3F) | 0x80));
    b.advance_to(write_at + 10 * kUs);
    EXPECT_EQ(seen.back().t, write_at + Mcg::kSwitch);
    EXPECT_EQ(seen.back().core, Mcg::kCrystalHz / 2);

    sub.reset();
    w32(kClkdiv1, 0);  // core = the crystal: no call any more
    EXPECT_EQ(b.core_hz(), Mcg::kCrystalHz);
    EXPECT_EQ(seen.back().core, Mcg::kCrystalHz / 2);
}

TEST(BoardClockWatch, ASubscriptionOutlivingItsBoardIsInert) {
    Board::Subscription sub;
    int calls = 0;
    {
        Board board;
        sub = board.on_clock_change([&] { ++calls; });
        board.write(0x40048044u, 4, 0);  // CLKDIV1: core and bus divided by 1
        EXPECT_EQ(calls, 1);
    }
    sub.reset();  // the board is gone: nothing to do, nothing touched
    Board::Subscription moved = std::move(sub);
    EXPECT_EQ(calls, 1);
}

TEST(BoardPins, OnlyTheLineInputSamplesAPin) {
    const Board board;
    struct Case {
        std::uint32_t address;
        bool samples;
    };
    for (const Case c : {Case{0x400FF0D0u, true},      // GPIOD->PDIR: PTD0, the 1-Wire line
                         Case{0x400FF0D1u, true},      // a byte of it
                         Case{0x400FF0D4u, false},     // GPIOD->PDDR
                         Case{0x400FF010u, false},     // GPIOA->PDIR: nothing drives port A's inputs
                         Case{0x4006A004u, false},     // UART0->S1
                         Case{0x40064006u, false}}) {  // MCG->S
        EXPECT_EQ(board.read_samples_pin(c.address), c.samples) << std::hex << c.address;
    }
}

}  // namespace
}  // namespace kestrel::sim::testing
