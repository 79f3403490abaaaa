// A run stops at any instruction by its first cycle, in the state a breakpoint
// there gives, and knows the instruction before: what reverse execution stands on.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "emulator.h"
#include "support.h"

namespace kestrel::emu::test {
namespace {

struct At {
    std::uint32_t pc = 0;
    std::uint64_t cycle = 0;
    sim::Nanos board_time = 0;
    CpuRegisters regs;
};

At here(Emulator &emu, sim::Board &board) {
    return At{emu.pc(), emu.cycles(), board.now(), emu.registers()};
}

TEST(StopCycle, StopsAtAnInstructionByItsCycleAsABreakpointThere) {
    if (!std::filesystem::exists(KESTREL_ELF_PATH)) GTEST_SKIP() << "no firmware image";
    // Print_Menu's first block: push {r4, lr} (3 cycles), ldr (2), bl; then a later call.
    std::vector<At> ref;
    {
        sim::Board board;
        Emulator emu(board, ElfImage::load(KESTREL_ELF_PATH));
        const std::uint32_t menu = emu.image().address_of("Print_Menu").value() & ~1u;
        const std::uint32_t puts = emu.image().address_of("UART0_puts").value() & ~1u;
        for (std::uint32_t a : {menu, menu + 2, menu + 4, puts}) {
            emu.add_breakpoint(a);
            ASSERT_EQ(emu.run_for(sim::kSec), StopReason::Breakpoint);
            ref.push_back(here(emu, board));
            emu.remove_breakpoint(a);
        }
    }
    ASSERT_EQ(ref[1].cycle, ref[0].cycle + 3);
    struct Case {
        std::uint64_t cycle;
        std::size_t expect;  // the reference stop it must equal
    };
    const Case cases[] = {{ref[0].cycle, 0},
                          {ref[1].cycle, 1},
                          {ref[2].cycle, 2},
                          {ref[0].cycle + 1, 1},  // inside the push: the instruction after it
                          {ref[3].cycle, 3}};
    for (const Case &c : cases) {
        sim::Board board;
        Emulator emu(board, ElfImage::load(KESTREL_ELF_PATH));
        emu.set_stop_cycle(c.cycle);
        ASSERT_EQ(emu.run_for(sim::kSec), StopReason::CycleReached) << c.cycle;
        const At at = here(emu, board), &want = ref[c.expect];
        EXPECT_EQ(at.pc, want.pc) << c.cycle;
        EXPECT_EQ(at.cycle, want.cycle) << c.cycle;
        EXPECT_EQ(at.board_time, want.board_time) << c.cycle;
        EXPECT_EQ(at.regs, want.regs) << c.cycle;
        if (c.expect == 1 || c.expect == 2) {
            EXPECT_EQ(emu.previous_instruction_cycle(), ref[c.expect - 1].cycle) << c.cycle;
        }
        // Once reached, the run goes on as if nothing had stopped it.
        emu.add_breakpoint(ref[3].pc);
        if (c.expect < 3) {
            EXPECT_EQ(emu.run_for(sim::kSec), StopReason::Breakpoint);
            EXPECT_EQ(emu.cycles(), ref[3].cycle);
            EXPECT_EQ(emu.registers(), ref[3].regs);
        }
    }
}

TEST(StopCycle, InsideCodeChargedOrCarriedOutInOneStep) {
    if (!std::filesystem::exists(KESTREL_ELF_PATH)) GTEST_SKIP() << "no firmware image";
    // The search's first reset pulse (five calls of Wait100us, 24,000 cycles: more than the
    // approach to a stop cycle) and the read slots after it; every stop as block by block.
    std::uint64_t reset = 0, slot = 0;
    {
        RecordedBoard rec(7);  // two sensors: the search reads
        sim::Board &board = rec.board;
        Emulator emu(board, ElfImage::load(KESTREL_ELF_PATH));
        emu.run_for(600 * sim::kMs);
        board.uart0().feed("4");
        const std::uint32_t r = emu.add_breakpoint("WIRE_Reset");
        ASSERT_EQ(emu.run_for(sim::kSec), StopReason::Breakpoint);
        reset = emu.cycles();
        emu.remove_breakpoint(r);
        emu.add_breakpoint("WIRE_Read_bit");
        ASSERT_EQ(emu.run_for(sim::kSec), StopReason::Breakpoint);
        slot = emu.cycles();
    }
    for (const std::uint64_t c :
         {reset + 100, reset + 12'000, reset + 23'990, slot + 7, slot + 300, slot + 5'000}) {
        At at[2];  // charged, block by block
        for (int blocks = 0; blocks < 2; ++blocks) {
            RecordedBoard rec(7);
            sim::Board &board = rec.board;
            Emulator emu(board, ElfImage::load(KESTREL_ELF_PATH), {.straight_skip = blocks == 0});
            emu.run_for(600 * sim::kMs);
            board.uart0().feed("4");
            emu.set_stop_cycle(c);
            ASSERT_EQ(emu.run_for(sim::kSec), StopReason::CycleReached) << c;
            at[blocks] = here(emu, board);
        }
        EXPECT_EQ(at[0].pc, at[1].pc) << c;
        EXPECT_EQ(at[0].cycle, at[1].cycle) << c;
        EXPECT_EQ(at[0].board_time, at[1].board_time) << c;
        EXPECT_EQ(at[0].regs, at[1].regs) << c;
    }
}

}  // namespace
}  // namespace kestrel::emu::test
