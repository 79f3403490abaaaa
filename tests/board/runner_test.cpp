// The host runner: the firmware on a context of its own, stopped at any access,
// ended (not the process) by an exception from a board callback.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/uart0.h"
#include "host/host_target.h"
#include "onewire/bus.h"
#include "onewire/ds18b20.h"

namespace kestrel::host {
namespace {

using sim::kMs;
using sim::kUs;
using sim::Nanos;

/* A board with two sensors and the console's output collected. */
struct Bench {
    sim::Board board;
    sim::Ds18b20 a{board.clock(), {.seed = 1}};
    sim::Ds18b20 b{board.clock(), {.seed = 2}};
    std::string out;
    std::vector<Nanos> edges;
    sim::LineSubscription watch;
    sim::Uart0::Subscription console;

    Bench() {
        board.onewire().attach(a);
        board.onewire().attach(b);
        console =
            board.uart0().on_tx_byte([this](const sim::UartFrame &f) { out += static_cast<char>(f.data); });
        watch = board.onewire().subscribe([this](const sim::LineEvent &e) {
            if (e.kind == sim::LineEvent::Kind::Level) edges.push_back(e.t);
        });
    }
};

/* Menu, a search and a measurement, run in turns of `slice`. */
void session(Bench &bench, HostRunner &runner, Nanos slice) {
    auto run = [&](Nanos until) {
        while (bench.board.now() < until) runner.run_until(std::min(until, bench.board.now() + slice));
    };
    run(300 * kMs);
    bench.board.uart0().feed("4");
    run(600 * kMs);
    bench.board.uart0().feed("1");
    run(1800 * kMs);
}

TEST(HostRunner, TheSameRunWhereverItIsStopped) {
    // Turns of 2 ms (the front-end's), of an odd 37 us (stops inside bus slots)
    // and one turn per phase: the console output and every line edge agree.
    std::string out0;
    std::vector<Nanos> edges0;
    for (Nanos slice : {2 * kMs, 37 * kUs, 10'000 * kMs}) {
        Bench bench;
        HostRunner runner(bench.board);
        session(bench, runner, slice);
        ASSERT_FALSE(runner.halted()) << runner.halt_reason();
        EXPECT_EQ(bench.board.now(), 1800 * kMs);
        if (out0.empty()) {
            out0 = bench.out;
            edges0 = bench.edges;
            ASSERT_NE(out0.find("Hotovo"), std::string::npos) << out0;
            ASSERT_NE(out0.find("1.snimac: "), std::string::npos) << out0;
        } else {
            EXPECT_EQ(bench.out, out0) << "turns of " << slice << " ns";
            EXPECT_EQ(bench.edges, edges0) << "turns of " << slice << " ns";
        }
    }
}

/* The menu, then the search's key, run until the search's first edge. */
void start_search(Bench &bench, HostRunner &runner) {
    runner.run_until(300 * kMs);
    bench.board.uart0().feed("4");
    while (bench.edges.empty() && bench.board.now() < 2000 * kMs)
        runner.run_until(bench.board.now() + 100 * kUs);
}

TEST(HostRunner, ATurnEndsAtItsTimeEvenInsideAReadModifyWrite) {
    // Turns of 29 ns (shorter than an access, so that turns end between the
    // read and the write of each |= and &= of a slot): every turn ends at the
    // time it was given, however the glue moves the clock for an access.
    Bench bench;
    HostRunner runner(bench.board);
    start_search(bench, runner);
    ASSERT_FALSE(bench.edges.empty()) << "no bus activity after the key";
    const std::size_t edges_before = bench.edges.size();
    const Nanos start = bench.board.now();
    for (Nanos t = start; t < start + 3 * kMs;) {
        t += 29;
        runner.run_until(t);
        ASSERT_EQ(bench.board.now(), t);
    }
    ASSERT_FALSE(runner.halted()) << runner.halt_reason();
    EXPECT_GT(bench.edges.size(), edges_before + 20) << "the turns went through bus slots";
}

TEST(HostRunner, DiscardedMidRunAndStartedAgainFromPowerOn) {
    std::string first;
    for (int round = 0; round < 3; round++) {
        Bench bench;
        {
            HostRunner runner(bench.board);
            runner.run_until(600 * kMs);  // the menu is out
            bench.board.uart0().feed("4");
            runner.run_until(630 * kMs + 13 * kUs);  // inside the search
        }
        if (round == 0) first = bench.out;
        EXPECT_EQ(bench.out, first);
        EXPECT_NE(first.find("Nacitam"), std::string::npos) << first;
    }
}

TEST(HostRunner, AnExceptionFromABoardCallbackEndsTheRunAsAFault) {
    struct Case {
        const char *name;
        bool std_exception;
    };
    for (const Case c : {Case{"std::runtime_error", true}, Case{"int", false}}) {
        Bench bench;
        HostRunner runner(bench.board);
        bench.board.clock().at(200 * kMs, [&] {
            if (c.std_exception) throw std::runtime_error("sensor model broke");
            throw 42;
        });
        runner.run_until(500 * kMs);
        ASSERT_TRUE(runner.halted()) << c.name;
        EXPECT_EQ(bench.board.now(), 500 * kMs);
        EXPECT_NE(runner.halt_reason().find("callback on the firmware's context"), std::string::npos)
            << runner.halt_reason();
        if (c.std_exception) {
            EXPECT_NE(runner.halt_reason().find("sensor model broke"), std::string::npos);
        }
        ASSERT_FALSE(bench.board.faults().empty());
        const sim::BoardFault &f = bench.board.faults().back();
        EXPECT_EQ(f.kind, sim::BoardFault::Kind::Firmware);
        EXPECT_EQ(f.when, 200 * kMs);
        // The run stays ended; the board's time still moves.
        const std::string out = bench.out;
        runner.run_until(600 * kMs);
        EXPECT_EQ(bench.board.now(), 600 * kMs);
        EXPECT_EQ(bench.out, out);
    }
}

TEST(HostRunner, AFaultOnTheFirmwaresContextStopsItAtTheAccessThatMadeIt) {
    // A fault reported inside one of the firmware's accesses (as a bus fault
    // is) halts the run at that access: made at a slot's fall, in the middle
    // of a search, the line stays low (the release never comes), however long
    // the turn goes on.
    Bench bench;
    HostRunner runner(bench.board);
    start_search(bench, runner);
    bool armed = false;
    std::size_t edges_then = 0;
    const auto fault_at_fall = bench.board.onewire().subscribe([&](const sim::LineEvent &e) {
        if (!armed || e.kind != sim::LineEvent::Kind::Drive || e.who != sim::kMasterId ||
            e.drive != sim::PinDrive::Low)
            return;
        armed = false;
        edges_then = bench.edges.size();
        bench.board.report_fault(
            sim::BoardFault{sim::BoardFault::Kind::Unmapped, bench.board.now(), 0, false, 4, "planted"});
    });
    const Nanos when = bench.board.now() + 5 * kMs;
    bench.board.clock().at(when, [&] { armed = true; });
    runner.run_until(when + 100 * kMs);
    ASSERT_TRUE(runner.halted());
    EXPECT_NE(runner.halt_reason().find("planted"), std::string::npos) << runner.halt_reason();
    ASSERT_GT(edges_then, 10u) << "the search went on";
    EXPECT_EQ(bench.edges.size(), edges_then + 1) << "the fall, and nothing after it";
    EXPECT_FALSE(bench.board.onewire().level());
    EXPECT_EQ(bench.board.faults().size(), 1u);
    EXPECT_EQ(bench.board.now(), when + 100 * kMs);
}

TEST(HostRunner, AnExceptionOutsideTheFirmwaresContextReachesTheCaller) {
    // Thrown while the test's own side moves the board's time: not the
    // firmware's fault, and the runner is untouched.
    Bench bench;
    HostRunner runner(bench.board);
    runner.run_until(100 * kMs);
    bench.board.clock().at(100 * kMs, [] { throw std::runtime_error("test side"); });
    EXPECT_THROW(bench.board.advance_to(150 * kMs), std::runtime_error);
    EXPECT_FALSE(runner.halted());
    runner.run_until(300 * kMs);
    EXPECT_FALSE(runner.halted()) << runner.halt_reason();
}

}  // namespace
}  // namespace kestrel::host
