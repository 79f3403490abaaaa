// The real firmware image in the emulator: clock set-up, console, delays,
// stack and heap. Skipped when kestrel.elf has not been built.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "board/uart0.h"
#include "emu/emulator.h"
#include "emu/timing_table.h"
#include "onewire/bus.h"
#include "onewire/ds18b20.h"

namespace kestrel::emu::test {
namespace {

// Fixture that gives each test its own board, emulator and console log, all starting from
// power-up. A test attaches its sensors, lets the menu come out with settle(), then feeds keys to
// UART0 and checks what the firmware did. When SetUp skips, the test body does not run, so the
// null emu_ is not touched.
class RealImage : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string path = KESTREL_ELF_PATH;
        if (path.empty() || !std::filesystem::exists(path))
            GTEST_SKIP() << "no firmware image at '" << path << "'";
        board_ = std::make_unique<sim::Board>();
        // Subscribed before the emulator exists, so the log holds the firmware's output from its
        // first byte.
        console_subscription_ = board_->uart0().on_tx_byte(
            [this](const sim::UartFrame &f) { console_ += static_cast<char>(f.data); });
        emu_ = std::make_unique<Emulator>(*board_, ElfImage::load(path));
    }
    void add_sensors(unsigned n) {
        // Seeds count up from 100, so five sensors get 100 to 104; a second call in the same test
        // would start at 100 again. Each sensor sits behind a unique_ptr because the bus is given
        // a reference to it, which must stay valid when the vector grows.
        for (unsigned i = 0; i < n; ++i) {
            sim::Ds18b20Config cfg;
            cfg.seed = 100 + i;
            sensors_.push_back(std::make_unique<sim::Ds18b20>(board_->clock(), cfg));
            board_->onewire().attach(*sensors_.back());
        }
    }
    /* Runs until the console has been quiet for `quiet` after some output
     * (a search of five sensors says nothing for a while). */
    void settle(sim::Nanos quiet = 400 * sim::kMs, sim::Nanos limit = 10 * sim::kSec) {
        // The limit is emulated time. Reaching it, or a halt, returns without an error, so callers
        // check halted() or the console themselves.
        const sim::Nanos end = emu_->now() + limit;
        std::size_t seen = console_.size();
        sim::Nanos quiet_since = emu_->now();
        while (emu_->now() < end && !emu_->halted()) {
            // Output is looked at every 10 ms, so the default quiet of 400 ms means 40 steps in a
            // row without a new byte.
            emu_->run_for(10 * sim::kMs);
            if (console_.size() != seen) {
                seen = console_.size();
                // Output from before this call counts too: once the menu is in the log, a call
                // returns after `quiet` even if nothing new is printed. So `quiet` must be longer
                // than the longest silence expected before the answer.
                quiet_since = emu_->now();
            } else if (!console_.empty() && emu_->now() - quiet_since >= quiet) {
                return;
            }
        }
    }

    std::unique_ptr<sim::Board> board_;
    std::vector<std::unique_ptr<sim::Ds18b20>> sensors_;
    std::unique_ptr<Emulator> emu_;
    std::string console_;
    // Declared last so that it is destroyed first, while the log its callback writes to and the
    // board still exist. Likewise the sensors go before the board whose clock they use.
    sim::Uart0::Subscription console_subscription_;
};

TEST_F(RealImage, SystemInitReachesPee) {
    ASSERT_EQ(emu_->add_breakpoint("main"), emu_->image().address_of("main").value());
    ASSERT_EQ(emu_->run_until(2 * sim::kSec), StopReason::Breakpoint) << emu_->report();
    EXPECT_EQ(board_->mcg_mode(), "PEE");
    EXPECT_EQ(board_->core_hz(), 48'000'000u);
    EXPECT_EQ(emu_->core_hz(), 48'000'000u);
    EXPECT_EQ(board_->bus_hz(), 24'000'000u);
    EXPECT_EQ(board_->oscerclk_hz(), 8'000'000u);
    EXPECT_TRUE(board_->watchdog_disabled());
}

