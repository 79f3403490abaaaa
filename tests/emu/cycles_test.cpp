// The cycle model on real instruction sequences: each sequence of the cycles
// image runs once between two labels, and costs what a Cortex-M0+ takes.
#include <gtest/gtest.h>

#include "support.h"

namespace kestrel::emu::test {
namespace {

struct Sequence {
    const char *name;
    std::uint64_t cycles;
};

class Cycles : public ::testing::TestWithParam<Sequence> {};

TEST_P(Cycles, BetweenLabels) {
    const Sequence &s = GetParam();
    EmulatedImage em("cycles");
    const std::string begin = std::string(s.name) + "_begin", end = std::string(s.name) + "_end";
    ASSERT_TRUE(em.run_to(begin.c_str())) << em.emu->report();
    const std::uint64_t c0 = em.emu->cycles();
    ASSERT_TRUE(em.run_to(end.c_str())) << em.emu->report();
    EXPECT_EQ(em.emu->cycles() - c0, s.cycles) << s.name;
    EXPECT_FALSE(em.emu->halted());
}

INSTANTIATE_TEST_SUITE_P(
    CortexM0Plus, Cycles,
    ::testing::Values(Sequence{"nops", 10},           // 10 x 1
                      Sequence{"alu", 23},            // 23 single-cycle data-processing instructions
                      Sequence{"muls", 4},            // single-cycle multiplier
                      Sequence{"loadstore", 14},      // 7 loads and stores, 2 each (literal and SP forms too)
                      Sequence{"pushpop", 11},        // PUSH 4 regs 5, POP 3 regs 4, POP 1 reg 2
                      Sequence{"ldmstm", 8},          // STM 2 regs 3, SUBS 1, LDM 3 regs 4
                      Sequence{"b", 2},               // B
                      Sequence{"beq_taken", 3},       // CMP 1, B<cond> taken 2
                      Sequence{"beq_not_taken", 4},   // CMP 1, B<cond> not taken 1, 2 NOPs
                      Sequence{"bl_bx", 5},           // BL 3, BX 2
                      Sequence{"blx", 6},             // LDR 2, BLX 2, BX 2
                      Sequence{"pop_pc", 10},         // BL 3, PUSH {r4, lr} 3, POP {r4, pc} 4
                      Sequence{"pop_pc_only", 8},     // BL 3, PUSH {lr} 2, POP {pc} 3
                      Sequence{"mov_pc", 4},          // ADR 1, ADDS 1, MOV pc 2
                      Sequence{"loop", 15},           // MOVS 1, 4 x (SUBS 1 + BNE taken 2), SUBS 1, BNE 1
                      Sequence{"system", 17},         // MRS 3, MSR 3, CPSID 1, CPSIE 1, DMB/DSB/ISB 3 each
                      Sequence{"beq_next_taken", 3},  // B<cond> to the next instruction, taken
                      Sequence{"beq_next_not_taken", 2},  // ... and not taken
                      Sequence{"call", 40}),              // BL, PUSH, a 10-pass loop, POP {r4, pc}
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrel::emu::test
