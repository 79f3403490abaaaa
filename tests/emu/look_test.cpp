// What a debugger reads from the board at a stop: the registers as they are at
// the core's time, however the run got there, and the run unchanged by it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "emulator.h"
#include "support.h"

namespace kestrel::emu::test {
namespace {

constexpr std::uint32_t kPdir = 0x400FF0D0;  // GPIOD: bit 0 is the line

/* The firmware searching the bus (the key 4) with two sensors on it. Nobody
 * records the bus edge by edge (as in the front-end's runs), so a sensor letting go of the line is marked by
 * no event: the board, which moves on only at events and accesses, can lag across it. */
struct Search {
    explicit Search(Options options = {}) {
        board.onewire().recorder().set_keep_edges(false);
        board.onewire().recorder().set_keep(sim::Recorder::Keep::Timing);
        board.onewire().set_slot_shortcut(true);
        for (std::uint64_t i = 0; i < 2; ++i) {
            sim::Ds18b20Config cfg;
            cfg.seed = 11 + i;
            sensors.push_back(std::make_unique<sim::Ds18b20>(board.clock(), cfg));
            board.onewire().attach(*sensors.back());
        }
        emu = std::make_unique<Emulator>(board, ElfImage::load(KESTREL_ELF_PATH), options);
        emu->run_for(600 * sim::kMs);
        board.uart0().feed("4");
    }
    std::uint32_t pdir_at_core_time() {
        const auto bytes = emu->look_at_core_time([](const sim::Board &b) {
            const std::uint32_t v = b.peek(kPdir, 4);
            return std::string(reinterpret_cast<const char *>(&v), sizeof v);
        });
        std::uint32_t v = 0xDEAD;
        if (bytes && bytes->size() == sizeof v) std::memcpy(&v, bytes->data(), sizeof v);
        return v;
    }

    sim::Board board;
    std::vector<std::unique_ptr<sim::Ds18b20>> sensors;
    std::unique_ptr<Emulator> emu;
    std::string console;
    sim::Uart0::Subscription tx = board.uart0().on_tx_byte([this](const sim::UartFrame &f) {
        console += std::to_string(f.start) + " " + std::to_string(f.data) + "\n";
    });
};

TEST(Look, ReadsTheBoardAsAtTheCoresTimeAndLeavesTheRunAsItWas) {
    if (!std::filesystem::exists(KESTREL_ELF_PATH)) GTEST_SKIP() << "no firmware image";
    // An entry of WIRE_Read_bit where the board still shows the last slot's
    // sensor holding the line: between slots nobody holds it.
    Search s;
    const std::uint32_t bp = s.emu->add_breakpoint("WIRE_Read_bit");
    bool lagging = false;
    for (int hit = 0; hit < 80 && !lagging; ++hit) {
        ASSERT_EQ(s.emu->run_for(sim::kSec), StopReason::Breakpoint);
        lagging = (s.board.peek(kPdir, 4) & 1u) == 0;
    }
    ASSERT_TRUE(lagging) << "no entry of WIRE_Read_bit with the board behind a sensor's letting go";
    const sim::Nanos board_then = s.board.now();
    const std::uint64_t cycle = s.emu->cycles();
    const std::uint32_t seen = s.pdir_at_core_time();
    EXPECT_EQ(seen & 1u, 1u) << "the line as at the core's time: released";
    EXPECT_EQ(s.board.now(), board_then) << "the run's own board did not move";

    // The same cycle reached another way (as a run again from a checkpoint
    // reaches it) shows the same, and so does a board brought up to it.
    Search again({.straight_skip = false});
    again.emu->set_stop_cycle(cycle);
    ASSERT_EQ(again.emu->run_for(sim::kSec), StopReason::CycleReached);
    ASSERT_EQ(again.emu->cycles(), cycle);
    EXPECT_EQ(again.pdir_at_core_time(), seen);
    again.emu->catch_up_board();
    EXPECT_EQ(again.board.peek(kPdir, 4), seen);

    // The run that looked goes on as one that never stopped.
    s.emu->remove_breakpoint(bp);
    Search plain;
    const sim::Nanos end = 2 * sim::kSec;
    s.emu->run_until(end);
    plain.emu->run_until(end);
    EXPECT_EQ(s.emu->cycles(), plain.emu->cycles());
    EXPECT_EQ(s.emu->registers(), plain.emu->registers());
    EXPECT_EQ(s.board.now(), plain.board.now());
    EXPECT_EQ(s.console, plain.console);
    EXPECT_NE(s.console.find(" 72\n"), std::string::npos) << "the search's report (an 'H') was printed";
}

}  // namespace
}  // namespace kestrel::emu::test
