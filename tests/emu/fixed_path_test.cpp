// Fixed-path code found from bytes (no Unicorn): its operations with the cycles
// of their accesses, both ways of a branch, the blocks and stack checks the
// emulator would make, and what is left to run as it is.
#include "emu/fixed_path.h"

#include <gtest/gtest.h>

#include <vector>

#include "support.h"

namespace kestrel::emu::test {
namespace {

constexpr std::uint16_t kNop = 0xBF00, kBxLr = 0x4770;
constexpr std::uint32_t kGpiod = 0x400FF0C0;
using K = PathOp::Kind;

/* Flash with hand-assembled code:
 *   0x100 leaf:   43 NOPs, BX LR
 *   0x200 slot:   PUSH {r4, lr}; LDR r4, =GPIOD; LDR r3, [r4, #20]; MOVS r2, #1; ORRS r3, r2;
 *                 STR r3, [r4, #20]; BL leaf; LDR r0, [r4, #16]; POP {r4, pc}
 *   0x300 other:  PUSH {r4, lr}; BL leaf; LDR r0, [r1]; POP {r4, pc}  (a base the code does not set)
 *   0x400 branch: PUSH {r4, lr}; LDR r4, =GPIOD; LDR r0, [r4, #16]; CMP r0, #0; BEQ 0x410; BL leaf;
 *                 POP {r4, pc}; 0x410: POP {r4, pc}
 *   0x500 veneer: PUSH {r0}; LDR r0, =0x601; MOV ip, r0; POP {r0}; BX ip
 *   0x600:        LDR r4, =GPIOD; LDR r0, [r4, #16]; B 0x610; 0x610: B 0x620; 0x620: B 0x630; 0x630: BX LR
 *   0x7FA page:   LDR r4, =GPIOD; LDR r0, [r4, #16]; CMP r0, #0; 0x800: MOVS r1, #1; B 0x806;
 *                 0x806: B 0x810; 0x810: B 0x820; 0x820: BX LR */
struct Code : ThumbFlash {
    Code() {
        std::uint32_t a = 0x100;
        for (int i = 0; i < 43; ++i) a = put(a, {kNop});
        put(a, {kBxLr});
        a = put(0x200, {0xB510, 0x4C04, 0x6963, 0x2201, 0x4313, 0x6163});
        a = bl(a, 0x100);
        put(a, {0x6920, 0xBD10});
        word(0x214, kGpiod);
        a = bl(put(0x300, {0xB510}), 0x100);
        put(a, {0x6808, 0xBD10});
        a = bl(put(0x400, {0xB510, 0x4C04, 0x6920, 0x2800, 0xD002}), 0x100);
        put(a, {0xBD10, 0xBD10});
        word(0x414, kGpiod);
        put(0x500, {0xB401, 0x4802, 0x4684, 0xBC01, 0x4760, kNop});
        word(0x50C, 0x601);
        put(0x600, {0x4C01, 0x6920, 0xE004, kNop});
        word(0x608, kGpiod);
        put(0x610, {0xE006});
        put(0x620, {0xE006});
        put(0x630, {kBxLr});
        put(0x7FA, {0x4C03, 0x6920, 0x2800, 0x2101, 0xE000, kNop, 0xE003});
        word(0x808, kGpiod);
        put(0x810, {0xE006});
        put(0x820, {kBxLr});
    }
};

std::vector<K> kinds(const FixedPath &p) {
    std::vector<K> k;
    for (const PathOp &op : p.ops) k.push_back(op.kind);
    return k;
}

TEST(FixedPath, ABitSlotWithItsAccessesAtTheirCycles) {
    const Code code;
    StraightLineFinder straight(code.mem());
    FixedPathFinder finder(code.mem(), straight, 256);
    const FixedPath *p = finder.at(0x200);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(kinds(*p), (std::vector<K>{K::Push, K::Alu, K::Load, K::Alu, K::Alu, K::Store, K::Call, K::Load,
                                         K::Pop, K::End}));
    // PUSH 3, LDR literal 2: the read of PDDR starts at cycle 5; ORRS after MOVS: its write at 9;
    // the call costs 48, the read of PDIR at 59; POP {r4, pc} 4 more.
    const auto &ops = p->ops;
    EXPECT_EQ(ops[2].imm, kGpiod + 20);
    EXPECT_EQ(ops[2].at, 5u);
    EXPECT_EQ(ops[5].imm, kGpiod + 20);
    EXPECT_EQ(ops[5].at, 9u);
    EXPECT_EQ(ops[7].imm, kGpiod + 16);
    EXPECT_EQ(ops[7].at, 59u);
    EXPECT_EQ(p->cycles, 65u);
    EXPECT_EQ(p->accesses, 3u);
    const PathOp &end = ops.back();
    EXPECT_FALSE(end.use_imm);  // where the POP went
    EXPECT_EQ(end.at, 65u);
    // The block with the PUSH ends at the BL, 8 bytes down.
    EXPECT_TRUE(end.checked);
    EXPECT_EQ(end.low, -8);
    EXPECT_EQ(p->stack_low, -8);
    // Blocks: the path's own, and the one the call returns to.
    ASSERT_EQ(p->blocks.size(), 2u);
    EXPECT_EQ(p->blocks[1].pc, 0x210u);
    EXPECT_EQ(p->blocks[1].at, 59u);
    EXPECT_EQ(ops[7].block, 2u);
}

TEST(FixedPath, WhatIsFoundAndWhatRunsAsItIs) {
    const Code code;
    StraightLineFinder straight(code.mem());
    FixedPathFinder finder(code.mem(), straight, 256);
    // A load through a register the code does not set: only its delay, and no access, before it.
    EXPECT_EQ(finder.at(0x300), nullptr);
    // No peripheral access at all: straight-line code's business.
    EXPECT_EQ(finder.at(0x100), nullptr);

    // A branch on the value read: both ways, each to its own end.
    const FixedPath *b = finder.at(0x400);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(kinds(*b), (std::vector<K>{K::Push, K::Alu, K::Load, K::Alu, K::Branch, K::Call, K::Pop, K::End,
                                         K::Pop, K::End}));
    EXPECT_EQ(b->ops[4].at, 8u);
    EXPECT_EQ(b->ops[4].list, 8u);  // taken: on at the POP at 0x410
    EXPECT_EQ(b->ops[7].at, 8u + 1 + 48 + 4);
    EXPECT_EQ(b->ops[8].at, 8u + 2);  // taken costs one more
    EXPECT_EQ(b->ops[9].at, 8u + 2 + 4);
    EXPECT_EQ(b->cycles, 61u);

    // PUSH and POP in one block: the emulator's check at its end sees SP back where it was.
    const FixedPath *v = finder.at(0x500);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->stack_low, -4);
    EXPECT_TRUE(v->ops.back().checked);
    EXPECT_EQ(v->ops.back().low, 0);
    EXPECT_EQ(v->blocks.size(), 5u);  // 0x500, 0x600 after BX ip, one after each B

