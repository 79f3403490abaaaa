// Faults stop the run with a report that says what, where and when: the
// instruction that faulted, the address it touched, and the registers.
#include <gtest/gtest.h>

#include "support.h"

namespace kestrel::emu::test {
namespace {

struct FaultCase {
    const char *image;
    CoreFault kind;
    bool pc_at_label;       // the fault's pc is the label fault_at
    std::uint32_t address;  // 0: no access address
    bool write;
    const char *message;  // part of the one-line message
};

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, StopTheRunWithAReport) {
    const FaultCase &c = GetParam();
    EmulatedImage em(c.image);
    const StopReason r = em.emu->run_until(2 * sim::kSec);
    ASSERT_EQ(r, StopReason::Halted) << em.emu->report();
    ASSERT_TRUE(em.emu->fault());
    const Fault &f = *em.emu->fault();
    EXPECT_EQ(f.kind, c.kind) << f.report;
    if (c.pc_at_label) {
        EXPECT_EQ(f.pc, em.sym("fault_at")) << f.report;
    }
    EXPECT_EQ(f.regs.r[15], f.pc);
    EXPECT_EQ(f.has_access, c.address != 0) << f.report;
    if (c.address != 0) {
        EXPECT_EQ(f.address, c.address) << f.report;
        EXPECT_EQ(f.write, c.write) << f.report;
    }
    EXPECT_NE(f.message.find(c.message), std::string::npos) << f.message;
    // The report names the fault, the function and the registers.
    EXPECT_NE(f.report.find(to_string(c.kind)), std::string::npos) << f.report;
    EXPECT_NE(f.report.find(" r4  00000044"), std::string::npos) << f.report;  // every image sets r4 = 0x44
    EXPECT_NE(em.emu->report().find(f.report), std::string::npos);
    // A halted firmware stays halted.
    EXPECT_EQ(em.emu->run_for(sim::kMs), StopReason::Halted);
}

INSTANTIATE_TEST_SUITE_P(
    Images, Faults,
    ::testing::Values(
        FaultCase{"fault_unmapped", CoreFault::Unmapped, true, 0x50000000, false, "no memory or peripheral"},
        FaultCase{"fault_gate", CoreFault::ClockGateOff, true, 0x4004C000, true, "PORTD"},
        FaultCase{"fault_gate_slot", CoreFault::ClockGateOff, true, 0x4004C000, true, "PORTD"},
        FaultCase{"fault_udf", CoreFault::HardFault, true, 0, false, "undefined instruction"},
        FaultCase{"fault_bkpt", CoreFault::HardFault, true, 0, false, "BKPT"},
        FaultCase{"fault_handler", CoreFault::HardFault, false, 0, false, "Default_Handler"},
        FaultCase{"fault_stack", CoreFault::StackOverflow, false, 0, false, "below the stack reservation"},
        FaultCase{"fault_watchdog", CoreFault::Watchdog, false, 0, false, ""},
        FaultCase{"fault_spin", CoreFault::Spin, true, 0, false, "branch to itself"},
        FaultCase{"fault_sleep", CoreFault::Sleep, true, 0, false, "WFI"},
        FaultCase{"fault_lockup", CoreFault::Lockup, true, 0, false, "cannot take the HardFault"},
        FaultCase{"fault_fetch", CoreFault::Unmapped, false, 0, false, "instruction fetch from 0x30000000"},
        FaultCase{"fault_flash_write", CoreFault::HardFault, true, 0x100, true, "flash"}),
    [](const auto &info) { return std::string(info.param.image); });

TEST(Faults, HandlerEntryNamesTheHandler) {
    EmulatedImage em("fault_handler");
    em.emu->run_until(sim::kMs);
    ASSERT_TRUE(em.emu->fault());
    EXPECT_EQ(em.emu->fault()->pc, em.sym("Default_Handler"));
}

TEST(Faults, StackOverflowIsCaughtAtTheFirstPushBelowTheLimit) {
    EmulatedImage em("fault_stack");
    em.emu->run_until(sim::kMs);
    ASSERT_TRUE(em.emu->fault());
    const Fault &f = *em.emu->fault();
    EXPECT_EQ(f.pc, em.sym("recurse"));
    // 129 levels of 8 bytes from 0x20003000: 8 bytes beyond the 1 KB reservation.
    EXPECT_EQ(f.regs.r[13], 0x20003000u - 129 * 8);
    EXPECT_NE(f.message.find("8 bytes below"), std::string::npos) << f.message;
}

TEST(Faults, WatchdogBitesAfterItsTimeout) {
    EmulatedImage em("fault_watchdog");
    em.emu->run_until(2 * sim::kSec);
    ASSERT_TRUE(em.emu->fault());
    // 2^10 cycles of the 1 kHz LPO, give or take the model's LPO accuracy.
    EXPECT_GT(em.emu->fault()->when, 1000 * sim::kMs);
    EXPECT_LT(em.emu->fault()->when, 1100 * sim::kMs);
}

TEST(Faults, AFaultInCodeCarriedOutInOneStepIsTheOneOfTheBlocks) {
    EmulatedImage one("fault_gate_slot"), blocks("fault_gate_slot", {.fixed_skip = false});
    one.emu->run_until(sim::kMs);
    blocks.emu->run_until(sim::kMs);
    ASSERT_TRUE(one.emu->fault() && blocks.emu->fault());
    EXPECT_EQ(one.emu->stats().fixed_runs, 1u);  // stopped inside
    EXPECT_EQ(blocks.emu->stats().fixed_runs, 0u);
    EXPECT_EQ(one.emu->fault()->cycle, blocks.emu->fault()->cycle);
    EXPECT_EQ(one.emu->fault()->report, blocks.emu->fault()->report);  // registers, pc and time
    EXPECT_EQ(one.emu->cycles(), blocks.emu->cycles());
}

TEST(Faults, BoardFaultsAreAlsoOnTheBoard) {
    EmulatedImage em("fault_gate");
    em.emu->run_until(sim::kMs);
    ASSERT_EQ(em.board->faults().size(), 1u);
    EXPECT_EQ(em.board->faults()[0].kind, sim::BoardFault::Kind::ClockGateOff);
    EXPECT_EQ(em.emu->fault()->when, em.board->faults()[0].when);
}

}  // namespace
}  // namespace kestrel::emu::test
