// Faults stop the run with a report that says what, where and when: the
// instruction that faulted, the address it touched, and the registers.
#include <gtest/gtest.h>

#include "support.h"

namespace kestrel::emu::test {
namespace {

struct FaultCase {
    const char *image;
    FaultKind kind;
    bool pc_at_label;       // the fault's pc is the label fault_at
    std::uint32_t address;  // 0: no access address
    bool write;
    const char *message;  // part of the one-line message
};

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, StopTheRunWithAReport) {
    const FaultCase &c = GetParam();
    Rig rig(c.image);
    const StopReason r = rig.emu->run_until(2 * sim::kSec);
    ASSERT_EQ(r, StopReason::Halted) << rig.emu->report();
    ASSERT_TRUE(rig.emu->fault());
    const Fault &f = *rig.emu->fault();
    EXPECT_EQ(f.kind, c.kind) << f.report;
    if (c.pc_at_label) {
        EXPECT_EQ(f.pc, rig.sym("fault_at")) << f.report;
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
    EXPECT_NE(rig.emu->report().find(f.report), std::string::npos);
    // A halted firmware stays halted.
    EXPECT_EQ(rig.emu->run_for(sim::kMs), StopReason::Halted);
}

INSTANTIATE_TEST_SUITE_P(
    Images, Faults,
    ::testing::Values(
        FaultCase{"fault_unmapped", FaultKind::Unmapped, true, 0x50000000, false, "no memory or peripheral"},
        FaultCase{"fault_gate", FaultKind::ClockGateOff, true, 0x4004C000, true, "PORTD"},
        FaultCase{"fault_udf", FaultKind::HardFault, true, 0, false, "undefined instruction"},
        FaultCase{"fault_bkpt", FaultKind::HardFault, true, 0, false, "BKPT"},
        FaultCase{"fault_handler", FaultKind::HardFault, false, 0, false, "Default_Handler"},
        FaultCase{"fault_stack", FaultKind::StackOverflow, false, 0, false, "below the stack reservation"},
        FaultCase{"fault_watchdog", FaultKind::Watchdog, false, 0, false, ""},
        FaultCase{"fault_spin", FaultKind::Spin, true, 0, false, "branch to itself"},
        FaultCase{"fault_sleep", FaultKind::Sleep, true, 0, false, "WFI"},
        FaultCase{"fault_lockup", FaultKind::Lockup, true, 0, false, "cannot take the HardFault"},
        FaultCase{"fault_fetch", FaultKind::Unmapped, false, 0, false, "instruction fetch from 0x30000000"},
        FaultCase{"fault_flash_write", FaultKind::HardFault, true, 0x100, true, "flash"}),
    [](const auto &info) { return std::string(info.param.image); });

TEST(Faults, HandlerEntryNamesTheHandler) {
    Rig rig("fault_handler");
    rig.emu->run_until(sim::kMs);
    ASSERT_TRUE(rig.emu->fault());
    EXPECT_EQ(rig.emu->fault()->pc, rig.sym("Default_Handler"));
}

TEST(Faults, StackOverflowIsCaughtAtTheFirstPushBelowTheLimit) {
    Rig rig("fault_stack");
    rig.emu->run_until(sim::kMs);
    ASSERT_TRUE(rig.emu->fault());
    const Fault &f = *rig.emu->fault();
    EXPECT_EQ(f.pc, rig.sym("recurse"));
    // 129 levels of 8 bytes from 0x20003000: 8 bytes beyond the 1 KB reservation.
    EXPECT_EQ(f.regs.r[13], 0x20003000u - 129 * 8);
    EXPECT_NE(f.message.find("8 bytes below"), std::string::npos) << f.message;
}

TEST(Faults, WatchdogBitesAfterItsTimeout) {
    Rig rig("fault_watchdog");
    rig.emu->run_until(2 * sim::kSec);
    ASSERT_TRUE(rig.emu->fault());
    // 2^10 cycles of the 1 kHz LPO, give or take the model's LPO accuracy.
    EXPECT_GT(rig.emu->fault()->when, 1000 * sim::kMs);
    EXPECT_LT(rig.emu->fault()->when, 1100 * sim::kMs);
}

TEST(Faults, BoardFaultsAreAlsoOnTheBoard) {
    Rig rig("fault_gate");
    rig.emu->run_until(sim::kMs);
    ASSERT_EQ(rig.board->faults().size(), 1u);
    EXPECT_EQ(rig.board->faults()[0].kind, sim::BoardFault::Kind::ClockGateOff);
    EXPECT_EQ(rig.emu->fault()->when, rig.board->faults()[0].when);
}

}  // namespace
}  // namespace kestrel::emu::test
