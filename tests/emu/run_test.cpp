// Run control: time limits, breakpoints, stop requests, call timing, memory
// use, and virtual time across a change of the core clock.
#include <gtest/gtest.h>

#include <thread>

#include "support.h"

namespace kestrel::emu::test {
namespace {

constexpr std::uint64_t kPass = 5;  // cycles of one pass of loop.S

TEST(Run, StopsAtTheFirstBlockBoundaryAtOrAfterTheTime) {
    EmulatedImage em("loop");
    const sim::Nanos t = 300 * sim::kUs;
    EXPECT_EQ(em.emu->run_until(t), StopReason::TimeReached);
    EXPECT_GE(em.emu->now(), t);
    // The board is at t, or at the last peripheral access of the block that crossed t.
    EXPECT_GE(em.board->now(), t);
    EXPECT_LE(em.board->now(), em.emu->now());
    // Within one pass of the loop (5 cycles at about 10.5 MHz).
    EXPECT_LT(em.emu->now(), t + kPass * 1'000'000'000ull / em.emu->core_hz() + 1);
    EXPECT_FALSE(em.emu->halted());
}

TEST(Run, ManyShortRunsExecuteEveryBlockExactlyOnce) {
    // Each stop and restart must neither lose nor repeat a block: the pass
    // counter in r5 and the cycle count must agree after 3000 restarts.
    EmulatedImage em("loop");
    ASSERT_TRUE(em.run_to("loop"));
    const std::uint64_t c0 = em.emu->cycles();
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(em.emu->run_for(333), StopReason::TimeReached);
    const std::uint32_t passes = em.emu->registers().r[5];
    EXPECT_GT(passes, 1000u);
    EXPECT_EQ(em.emu->cycles() - c0, passes * kPass);
    EXPECT_EQ(em.emu->pc(), em.sym("loop"));
}

TEST(Run, TimeFollowsTheCoreClockWhenItChanges) {
    EmulatedImage em("loop");
    const std::uint32_t reset_hz = em.emu->core_hz();
    ASSERT_TRUE(em.run_to("slow"));
    const std::uint32_t hz = em.emu->core_hz();
    EXPECT_EQ(hz, reset_hz / 2);
    const std::uint64_t c0 = em.emu->cycles();
    const sim::Nanos t0 = em.emu->now();
    em.emu->run_for(2 * sim::kMs);
    const std::uint64_t dc = em.emu->cycles() - c0;
    const sim::Nanos dt = em.emu->now() - t0;
    // Exact conversion at the new clock (one ns of rounding at each end).
    const sim::Nanos expect = static_cast<sim::Nanos>(dc * 1'000'000'000ull / hz);
    EXPECT_LE(dt > expect ? dt - expect : expect - dt, 1u);
    EXPECT_NEAR(static_cast<double>(dc), 2e-3 * hz, 10.0);
}

TEST(Run, BreakpointsStopBeforeTheInstructionAndResume) {
    EmulatedImage em("loop");
    const std::uint32_t loop = em.emu->add_breakpoint("loop");
    ASSERT_EQ(em.emu->run_until(sim::kSec), StopReason::Breakpoint);
    EXPECT_EQ(em.emu->pc(), loop);
    const std::uint64_t c0 = em.emu->cycles();
    const std::uint32_t r5 = em.emu->registers().r[5];
    ASSERT_EQ(em.emu->run_until(sim::kSec), StopReason::Breakpoint);
    EXPECT_EQ(em.emu->pc(), loop);
    EXPECT_EQ(em.emu->cycles() - c0, kPass);
    EXPECT_EQ(em.emu->registers().r[5], r5 + 1);
    em.emu->remove_breakpoint(loop);
    EXPECT_EQ(em.emu->run_for(sim::kMs), StopReason::TimeReached);
    EXPECT_THROW(em.emu->add_breakpoint("no_such_symbol"), std::invalid_argument);
}

TEST(Run, RequestStopFromAnotherThread) {
    EmulatedImage em("loop");
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        em.emu->request_stop();
    });
    // 100 s of virtual time would take far longer than the stopper waits.
    const StopReason r = em.emu->run_until(100 * sim::kSec);
    stopper.join();
    EXPECT_EQ(r, StopReason::StopRequested);
    EXPECT_LT(em.emu->now(), 100 * sim::kSec);
    // The next run goes on normally.
    EXPECT_EQ(em.emu->run_for(sim::kMs), StopReason::TimeReached);
}

TEST(Run, WallClockPacingStillReachesTheTime) {
    Options o;
    o.pacing = Pacing::WallClock;
    o.speed = 50.0;  // 2 ms of virtual time in about 40 us
    EmulatedImage em("loop", o);
    EXPECT_EQ(em.emu->run_until(2 * sim::kMs), StopReason::TimeReached);
    EXPECT_GE(em.emu->now(), 2 * sim::kMs);
}

TEST(Run, MeasuresACallAsTheCallerSeesIt) {
    EmulatedImage em("cycles");
    const auto t = em.emu->measure_call("delay", sim::kMs);
    ASSERT_TRUE(t) << em.emu->report();
    EXPECT_EQ(t->cycles, 40u);  // BL 3 + PUSH 3 + 1 + loop 29 + POP {r4, pc} 4
    EXPECT_EQ(t->call_site, em.sym("call_begin"));
    EXPECT_EQ(t->ns, 40 * 1'000'000'000ull / t->core_hz);
    // Back in the caller, just after the BL.
    EXPECT_EQ(em.emu->pc(), em.sym("call_end"));
    EXPECT_THROW(em.emu->measure_call("no_such_function", sim::kMs), std::invalid_argument);
}

TEST(Run, MeasureGivesUpAtItsLimit) {
    EmulatedImage em("loop");
    EXPECT_FALSE(em.emu->measure_call("reset", sim::kMs));  // never called
    EXPECT_FALSE(em.emu->halted());
}

TEST(MemoryUse, HighWaterMarksFromPaintedRam) {
    EmulatedImage em("memuse");
    ASSERT_TRUE(em.run_to("done"));
    const MemoryUse m = em.emu->memory_use();
    ASSERT_TRUE(m.stack_known);
    EXPECT_EQ(m.stack_top, 0x20003000u);
    EXPECT_EQ(m.stack_limit, 0x20003000u - 0x400);
    EXPECT_EQ(m.stack_used, 200u);
    ASSERT_TRUE(m.heap_known);
    EXPECT_EQ(m.heap_end - m.heap_start, 0x400u);
    EXPECT_EQ(m.heap_touched, 100u);
    EXPECT_TRUE(m.sbrk_seen);
    EXPECT_EQ(m.heap_break, 96u);  // 64 + 32; the 2000-byte request does not fit
    const std::string report = em.emu->report();
    EXPECT_NE(report.find("stack: 200 of 1024 bytes"), std::string::npos) << report;
    EXPECT_NE(report.find("heap: 100 of 1024 bytes"), std::string::npos) << report;
}

TEST(MemoryUse, UnusedRamIsPainted) {
    EmulatedImage em("loop");
    const auto ram = em.emu->ram();
    ASSERT_EQ(ram.size(), kRamSize);
    for (std::size_t i = 0; i < ram.size(); ++i) ASSERT_EQ(ram[i], 0xA5) << i;
}

}  // namespace
}  // namespace kestrel::emu::test