    // A block ends where the next instruction would be on another page.
    const FixedPath *g = finder.at(0x7FA);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->blocks.size(), 5u);
    EXPECT_EQ(g->blocks[1].pc, 0x800u);
    EXPECT_EQ(g->blocks[2].pc, 0x806u);
}

TEST(FixedPath, FlagsOfTheOperations) {
    struct Case {
        const char *what;
        Alu op;
        std::uint32_t a, b, flags_in, result, flags;  // flags: N Z C V in bits 31-28
    };
    constexpr std::uint32_t N = 8u << 28, Z = 4u << 28, C = 2u << 28, V = 1u << 28;
    const Case cases[] = {
        {"ADDS: signed overflow", Alu::Add, 0x7FFFFFFF, 1, 0, 0x80000000, N | V},
        {"ADDS: carry out, zero", Alu::Add, 0xFFFFFFFF, 1, 0, 0, Z | C},
        {"SUBS: no borrow sets C", Alu::Sub, 5, 3, 0, 2, C},
        {"SUBS: a borrow clears it", Alu::Sub, 3, 5, C, 0xFFFFFFFE, N},
        {"ADCS takes C in", Alu::Adc, 1, 1, C, 3, 0},
        {"SBCS without C takes one more", Alu::Sbc, 5, 3, 0, 1, C},
        {"NEGS of 1", Alu::Rsb, 1, 0, 0, 0xFFFFFFFF, N},
        {"ANDS keeps C and V", Alu::And, 6, 3, C | V, 2, C | V},
        {"BICS to zero", Alu::Bic, 1, 1, 0, 0, Z},
        {"LSLS #1: C from bit 31", Alu::Lsl, 0x80000001, 1, 0, 2, C},
        {"LSLS #0: C unchanged", Alu::Lsl, 5, 0, C, 5, C},
        {"LSRS #32: C from bit 31", Alu::Lsr, 0x80000000, 32, 0, 0, Z | C},
        {"ASRS #4 of a negative", Alu::Asr, 0x80000000, 4, 0, 0xF8000000, N},
        {"RORS #4", Alu::Ror, 0x0000000F, 4, 0, 0xF0000000, N | C},
        {"MULS keeps C", Alu::Mul, 3, 4, C, 12, C},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::uint32_t f = c.flags_in;
        EXPECT_EQ(alu_result(c.op, c.a, c.b, true, &f), c.result);
        EXPECT_EQ(f, c.flags);
    }
    // Without set_flags, the flags stay.
    std::uint32_t f = V;
    EXPECT_EQ(alu_result(Alu::Sxtb, 0, 0x80, false, &f), 0xFFFFFF80u);
    EXPECT_EQ(f, V);
}

}  // namespace
}  // namespace kestrel::emu::test
