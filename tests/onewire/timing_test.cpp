// The timing checker: each data-sheet window a bad master can break is caught
// once, with its figure, and nothing else fires; the firmware's own timing
// breaks none and leaves one margin per reset.
#include <gtest/gtest.h>

#include <functional>

#include "onewire/bus.h"
#include "onewire/ds18b20.h"
#include "test_master.h"

namespace kestrel::sim {
namespace {

using test::TestMaster;

// GoogleTest builds a fresh fixture for each test, so virtual time, findings and transactions
// start empty every time. Declaration order matters: the line, the part and the master are all
// constructed from the clock, so it has to come first and is destroyed last.
struct Checker : ::testing::Test {
    Scheduler clock;
    OneWireLine line{clock};
    Ds18b20 dev{clock};
    TestMaster m{clock, line};
    // With a part attached, resets get a presence pulse, which the ASSERT_TRUE checks on select()
    // and reset() depend on.
    void SetUp() override { line.attach(dev); }
};

TEST_F(Checker, FirmwareTimingBreaksNoWindow) {
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(m.select(dev.rom()));
        m.write_byte(ow::kConvertT);
        // Each poll is a read slot of 110 us (2 low, 8 wait, 100 rest), so the cap of 10000 bounds
        // the wait at about 1.1 s of virtual time if no 1 is ever read.
        int polls = 0;
        while (!m.read_bit() && ++polls < 10000) {
        }
        ASSERT_TRUE(m.select(dev.rom()));
        m.write_byte(ow::kReadScratchpad);
        m.read(9);
    }
    // Gives the falling edge that ends the last read slot. It is also the seventh reset, after two
    // selects in each of three rounds, hence 7 transactions below but only 6 margins.
    m.reset();
    EXPECT_TRUE(line.checker().clean()) << line.checker().violations()[0].describe();
    // tRSTH, by design, once per reset followed by a slot (the last one's high time is still open)
    EXPECT_EQ(line.checker().margin_count(), 6u);
    EXPECT_EQ(line.checker().count(Window::ResetHighShort), 6u);
    EXPECT_EQ(line.recorder().transactions().size(), 7u);
    // The six margins do not show up here: a transaction's count covers violations only.
    for (const auto &tx : line.recorder().transactions()) EXPECT_EQ(tx.violations, 0u);
}

TEST_F(Checker, EachBrokenWindowIsRecordedOnceWithItsFigure) {
    struct Case {
        const char *what;
        std::function<void(TestMaster &, OneWireLine &)> bad;
        Window window;
        Nanos figure;
    };
    // One low and one high stretch, with no sample taken. The high stretch is measured by the
    // checker only once something pulls the line low again, so a pattern that tests it needs a
    // following edge.
    auto slot = [](TestMaster &m, Nanos low, Nanos rest) {
        m.low();
        m.wait(low);
        m.release();
        m.wait(rest);
    };
    const Case cases[] = {
        {"reset low 300 us", [&](TestMaster &m, OneWireLine &) { slot(m, 300 * kUs, 200 * kUs); },
         Window::ResetTooShort, 300 * kUs},
        {"write-0 low 40 us", [&](TestMaster &m, OneWireLine &) { slot(m, 40 * kUs, 62 * kUs); },
         Window::Write0Low, 40 * kUs},
        {"write-1 low 20 us", [&](TestMaster &m, OneWireLine &) { slot(m, 20 * kUs, 82 * kUs); },
         Window::Write1Low, 20 * kUs},
        {"write-1 low 0.5 us", [&](TestMaster &m, OneWireLine &) { slot(m, 500, 100 * kUs); },
         Window::LowTooShort, 500},
        {"slot 42 us",
         [&](TestMaster &m, OneWireLine &) {
             // 2 us low plus 40 us high puts the two falling edges 42 us apart; the second slot is
             // there to supply the second edge.
             slot(m, 2 * kUs, 40 * kUs);
             slot(m, 2 * kUs, 100 * kUs);
         },
         Window::SlotTooShort, 42 * kUs},
        {"read sampled at 20 us",
         [&](TestMaster &m, OneWireLine &) {
             // The sample time counts from the falling edge, not the release: 2 + 18 = 20 us.
             slot(m, 2 * kUs, 18 * kUs);
             m.sample();
             m.wait(90 * kUs);
         },
         Window::SampleLate, 20 * kUs},
        {"sample while low",
         [&](TestMaster &m, OneWireLine &) {
             // The figure is the 5 us from the falling edge to the sample. The low ends at 6 us,
             // short enough to pass as a write-1, so no second window breaks.
             m.low();
             m.wait(5 * kUs);
             m.sample();
             m.wait(1 * kUs);
             m.release();
             m.wait(100 * kUs);
         },
         Window::SampleWhileMasterLow, 5 * kUs},
        {"recovery 0.5 us",
         [&](TestMaster &m, OneWireLine &) {
             // The 100 us low already makes the slot long enough, so the 0.5 us of high time
             // breaks the recovery window alone.
             slot(m, 100 * kUs, 500);
             slot(m, 2 * kUs, 100 * kUs);
         },
         Window::RecoveryTooShort, 500},
        {"master drives high",
         [&](TestMaster &m, OneWireLine &l) {
             l.set_master_drive(PinDrive::High);
             m.wait(10 * kUs);
             m.release();
         },
         Window::MasterDrivesHigh, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(m.reset());
        m.write_byte(ow::kSkipRom);
        // The opening reset leaves a tRSTH margin at its first slot; clearing here keeps only what
        // the pattern and the closing reset cause.
        line.checker().clear();
        c.bad(m, line);
        m.reset();  // closes the last slot
        const auto &v = line.checker().violations();
        ASSERT_EQ(v.size(), 1u) << v[0].describe() << (v.size() > 1 ? "; " + v[1].describe() : "");
        EXPECT_EQ(v[0].window, c.window);
        EXPECT_EQ(v[0].figure, c.figure);
        EXPECT_FALSE(v[0].describe().empty());
        // the transaction that saw it counts it
        const auto &txs = line.recorder().transactions();
        // The closing reset has opened a transaction of its own, so the one holding the pattern is
        // last but one.
        EXPECT_EQ(txs[txs.size() - 2].violations, 1u);
    }
}

// Every edge of every window, from both sides: the figure at the edge is inside
// the window, one nanosecond beyond it is not.
TEST_F(Checker, EveryWindowEdgeFromBothSides) {
    // The edges come from the default limits, so the table follows them if a limit changes.
    const TimingLimits lim;
    auto slot = [](TestMaster &m, Nanos low, Nanos rest) {
        m.low();
        m.wait(low);
        m.release();
        m.wait(rest);
    };
    // Keeps the whole slot at 130 us while the low varies, so slot length stays out of the result.
    // The low must stay under 130 us to leave any rest.
    auto write_low = [&](TestMaster &m, Nanos low) { slot(m, low, 130 * kUs - low); };
    struct Edge {
        const char *what;
        std::function<void(TestMaster &, Nanos)> run;  // the pattern with the figure under test
        Nanos inside, outside;
        Window window;
        // False where the figure just inside one window already breaks another: a low of exactly
        // device_sample is no longer a long write-1 but is a short write-0. Only the row's own
        // window is then checked at the edge.
        bool clean_inside = true;  // nothing at all broken at the edge
    };
    const Edge edges[] = {
        {"tRSTL minimum", [&](TestMaster &m, Nanos low) { slot(m, low, 500 * kUs); }, lim.reset_low_min,
         lim.reset_low_min - 1, Window::ResetTooShort},
        {"tLOW0 maximum (a longer low is no slot)", write_low, lim.slot_low_max, lim.slot_low_max + 1,
         Window::ResetTooShort},
        {"tLOW0 minimum", write_low, lim.low0_min, lim.low0_min - 1, Window::Write0Low},
        // Where a part's sample splits a bad low: a write-1 too long below, a write-0 too short from here.
        {"a part samples a 0 from here", write_low, lim.device_sample, lim.device_sample - 1,
         Window::Write1Low, false},
        {"tLOW1 maximum", write_low, lim.low1_max, lim.low1_max + 1, Window::Write1Low},
        {"tLOW1 / tINIT minimum", write_low, lim.low_min, lim.low_min - 1, Window::LowTooShort},
        {"tSLOT minimum",
         [&](TestMaster &m, Nanos length) {
             // The argument is the distance between falling edges, so the 2 us low is taken off to
             // get the rest.
             slot(m, 2 * kUs, length - 2 * kUs);
             slot(m, 2 * kUs, 100 * kUs);
         },
         lim.slot_min, lim.slot_min - 1, Window::SlotTooShort},
        {"tRDV: the latest sample",
         [&](TestMaster &m, Nanos at) {
             slot(m, 2 * kUs, at - 2 * kUs);
             m.sample();
             m.wait(100 * kUs);
         },
         lim.sample_max, lim.sample_max + 1, Window::SampleLate},
        {"tREC minimum",
         [&](TestMaster &m, Nanos rec) {
             slot(m, 100 * kUs, rec);
             slot(m, 2 * kUs, 100 * kUs);
         },
         lim.recovery_min, lim.recovery_min - 1, Window::RecoveryTooShort},
        {"tRSTH minimum (a margin)",
         [&](TestMaster &m, Nanos high) {
             // The pattern makes its own reset, because the high time after it must be exact; the
             // next slot's falling edge ends the measurement.
             slot(m, 500 * kUs, high);
             slot(m, 2 * kUs, 100 * kUs);
         },
         lim.reset_high_min, lim.reset_high_min - 1, Window::ResetHighShort},
    };
    for (const Edge &e : edges) {
        for (const bool beyond : {false, true}) {
            const Nanos figure = beyond ? e.outside : e.inside;
            SCOPED_TRACE(std::string(e.what) + (beyond ? ", 1 ns beyond: " : ", at the edge: ") +
                         std::to_string(figure) + " ns");
            ASSERT_TRUE(m.reset());
            m.write_byte(ow::kSkipRom);
            m.wait(10 * kUs);
            line.checker().clear();
            e.run(m, figure);
            m.reset();  // closes the last slot
            const TimingChecker &c = line.checker();
            EXPECT_EQ(c.count(e.window), beyond ? 1u : 0u);
            // Margins are kept out of violation_count(), so for the tRSTH row the count of its own
            // window is the whole check.
            if (!is_margin(e.window) && (beyond || e.clean_inside)) {
                EXPECT_EQ(c.violation_count(), beyond ? 1u : 0u)
                    << (c.violation_count() ? c.violations()[0].describe() : "");
            }
        }
    }
}

TEST_F(Checker, SlotInsideThePresencePulse) {
    // The part's pulse runs from 30 to 150 us after the release.
    for (const Nanos start : {40 * kUs /* inside it */, 5 * kUs /* the pulse starts inside the slot */}) {
        SCOPED_TRACE(start);
        line.checker().clear();
        // The reset is driven by hand because m.reset() polls for presence and then rests 400 us,
        // which would carry the slot past the pulse. With a 5 us start the 100 us low spans 5 to
        // 105 us, so the pulse begins at 30 us within it.
        m.low();
        m.wait(500 * kUs);
        m.release();
        m.wait(start);
        m.write_bit(false);
        m.wait(200 * kUs);
        m.reset();
        EXPECT_EQ(line.checker().count(Window::SlotDuringPresence), 1u);
        EXPECT_EQ(line.checker().violation_count(), 1u);
    }
}

TEST_F(Checker, SlotStartedWhileAPartHoldsAZero) {
    ASSERT_TRUE(m.reset());
    m.write_byte(ow::kReadRom);  // bit 0 of the family code is 0: held low for 30 us
    line.checker().clear();
    // 2 us low + 8 us wait + 15 us rest = 25 us, while the part still holds the line until 30 us.
    // The next slot therefore starts with no high time at all, which gives the recovery figure of
    // 0 below.
    m.t.read_rest = 15 * kUs;  // next falling edge 25 us into the slot
    EXPECT_FALSE(m.read_bit());
    // Back to the default timing, so the second read adds no short slot of its own.
    m.t = {};
    m.read_bit();
    m.reset();
    // Fatal on a mismatch, since the lines below index both entries.
    ASSERT_EQ(line.checker().violation_count(), 2u);
    EXPECT_EQ(line.checker().violations()[0].window, Window::SlotTooShort);
    EXPECT_EQ(line.checker().violations()[0].figure, 25 * kUs);
    EXPECT_EQ(line.checker().violations()[1].window, Window::RecoveryTooShort);
    EXPECT_EQ(line.checker().violations()[1].figure, 0u);
}

TEST_F(Checker, ResetHighMarginFollowsTheMastersWait) {
    struct Case {
        Nanos rest;
        std::size_t margins;
    };
    // Presence is seen about 30 us after the release (15 us wait, then 1 us polls), and the rest
    // follows: about 430 us of high time in the first case and 495 us in the second, on either
    // side of the tRSTH minimum.
    for (const Case c : {Case{400 * kUs, 1}, Case{465 * kUs, 0}}) {
        line.checker().clear();
        m.t.reset_rest = c.rest;
        m.reset();
        // The first bit's falling edge ends the high time, so the margin is settled without a
        // closing reset.
        m.write_byte(ow::kSkipRom);
        EXPECT_EQ(line.checker().margin_count(), c.margins) << c.rest;
        EXPECT_TRUE(line.checker().clean());
    }
}

}  // namespace
}  // namespace kestrel::sim
