// Idle skipping and straight-line code in one step are exact: one fixed session
// of the real image, run with each on and off, gives the same console bytes at
// the same times, the same line events, timing table, cycle counts, registers
// and high-water marks.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "board/uart0.h"
#include "emu/emulator.h"
#include "emu/timing_table.h"
#include "onewire/bus.h"
#include "onewire/ds18b20.h"
#include "support.h"

namespace kestrel::emu::test {
namespace {

/* What a session leaves behind, as text that a failed comparison shows. */
struct Outcome {
    std::string console;  // each byte with the time its frame starts
    std::string line;     // every event the 1-Wire recorder kept
    std::string table;
    std::string marks;  // cycles, times, registers, memory use, counts
    Stats stats;
};

Outcome session(const Options &options) {
    RecordedBoard rec(200);
    sim::Board &board = rec.board;
    Outcome out;
    Emulator emu(board, ElfImage::load(KESTREL_ELF_PATH), options);
    std::ostringstream marks;
    // Slices of odd lengths, like a front-end's turns; keys between them.
    auto run = [&](sim::Nanos length) {
        const sim::Nanos end = emu.now() + length;
        for (sim::Nanos slice = 1'999'999; emu.now() < end && !emu.halted();
             slice = slice * 7 % 4'999'999 + 1) {
            emu.run_until(std::min(end, emu.now() + slice));
        }
        marks << emu.cycles() << " " << emu.now() << " " << board.now() << "\n";
    };
    run(600 * sim::kMs);  // the menu, then idle
    board.uart0().feed("4");
    DelayFigures delays;
    delays.wait1us = emu.measure_call("Wait1us", sim::kSec);
    delays.wait100us = emu.measure_call("Wait100us", sim::kSec);
    run(1500 * sim::kMs);
    board.uart0().feed("1");
    run(1500 * sim::kMs);
    board.uart0().feed("2");  // repeated mode: readings with console output in between
    run(2500 * sim::kMs);
    board.uart0().feed("2");
    run(1000 * sim::kMs);
    // A breakpoint in the idle loop stops it at the same cycle either way.
    const std::uint32_t poll = emu.add_breakpoint("UART0_Data_Available");
    EXPECT_EQ(emu.run_for(sim::kSec), StopReason::Breakpoint);
    EXPECT_EQ(emu.pc(), poll);
    marks << "breakpoint " << emu.cycles() << " " << emu.now() << "\n";
    emu.remove_breakpoint(poll);
    run(700 * sim::kMs);

    EXPECT_FALSE(emu.halted()) << emu.report();
    marks << emu.registers().format();
    const MemoryUse m = emu.memory_use();
    marks << "stack " << m.stack_used << " lowest sp " << m.lowest_sp << " heap " << m.heap_touched
          << " break " << m.heap_break << "\n";
    out.stats = emu.stats();
    marks << "mmio " << out.stats.mmio_accesses << " ambiguous " << out.stats.ambiguous_accesses
          << " unmatched " << out.stats.unmatched_accesses << "\n";
    out.marks = marks.str();
    out.console = rec.console;
    out.line = rec.line_events();
    out.table = format_timing_table(timing_table(board.onewire().recorder(), delays));
    return out;
}

void expect_same(const Outcome &on, const Outcome &off) {
    EXPECT_EQ(on.console, off.console);
    EXPECT_EQ(on.line, off.line);
    EXPECT_EQ(on.table, off.table);
    EXPECT_EQ(on.marks, off.marks);
}

TEST(IdleSkip, SameSessionWithAndWithoutSkipping) {
    if (!std::filesystem::exists(KESTREL_ELF_PATH)) GTEST_SKIP() << "no firmware image";
    // Bit slots run block by block, so that the blocks are counted alike; the
    // table below compares skipping off with them carried out in one step.
    const Outcome on = session({.fixed_skip = false}),
                  off = session({.idle_skip = false, .fixed_skip = false});
    // The session did what it should: a search, readings, and skipping at all.
    EXPECT_NE(on.console.find(" 72\n"), std::string::npos);  // 'H' of "Hotovo"
    EXPECT_GT(on.stats.idle_skips, 100u);
    EXPECT_GT(on.stats.skipped_cycles, on.stats.cycles / 3);
    EXPECT_EQ(off.stats.idle_skips, 0u);
    EXPECT_EQ(on.stats.blocks, off.stats.blocks);
    expect_same(on, off);
}

TEST(StraightSkip, SameSessionWithAndWithoutCharging) {
    if (!std::filesystem::exists(KESTREL_ELF_PATH)) GTEST_SKIP() << "no firmware image";
    const Outcome on = session({});
    // Most of the bus code's cycles are its delays and bit slots, each charged
    // or carried out in one step.
    EXPECT_GT(on.stats.straight_runs, 1000u);
    EXPECT_GT(on.stats.fixed_runs, 1000u);
    EXPECT_GT(on.stats.straight_cycles + on.stats.fixed_cycles,
              (on.stats.cycles - on.stats.skipped_cycles) / 2);
    struct Case {
        const char *what;
        Options off;
        bool straight, fixed;  // delays still charged, bit slots still carried out in one step
    };
    const Case cases[] = {
        {"nothing charged", {.straight_skip = false}, false, false},
        {"delays charged, bit slots run block by block", {.fixed_skip = false}, true, false},
        {"no idle skipping", {.idle_skip = false}, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome off = session(c.off);
        EXPECT_EQ(off.stats.fixed_runs > 0, c.fixed);
        EXPECT_EQ(off.stats.straight_runs > 0, c.straight);
        expect_same(on, off);
    }
}

}  // namespace
}  // namespace kestrel::emu::test