TEST_F(RealImage, PrintsTheMenuAt9600Baud) {
    settle();
    ASSERT_FALSE(emu_->halted()) << emu_->report();
    const std::string head = "\r\nMENU rizeni DS18B20\r\n";
    EXPECT_EQ(console_.substr(0, head.size()), head) << console_;
    // The rate really reached, 0.16 % above the nominal 9600.
    EXPECT_NEAR(board_->uart0().bit_rate(), 9615.38, 0.01);
    EXPECT_EQ(board_->uart0().counters().tx_overwrites, 0u);
    EXPECT_EQ(emu_->stats().unmatched_accesses, 0u);
}

TEST_F(RealImage, DelaysKeepTheirNominalLength) {
    add_sensors(1);
    settle();
    board_->uart0().feed("4");  // a search: resets, read and write slots
    const auto one = emu_->measure_call("Wait1us", sim::kSec);
    ASSERT_TRUE(one) << emu_->report();
    // 48 cycles at 48 MHz are exactly 1000 ns.
    EXPECT_EQ(one->cycles, 48u);
    EXPECT_EQ(one->ns, 1000u);
    const auto hundred = emu_->measure_call("Wait100us", sim::kSec);
    ASSERT_TRUE(hundred) << emu_->report();
    // The 100 calls cost exactly 100 us; the function's own call, save and return
    // add 10 cycles (+0.21 %), well inside the 2 % that the slot windows allow.
    EXPECT_GE(hundred->cycles, 4800u);
    // 4800 / 50 is 96 cycles, so the upper bound is 4896.
    EXPECT_LE(hundred->cycles, 4800u + 4800u / 50u);
    EXPECT_EQ(hundred->cycles, 4810u) << "a change in the delay code shows here first";
}

TEST_F(RealImage, SearchAndReadingsStayInsideTheReservations) {
    add_sensors(5);
    settle();
    board_->uart0().feed("4");
    settle();
    EXPECT_NE(console_.find("Hotovo"), std::string::npos) << console_;
    board_->uart0().feed("1");
    // The default 400 ms of quiet would end the wait in the middle of the conversion.
    settle(1500 * sim::kMs);  // a 12-bit conversion takes up to 750 ms
    EXPECT_NE(console_.find("1.snimac: "), std::string::npos) << console_;
    ASSERT_FALSE(emu_->halted()) << emu_->report();
    const MemoryUse m = emu_->memory_use();
    ASSERT_TRUE(m.stack_known && m.heap_known);
    // Strictly less: a stack or heap used to its last byte fails, while the heap break may sit
    // exactly at the end.
    EXPECT_LT(m.stack_used, m.stack_top - m.stack_limit);
    EXPECT_LT(m.heap_touched, m.heap_end - m.heap_start);
    EXPECT_LE(m.heap_break, m.heap_end - m.heap_start);
    EXPECT_EQ(emu_->stats().unmatched_accesses, 0u);
}

TEST_F(RealImage, EveryDelayAndSlotMeetsItsWindow) {
    add_sensors(2);
    settle();
    board_->uart0().feed("4");  // search
    DelayFigures delays;
    // Measured while the search is running, since it is the search that calls both delays;
    // settle() then lets it finish before the next key.
    delays.wait1us = emu_->measure_call("Wait1us", sim::kSec);
    delays.wait100us = emu_->measure_call("Wait100us", sim::kSec);
    settle();
    board_->uart0().feed("1");  // a reading: MATCH ROM, CONVERT T, status polls, READ SCRATCHPAD
    settle(1500 * sim::kMs);
    ASSERT_FALSE(emu_->halted()) << emu_->report();
    board_->onewire().recorder().flush();
    const auto rows = timing_table(board_->onewire().recorder(), delays);
    const std::string table = format_timing_table(rows);
    for (const TimingRow &r : rows) {
        // A row without samples fails, so a kind of slot that the search and the reading did not
        // produce cannot pass unnoticed.
        EXPECT_GT(r.count, 0u) << r.slot << " " << r.quantity << "\n" << table;
        EXPECT_TRUE(r.acceptable()) << r.slot << " " << r.quantity << "\n" << table;
        // True only for names that start with "Wait"; these rows must also be within 2 % of
        // nominal, in either direction.
        if (r.slot.rfind("Wait", 0) == 0) {
            EXPECT_LE(std::abs(r.deviation()), 0.02) << table;
        }
    }
    EXPECT_TRUE(board_->onewire().checker().clean()) << table;
}

