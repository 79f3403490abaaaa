// Watchpoints are exact and leave no trace: one session of the real image, run
// with watchpoints that are hit and resumed and without any, gives the same
// console bytes at the same times, line events, cycles and registers; and each
// hit stops just before an instruction whose access covers the watched bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "board/uart0.h"
#include "emu/emulator.h"
#include "emu/thumb.h"
#include "onewire/bus.h"
#include "onewire/ds18b20.h"
#include "support.h"

namespace kestrel::emu::test {
namespace {

constexpr std::uint32_t kUart0S1 = 0x4006A004, kUart0D = 0x4006A007;

struct Outcome {
    std::string console, line, marks;
    std::map<std::string, unsigned> hits;  // by watchpoint
    std::uint64_t fixed_runs = 0;          // bit slots carried out in one step, watched or not
};

/* The bytes [lo, hi) that the instruction at the core's pc accesses. */
void access_of(Emulator &emu, std::uint32_t *lo, std::uint32_t *hi) {
    const CpuRegisters r = emu.registers();
    const std::uint32_t pc = r.r[15], w = emu.read32(pc & ~3u), w2 = emu.read32((pc & ~3u) + 4);
    const auto hw = [&](std::uint32_t a) {
        const std::uint32_t word = (a & ~3u) == (pc & ~3u) ? w : w2;
        return static_cast<std::uint16_t>((a & 2u) ? word >> 16 : word);
    };
    const thumb::Insn in = thumb::decode(pc, hw(pc), hw(pc + 2));
    const std::uint32_t n = in.count != 0 ? 4u * in.count : in.size;
    switch (in.mode) {
        case thumb::Mode::BaseImm:
            *lo = r.r[in.base] + in.imm;
            break;
        case thumb::Mode::BaseReg:
            *lo = r.r[in.base] + r.r[in.index];
            break;
        case thumb::Mode::Literal:
            *lo = in.imm;
            break;
        case thumb::Mode::Push:
            *lo = r.r[13] - n;
            break;
        case thumb::Mode::Multiple:
        case thumb::Mode::Pop:
            *lo = r.r[in.base];
            break;
        case thumb::Mode::None:
            *lo = *hi = 0;
            return;
    }
    *hi = *lo + n;
}

Outcome session(bool watch) {
    RecordedBoard rec(300);
    sim::Board &board = rec.board;
    Outcome out;
    Emulator emu(board, ElfImage::load(KESTREL_ELF_PATH));
    std::ostringstream marks;

    const std::uint32_t main_at = emu.add_breakpoint("main");
    EXPECT_EQ(emu.run_for(sim::kSec), StopReason::Breakpoint);
    emu.remove_breakpoint(main_at);
    // main's locals lie below its eight pushed registers: the list's item count is byte 1.
    const std::uint32_t items = emu.registers().r[13] - 32 + 1;
    const std::uint32_t stream = emu.image().address_of("stream").value();
    struct W {
        const char *name;
        std::uint32_t addr, len;
        WatchKind kind;
        unsigned limit;  // hits before it is taken away
    };
    const W watches[] = {{"items", items, 1, WatchKind::Write, 100},
                         {"stream", stream, 1, WatchKind::Access, 100},
                         {"S1", kUart0S1, 1, WatchKind::Read, 40},
                         {"D", kUart0D, 1, WatchKind::Write, 20}};
    if (watch) {
        for (const W &w : watches) emu.add_watchpoint(w.addr, w.len, w.kind);
    }
    auto run = [&](sim::Nanos length) {
        const sim::Nanos end = emu.now() + length;
        for (sim::Nanos slice = 1'999'999; emu.now() < end && !emu.halted();
             slice = slice * 7 % 4'999'999 + 1) {
            if (emu.run_until(std::min(end, emu.now() + slice)) != StopReason::Watchpoint) continue;
            const WatchHit h = *emu.watch_hit();
            for (const W &w : watches) {
                if (w.addr != h.watched) continue;
                std::uint32_t lo = 0, hi = 0;
                access_of(emu, &lo, &hi);
                EXPECT_TRUE(lo <= h.address && h.address < hi)
                    << w.name << ": the instruction at " << std::hex << emu.pc() << " accesses " << lo << "-"
                    << hi << ", not " << h.address;
                if (++out.hits[w.name] == w.limit) emu.remove_watchpoint(w.addr, w.len, w.kind);
            }
        }
        marks << emu.cycles() << " " << emu.now() << " " << board.now() << "\n" << emu.registers().format();
    };
    run(600 * sim::kMs);  // the menu, then idle
    board.uart0().feed("4");
    run(1500 * sim::kMs);
    board.uart0().feed("2");  // repeated mode: `stream` set, readings
    run(2000 * sim::kMs);
    board.uart0().feed("2");
    run(500 * sim::kMs);

    EXPECT_FALSE(emu.halted()) << emu.report();
    const MemoryUse m = emu.memory_use();
    marks << "stack " << m.stack_used << " lowest sp " << m.lowest_sp << " heap " << m.heap_touched << "\n";
    out.marks = marks.str();
    out.fixed_runs = emu.stats().fixed_runs;
    out.console = rec.console;
    out.line = rec.line_events();
    return out;
}

TEST(Watchpoints, HitsLeaveTheSessionAsWithout) {
    if (!std::filesystem::exists(KESTREL_ELF_PATH)) GTEST_SKIP() << "no firmware image";
    const Outcome with = session(true), without = session(false);
    // Init_List's word store and the search's three items; both keys.
    EXPECT_GE(with.hits.at("items"), 4u);
    EXPECT_GE(with.hits.at("stream"), 2u);
    EXPECT_EQ(with.hits.at("S1"), 40u);
    EXPECT_EQ(with.hits.at("D"), 20u);
    // Watchpoints elsewhere leave the bus code in one step.
    EXPECT_GT(with.fixed_runs, without.fixed_runs / 2);
    EXPECT_NE(without.console.find(" 72\n"), std::string::npos);  // 'H' of "Hotovo"
    EXPECT_EQ(with.console, without.console);
    EXPECT_EQ(with.line, without.line);
    EXPECT_EQ(with.marks, without.marks);
}

}  // namespace
}  // namespace kestrel::emu::test
