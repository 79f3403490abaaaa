// The instruction decoder behind the cycle model: costs, flow and addressing
// of each kind of ARMv6-M instruction.
#include "emu/thumb.h"

#include <gtest/gtest.h>

#include "support/test_name.h"

namespace kestrel::emu::thumb {
namespace {

// Checks the decoder on hand-picked encodings, with no emulator or board. A table drives the test
// of length, cycle cost, flow and branch target; separate tests cover the operand fields of loads
// and stores, the moves that can lower the stack pointer, and the evaluation of conditions on
// flags. The calls share no state, so the cases can run in any order. For a 16-bit instruction the
// second halfword is passed as 0.
struct Case {
    const char *text;
    std::uint32_t addr;
    std::uint16_t hw1, hw2;
    unsigned length, cycles;
    Flow flow;
    std::uint32_t target;  // checked for branches and calls
};

class Decode : public ::testing::TestWithParam<Case> {};

TEST_P(Decode, CostAndFlow) {
    const Case &c = GetParam();
    const Insn in = decode(c.addr, c.hw1, c.hw2);
    EXPECT_EQ(in.length, c.length) << c.text;
    EXPECT_EQ(in.cycles, c.cycles) << c.text;
    EXPECT_EQ(in.flow, c.flow) << c.text;
    // Only these flows have a destination that follows from the encoding and the address. For bx
    // or pop {pc} it comes from a register or from memory, so the 0 in the table is not compared.
    if (c.flow == Flow::CondBranch || c.flow == Flow::Branch || c.flow == Flow::Call) {
        EXPECT_EQ(in.target, c.target) << c.text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Armv6m, Decode,
    ::testing::Values(Case{"nop", 0, 0xBF00, 0, 2, 1, Flow::Next, 0},
                      Case{"muls r0, r1, r0", 0, 0x4348, 0, 2, 1, Flow::Next, 0},
                      Case{"ldr r1, [r0, #4]", 0, 0x6841, 0, 2, 2, Flow::Next, 0},
                      Case{"str r0, [r1, r2]", 0, 0x5088, 0, 2, 2, Flow::Next, 0},
                      Case{"push {r4, lr}", 0, 0xB510, 0, 2, 3, Flow::Next, 0},
                      Case{"pop {r4}", 0, 0xBC10, 0, 2, 2, Flow::Next, 0},
                      Case{"pop {r4, pc}", 0, 0xBD10, 0, 2, 4, Flow::Indirect, 0},
                      Case{"pop {pc}", 0, 0xBD00, 0, 2, 3, Flow::Indirect, 0},
                      Case{"ldm r0!, {r1-r3}", 0, 0xC80E, 0, 2, 4, Flow::Next, 0},
                      Case{"stm r0!, {r1, r2}", 0, 0xC006, 0, 2, 3, Flow::Next, 0},
                      Case{"beq . (taken costs one more)", 0x100, 0xD0FE, 0, 2, 1, Flow::CondBranch, 0x100},
                      Case{"bne forward", 0x100, 0xD102, 0, 2, 1, Flow::CondBranch, 0x108},
                      Case{"b .", 0x200, 0xE7FE, 0, 2, 2, Flow::Branch, 0x200},
                      Case{"bl forward", 0x104, 0xF000, 0xF802, 4, 3, Flow::Call, 0x10C},
                      Case{"bl backward", 0xBE4, 0xF7FF, 0xFFC4, 4, 3, Flow::Call, 0xB70},
                      Case{"bx lr", 0, 0x4770, 0, 2, 2, Flow::Indirect, 0},
                      Case{"blx r0", 0, 0x4780, 0, 2, 2, Flow::Indirect, 0},
                      Case{"mov pc, r0", 0, 0x4687, 0, 2, 2, Flow::Indirect, 0},
                      Case{"add r0, r8", 0, 0x4440, 0, 2, 1, Flow::Next, 0},
                      Case{"mrs r0, primask", 0, 0xF3EF, 0x8010, 4, 3, Flow::Next, 0},
                      Case{"msr primask, r0", 0, 0xF380, 0x8810, 4, 3, Flow::Next, 0},
                      Case{"dmb", 0, 0xF3BF, 0x8F5F, 4, 3, Flow::Next, 0},
                      Case{"wfi", 0, 0xBF30, 0, 2, 2, Flow::Sleep, 0},
                      Case{"cpsid i", 0, 0xB672, 0, 2, 1, Flow::Next, 0},
                      Case{"svc #0", 0, 0xDF00, 0, 2, 1, Flow::Exception, 0},
                      Case{"bkpt #0", 0, 0xBE00, 0, 2, 1, Flow::Exception, 0},
                      Case{"udf #0", 0, 0xDE00, 0, 2, 1, Flow::Exception, 0},
                      Case{"32-bit encoding v6-M lacks", 0, 0xF8D0, 0x1000, 4, 1, Flow::Exception, 0}),
    [](const auto &info) { return ::kestrel::test::case_name(info.param.text); });

TEST(Decode, Addressing) {
    // imm is in bytes, already scaled by the access size: the offset field here is 1 and stands
    // for one word, so 4 is expected.
    const Insn ldr = decode(0, 0x6841, 0);  // ldr r1, [r0, #4]
    EXPECT_EQ(ldr.access, Access::Load);
    EXPECT_EQ(ldr.mode, Mode::BaseImm);
    EXPECT_EQ(ldr.base, 0);
    EXPECT_EQ(ldr.imm, 4u);
    EXPECT_EQ(ldr.size, 4);

    // Byte accesses are not scaled, so the field value 7 stays 7.
    const Insn strb = decode(0, 0x71D0, 0);  // strb r0, [r2, #7]
    EXPECT_EQ(strb.access, Access::Store);
    EXPECT_EQ(strb.size, 1);
    EXPECT_EQ(strb.base, 2);
    EXPECT_EQ(strb.imm, 7u);

    const Insn reg = decode(0, 0x5A88, 0);  // ldrh r0, [r1, r2]
    EXPECT_EQ(reg.mode, Mode::BaseReg);
    EXPECT_EQ(reg.size, 2);
    EXPECT_EQ(reg.index, 2);

    // In Literal mode imm is the finished address, not an offset: 0x106 is aligned down to 0x104,
    // and adding 12 gives 0x110.
    const Insn lit = decode(0x102, 0x4803, 0);  // ldr r0, [pc, #12]: Align(0x106, 4) + 12
    EXPECT_EQ(lit.mode, Mode::Literal);
    EXPECT_EQ(lit.imm, 0x110u);

    // The short SP-relative form reports register 13 as its base, so it can be handled like any
    // other base plus offset.
    const Insn sp = decode(0, 0x9901, 0);  // ldr r1, [sp, #4]
    EXPECT_EQ(sp.base, 13);
    EXPECT_EQ(sp.imm, 4u);

    // count includes lr: four registers r4 to r7 plus one makes 5.
    const Insn push = decode(0, 0xB5F0, 0);  // push {r4-r7, lr}
    EXPECT_EQ(push.mode, Mode::Push);
    EXPECT_EQ(push.count, 5);
    EXPECT_TRUE(push.sp_down);
}

TEST(Decode, StackPointerMoves) {
    EXPECT_TRUE(decode(0, 0xB082, 0).sp_down);   // sub sp, #8
    EXPECT_FALSE(decode(0, 0xB002, 0).sp_down);  // add sp, #8
    // The encoding does not tell whether r0 is below the current sp, so a move into sp counts as
    // one that may lower it.
    EXPECT_TRUE(decode(0, 0x4685, 0).sp_down);   // mov sp, r0
    EXPECT_FALSE(decode(0, 0xBD10, 0).sp_down);  // pop
}

TEST(Condition, EvaluatesOnFlags) {
    // The flags sit at their places in the program status register, so a saved status word can be
    // passed as it is. The condition is taken from bits 8 to 11 of the branch halfword; the offset
    // in the low byte is left at 0 here.
    constexpr std::uint32_t N = 1u << 31, Z = 1u << 30, C = 1u << 29, V = 1u << 28;
    EXPECT_TRUE(condition_passed(0xD000, Z));  // eq
    EXPECT_FALSE(condition_passed(0xD000, 0));
    EXPECT_TRUE(condition_passed(0xD100, 0));  // ne
    // hi needs C set and Z clear, so adding Z makes it fail.
    EXPECT_TRUE(condition_passed(0xD800, C));  // hi
    EXPECT_FALSE(condition_passed(0xD800, C | Z));
    // ge compares N with V rather than testing either alone: both set passes, N alone fails.
    EXPECT_TRUE(condition_passed(0xDA00, N | V));  // ge
    EXPECT_FALSE(condition_passed(0xDA00, N));
    // le passes on Z even though N equals V; lt below needs N and V to differ.
    EXPECT_TRUE(condition_passed(0xDD00, Z));  // le
    EXPECT_TRUE(condition_passed(0xDB00, V));  // lt
}

}  // namespace
}  // namespace kestrel::emu::thumb