TEST_F(RealImage, WatchpointsStopBeforeTheAccessingInstruction) {
    add_sensors(1);
    settle();
    struct Case {
        const char *what;
        std::uint32_t addr;
        WatchKind kind;
        bool write;
    };
    const std::uint32_t stream = emu_->image().address_of("stream").value();
    const Case cases[] = {
        {"the main loop reads stream", stream, WatchKind::Read, false},
        {"the main loop polls UART0 S1", 0x4006A004u, WatchKind::Access, false},
        {"key 2 writes stream", stream, WatchKind::Write, true},
    };
    for (const Case &c : cases) {
        // The key is fed only for the write case; the two read cases rely on what the idle main
        // loop does anyway.
        if (c.write) board_->uart0().feed("2");
        emu_->add_watchpoint(c.addr, 1, c.kind);
        ASSERT_EQ(emu_->run_for(sim::kSec), StopReason::Watchpoint) << c.what;
        ASSERT_TRUE(emu_->watch_hit()) << c.what;
        EXPECT_EQ(emu_->watch_hit()->address, c.addr) << c.what;
        EXPECT_EQ(emu_->watch_hit()->write, c.write) << c.what;
        // Reads the aligned word and shifts the wanted byte down: an address ending in binary 10
        // is shifted by 16 bits.
        const auto value = [&] { return emu_->read32(c.addr & ~3u) >> (8 * (c.addr & 3u)) & 0xFFu; };
        if (c.write) {
            EXPECT_EQ(value(), 0u) << "stream still off: the store has not run";
        }
        // The next run makes the access without stopping for it again.
        const std::uint32_t at = emu_->pc();
        // 1 ns is less than one cycle at 48 MHz (about 21 ns), yet the pc must move on: the
        // stopped instruction completes.
        EXPECT_EQ(emu_->run_for(1), StopReason::TimeReached) << c.what;
        EXPECT_NE(emu_->pc(), at) << c.what;
        if (c.write) {
            EXPECT_EQ(value(), 1u) << "stream on";
        }
        // Left in place, it would stop the next case's run at the wrong address.
        emu_->remove_watchpoint(c.addr, 1, c.kind);
    }
    // Gone: the run goes on to its time.
    EXPECT_EQ(emu_->run_for(10 * sim::kMs), StopReason::TimeReached);
}

TEST_F(RealImage, ResetRunsTheFirmwareAgainFromItsVector) {
    settle();
    // The log is not cleared by the reset, so the search for the second menu starts here.
    const std::size_t menu = console_.size();
    emu_->reset();
    // Word 0 of the vector table is the initial stack pointer and word 1, at address 4, the reset
    // handler with its Thumb bit set, which the pc does not show.
    EXPECT_EQ(emu_->pc(), emu_->read32(4) & ~1u);
    EXPECT_EQ(emu_->registers().r[13], emu_->read32(0));
    settle();
    ASSERT_FALSE(emu_->halted()) << emu_->report();
    // The menu once more, after the clock set-up ran again on the board as it was left.
    EXPECT_NE(console_.find("MENU rizeni DS18B20", menu), std::string::npos) << console_;
}

}  // namespace
}  // namespace kestrel::emu::test
