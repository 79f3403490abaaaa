/*
 * The run's history for reverse execution: outside input (keys from the
 * terminal, stdin or the pseudo-terminal) kept with the moment it was taken is
 * given again by a worker at that moment only, in order, between gdb's own
 * inputs; and what a worker that takes over has not given again is of the
 * future it undid (the pipe's bytes come back to be typed).
 *
 * A checkpoint is a forked copy of this process: its worker runs the checks
 * and sends back one bit per check in its report.
 */
#include "emu/gdb/history.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrel::emu {
namespace {

using Kind = History::InputKind;
using Outside = History::Outside;

constexpr std::uint32_t kPty = 1, kPipe = 3;  // sources, as the front-end numbers them

struct Case {
    const char *what;
    std::uint64_t cycle;
    sim::Nanos time;
    std::vector<Outside> given;  // what the worker is given at that moment
};

// Inputs after the checkpoint at cycle 100: a key at a turn's end (the board's
// time past the cycle's), gdb's write, then piped bytes at a later turn's end.
const std::vector<Case> kCases = {
    {"an earlier cycle", 199, 9'000, {}},
    {"its cycle, but before the turn's end", 200, 2'999, {}},
    {"its cycle at the turn's end", 200, 3'000, {{kPty, "4"}}},
    {"given once", 200, 3'000, {}},
    {"between the two", 250, 4'000, {}},
};

TEST(History, OutsideInputIsGivenAgainAtItsMomentOnly) {
    const auto history = History::open();
    ASSERT_TRUE(history);
    if (history->checkpoint(100, 1'000)) {
        // The worker: the checks' bits go back in the report's cycle.
        std::uint64_t bits = 0;
        unsigned n = 0;
        const auto check = [&](bool ok) { bits |= std::uint64_t{ok} << n++; };
        for (const Case &c : kCases) check(history->take_outside(c.cycle, c.time) == c.given);
        check(history->next_outside() == 2);  // gdb's write (input 1) is not the front-end's
        // It takes over at cycle 300 before that turn's end: the pipe's bytes are undone.
        history->arrived(300);
        check(history->inputs() == 2);
        check(history->take_undone() == std::vector<Outside>{{kPipe, "12"}});
        check(history->take_undone().empty());
        history->answer(History::Report{true, bits, false, {}});
    }
    history->record(200, 3'000, Kind::Outside, kPty, "4");
    history->record(220, 3'100, Kind::Memory, 0x20000000, "\x01");
    history->record(300, 5'000, Kind::Outside, kPipe, "12");
    // As it came, the live process has given each already.
    EXPECT_EQ(history->next_outside(), history->inputs());
    EXPECT_TRUE(history->take_outside(300, 5'000).empty());

    History::Order scan;
    scan.kind = History::OrderKind::Scan;
    scan.target = 300;
    const History::Report r = history->ask(history->before(300, false), scan, {});
    ASSERT_TRUE(r.found) << "no answer from the worker";
    const unsigned checks = static_cast<unsigned>(kCases.size()) + 4;
    for (unsigned i = 0; i < checks; ++i) {
        EXPECT_TRUE(r.cycle >> i & 1)
            << (i < kCases.size() ? kCases[i].what : "after the cases") << " (check " << i << ")";
    }
    EXPECT_EQ(history->inputs(), 2u) << "the worker's take-over leaves the inputs it made again";
}

TEST(History, AFullHistoryThinsNoCheckpointAWorkerDescendsFrom) {
    const auto history = History::open();
    ASSERT_TRUE(history);
    // Checkpoints every 1,000 cycles, and 20,001 and 20,002 beside 20,000: the
    // neighbours of 20,001 lie closest, so a full history would thin it first.
    std::vector<std::uint64_t> cycles;
    for (std::uint64_t c = 0; c <= 40'000; c += 1'000) cycles.push_back(c);
    cycles.insert(cycles.begin() + 21, {20'001, 20'002});
    for (const std::uint64_t c : cycles) {
        if (!history->checkpoint(c, c)) continue;
        // A worker woken from 20,001 (it dies with it) takes checkpoints of its
        // own, well past a full history, then answers.
        for (std::uint64_t k = 1; k <= 100; ++k) history->checkpoint(100'000 + 1'000 * k, k);
        history->answer(History::Report{true, 1, false, {}});
    }
    History::Order scan;
    scan.kind = History::OrderKind::Scan;
    scan.target = 30'000;
    const History::Report r = history->ask(history->before(20'001, true), scan, {});
    EXPECT_TRUE(r.found && r.cycle == 1) << "the worker died with the checkpoint it came from";
}

}  // namespace
}  // namespace kestrel::emu
