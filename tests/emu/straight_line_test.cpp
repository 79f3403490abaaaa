// Straight-line code found from bytes (no Unicorn): what is charged in one step,
// with what cycles, stack words and registers, and what must run as it is.
#include "emu/straight_line.h"

#include <gtest/gtest.h>

#include <vector>

#include "support.h"

namespace kestrel::emu::test {
namespace {

constexpr std::uint16_t kNop = 0xBF00, kBxLr = 0x4770;

/* Flash with hand-assembled functions:
 *   0x100 leaf:    43 NOPs, BX LR              (the shape of a 1 us delay)
 *   0x200 outer:   PUSH {r4, lr}; BL leaf x3; POP {r4, pc}
 *   0x300 caller:  BL leaf; BL outer; BL load; NOP
 *   0x400 load:    LDR r0, [r1]; BX LR         (touches memory)
 *   0x410 tight:   PUSH {r4}; POP {r4}; BX LR  (SP back up in the block that lowered it)
 *   0x420 self:    BL self                     (never returns)
 *   0x430 tail:    POP {r4, pc}                (pops what it did not push)
 *   0x440 nops:    64 NOPs, B .-0x80           (no call, no return) */
struct Code : ThumbFlash {
    Code() {
        std::uint32_t a = 0x100;
        for (int i = 0; i < 43; ++i) a = put(a, {kNop});
        put(a, {kBxLr});
        a = put(0x200, {0xB510});
        for (int i = 0; i < 3; ++i) a = bl(a, 0x100);
        put(a, {0xBD10});
        a = bl(0x300, 0x100);
        a = bl(a, 0x200);
        a = bl(a, 0x400);
        put(a, {kNop});
        put(0x400, {0x6808, kBxLr});
        put(0x410, {0xB410, 0xBC10, kBxLr});
        bl(0x420, 0x420);
        put(0x430, {0xBD10});
        a = 0x440;
        for (int i = 0; i < 64; ++i) a = put(a, {kNop});
        put(a, {0xE7BE});
    }
};

TEST(StraightLine, WhatIsChargedAndWhatRunsAsItIs) {
    const Code code;
    struct Case {
        const char *what;
        std::uint32_t at;
        bool found;
        std::uint64_t cycles;
        bool returns;
        std::uint32_t end;
        std::uint32_t calls;
    };
    const Case cases[] = {
        {"a leaf of no-ops and its return", 0x100, true, 45, true, 0, 0},
        {"a function of three calls of it", 0x200, true, 3 + 3 * 48 + 4, true, 0, 3},
        {"calls up to one that touches memory", 0x300, true, 48 + 3 + 151, false, 0x308, 5},
        {"a load", 0x400, false, 0, false, 0, 0},
        {"SP raised in the block that lowered it", 0x410, false, 0, false, 0, 0},
        {"a call that never returns", 0x420, false, 0, false, 0, 0},
        {"a pop of what it did not push", 0x430, false, 0, false, 0, 0},
        {"no-ops without a call: cheaper to run", 0x440, false, 0, false, 0, 0},
    };
    StraightLineFinder finder(code.mem());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const StraightLine *l = finder.at(c.at);
        ASSERT_EQ(l != nullptr, c.found);
        if (l == nullptr) continue;
        EXPECT_EQ(l->cycles, c.cycles);
        EXPECT_EQ(l->returns, c.returns);
        if (!c.returns) {
            EXPECT_EQ(l->end, c.end);
        }
        EXPECT_EQ(l->calls, c.calls);
        EXPECT_EQ(l->sp_delta, 0);
    }
}

TEST(StraightLine, StackWordsRegistersAndTheShorterForms) {
    const Code code;
    StraightLineFinder finder(code.mem());
    const StraightLine *l = finder.at(0x200);
    ASSERT_NE(l, nullptr);
    // PUSH {r4, lr} leaves r4 and the caller's return address below SP.
    using W = std::pair<std::int32_t, SymValue>;
    EXPECT_EQ(l->words,
              (std::vector<W>{{-8, SymValue::of_reg(4)}, {-4, SymValue::of_reg(StraightLine::kLr)}}));
    // LR ends as the last call inside left it: the address after it, Thumb bit set.
    using R = std::pair<std::uint8_t, SymValue>;
    EXPECT_EQ(l->regs, (std::vector<R>{{StraightLine::kLr, SymValue::of(0x20E | 1u)}}));
    EXPECT_EQ(l->stack_low, -8);
    EXPECT_EQ(l->sp_low, -8);
    EXPECT_EQ(l->code,
              (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x100, 0x158}, {0x200, 0x210}}));
    // Ended after each of its calls, SP still 8 bytes down.
    ASSERT_EQ(l->prefixes.size(), 3u);
    for (unsigned i = 0; i < 3; ++i) {
        const StraightLine &p = *l->prefixes[i];
        EXPECT_EQ(p.cycles, 3 + 48 * (i + 1));
        EXPECT_FALSE(p.returns);
        EXPECT_EQ(p.end, 0x206 + 4 * i);
        EXPECT_EQ(p.sp_delta, -8);
        EXPECT_EQ(p.words, l->words);
    }
    // A caller's run: the callee's words in the caller's values (LR = its own call's return).
    const StraightLine *c = finder.at(0x300);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->words, (std::vector<W>{{-8, SymValue::of_reg(4)}, {-4, SymValue::of(0x308 | 1u)}}));
    EXPECT_EQ(c->regs, (std::vector<R>{{StraightLine::kLr, SymValue::of(0x20E | 1u)}}));
}

}  // namespace
}  // namespace kestrel::emu::test
