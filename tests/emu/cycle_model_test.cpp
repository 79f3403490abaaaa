// The cycle model on its own, from bytes (no Unicorn): block costs, the memory
// instructions with their start cycles and the addresses the code alone gives.
#include "emu/cycle_model.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrel::emu::test {
namespace {

// Assembled with arm-none-eabi-as (Cortex-M0+):
//  0x100 poll:     ldr r2, =0x4006a000; ldrb r3, [r2, #4]; sxtb r3, r3; cmp r3, #0; bge poll
//                  strb r0, [r2, #7]; bx lr
//  0x120 sp_block: push {r4, r5, lr}; sub sp, #8; movs r1, #0x40; lsls r1, r1, #24
//                  str r0, [r1, r3]; ldm r1!, {r2, r3}; b sp_block
//  0x140 spin:     b spin            0x144: .word 0x4006a000
struct Code {
    std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(kFlashSize, 0xFF);
    Code() {
        put(0x100, {0x4a10, 0x7913, 0xb25b, 0x2b00, 0xdafa, 0x71d0, 0x4770});
        put(0x120, {0xb530, 0xb082, 0x2140, 0x0609, 0x50c8, 0xc90c, 0xe7f8});
        put(0x140, {0xe7fe, 0x0000, 0xa000, 0x4006});
    }
    void put(std::uint32_t at, std::initializer_list<std::uint16_t> halves) {
        for (std::uint16_t h : halves) {
            flash[at++] = static_cast<std::uint8_t>(h);
            flash[at++] = static_cast<std::uint8_t>(h >> 8);
        }
    }
    CodeMemory mem() const { return CodeMemory{flash.data(), nullptr}; }
};

TEST(CycleModel, PollLoopCostsAndFixedPeripheralAddress) {
    const Code code;
    const DecodedBlock b = decode_block(0x100, 10, code.mem());
    EXPECT_EQ(b.cycles, 7u);  // LDR 2, LDRB 2, SXTB 1, CMP 1, BGE not taken 1
    EXPECT_EQ(b.cond_target, 0x100u);
    EXPECT_FALSE(b.stores);
    EXPECT_EQ(b.flags, 0u);
    ASSERT_EQ(b.ops.size(), 2u);
    EXPECT_TRUE(b.ops[0].fixed);  // the literal
    EXPECT_EQ(b.ops[0].ea, 0x144u);
    EXPECT_EQ(b.ops[1].pc, 0x102u);
    EXPECT_EQ(b.ops[1].offset, 2u);
    EXPECT_TRUE(b.ops[1].fixed);  // through the base loaded from the literal pool
    EXPECT_EQ(b.ops[1].ea, 0x4006a004u);
    EXPECT_EQ(cycle_offset(b, 0x108, code.mem()), 6u);
}

TEST(CycleModel, StackAndStoresAndAddressesOnlyTheRegistersGive) {
    const Code code;
    const DecodedBlock b = decode_block(0x120, 14, code.mem());
    EXPECT_EQ(b.cycles, 14u);  // PUSH 3 regs 4, SUB 1, MOVS 1, LSLS 1, STR 2, LDM 2 regs 3, B 2
    EXPECT_TRUE(b.stores);
    EXPECT_EQ(b.flags & DecodedBlock::kSpCheck, DecodedBlock::kSpCheck);
    EXPECT_EQ(b.sp_down_pc, 0x120u);
    EXPECT_EQ(b.cond_target & 1u, 1u);  // no conditional branch
    ASSERT_EQ(b.ops.size(), 3u);        // PUSH, STR, LDM
    EXPECT_EQ(b.ops[1].offset, 7u);
    EXPECT_FALSE(b.ops[1].fixed);  // r3 is not known from the code
    EXPECT_EQ(b.ops[2].offset, 9u);
    EXPECT_TRUE(b.ops[2].fixed);
    EXPECT_EQ(b.ops[2].ea, 0x40000000u);
    EXPECT_EQ(b.entry, 0u);
}

TEST(CycleModel, BranchToItselfIsASpin) {
    const Code code;
    const DecodedBlock b = decode_block(0x140, 2, code.mem());
    EXPECT_EQ(b.cycles, 2u);
    EXPECT_EQ(b.entry, DecodedBlock::kSpin);
}

TEST(CycleModel, CodeOutsideMemoryStillCostsTime) {
    const Code code;
    const DecodedBlock b = decode_block(0x30000000, 8, code.mem());
    EXPECT_EQ(b.cycles, 4u);
    EXPECT_TRUE(b.ops.empty());
}

}  // namespace
}  // namespace kestrel::emu::test
