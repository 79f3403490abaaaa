// The 1-Wire model's shortcuts for slots nobody watches change nothing a run
// shows: the same console bytes at the same times, the same timing findings
// and the same line events, with them on and off, over a search, readings and
// the repeated mode, with faults striking inside slots and however the run is
// sliced into turns.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "faults/fault.h"
#include "onewire/bus.h"
#include "support/session.h"

namespace kestrel::test {
namespace {

using sim::kMs;
using sim::kSec;
using sim::kUs;
using sim::Nanos;

struct Strike {
    Nanos at;
    Nanos length;  // 0: once
    sim::FaultKind kind;
    int sensor;  // -1: the line
};

struct Case {
    const char *name;
    sim::Recorder::Keep keep;
    bool watched;  // a subscriber takes every line event (they are compared too)
    std::vector<Strike> strikes;
    Nanos turn;           // 0: random turns of 1 ns .. 300 us
    Nanos seconds;        // of the repeated mode
    bool unkind = false;  // the sensors' times at the ends of their windows, undefined bits drawn at random
};

struct Outcome {
    std::string console;  // each byte with the time its frame ended
    std::string findings;
    std::vector<std::string> events;
    Nanos last_event = 0;
    std::string samples;  // every read of the line by the master: its time and the level it saw
};

/* The master's own actions, told without a subscriber (which would keep the model event by event). */
struct Samples final : sim::OneWireLine::MasterSink {
    std::string &out;
    explicit Samples(std::string &o) : out(o) {}
    void drove(Nanos t, sim::PinDrive drive) override {
        out += std::to_string(t) + (drive == sim::PinDrive::Low ? " v\n" : " ^\n");
    }
    void sampled(Nanos t, bool level) override { out += std::to_string(t) + (level ? " 1\n" : " 0\n"); }
};

std::vector<sim::Ds18b20Config> sensors(bool unkind) {
    std::vector<sim::Ds18b20Config> s = {sensor_config(1, 20.5), sensor_config(2, 23.0),
                                         sensor_config(3, -4.25), sensor_config(4, 61.0)};
    if (!unkind) return s;
    s[0].read0_hold = 15 * kUs;  // the shortest 0 the firmware can still see
    s[0].write_sample = 15 * kUs;
    s[0].presence_delay = 60 * kUs;
    s[1].read0_hold = 60 * kUs;
    s[1].write_sample = 60 * kUs;
    s[1].presence_length = 240 * kUs;
    s[2].reset_threshold = 121 * kUs;
    s[2].undefined_bits = sim::UndefinedBits::Random;
    s[2].conversion_scale = 0.25;
    s[3].read0_hold = 47'123;
    s[3].undefined_bits = sim::UndefinedBits::Set;
    return s;
}

std::string text(const sim::LineEvent &e) {
    return std::to_string(e.t) + " " + std::to_string(static_cast<int>(e.kind)) + " " +
           std::to_string(e.who) + " " + std::to_string(static_cast<int>(e.drive)) + " " +
           std::to_string(static_cast<int>(e.cause)) + " " + std::to_string(e.level);
}

Outcome run(Platform platform, const Case &c, bool shortcut) {
    std::unique_ptr<sim::FaultPlan> plan;
    Outcome out;
    sim::LineSubscription watch;
    Samples samples(out.samples);
    testbench::Bench bench(platform, sensors(c.unkind), [&](testbench::Bench &b) {
        sim::OneWireLine &line = b.board().onewire();
        b.set_slot_shortcut(shortcut);
        line.recorder().set_keep_edges(false);
        line.recorder().set_keep(c.keep);
        if (c.watched)
            watch = line.subscribe([&](const sim::LineEvent &e) { out.events.push_back(text(e)); });
        line.set_master_sink(&samples);
        plan = std::make_unique<sim::FaultPlan>(b.board().clock(), line);
        for (const Strike &s : c.strikes) {
            sim::Part *part = s.sensor < 0 ? nullptr : &b.part(static_cast<std::size_t>(s.sensor));
            if (s.length != 0) {
                plan->lasting(s.at, s.length, s.kind, part);
            } else {
                plan->at(s.at, s.kind, part);
            }
        }
    });
    std::mt19937_64 random(7);
    auto run_to = [&](Nanos until) {
        while (bench.now() < until) {
            const Nanos turn =
                c.turn != 0 ? c.turn : std::uniform_int_distribution<Nanos>(1, 300 * kUs)(random);
            bench.run_until(std::min(until, bench.now() + turn));
            // A reader between turns sees what the event-by-event model has decided by then.
            out.findings += std::to_string(bench.board().onewire().checker().violation_count());
        }
    };
    run_to(300 * kMs);
    bench.type("4");
    run_to(900 * kMs);
    bench.type("1");
    run_to(1800 * kMs);
    bench.type("6");
    run_to(1900 * kMs);
    bench.type("2");
    run_to(1900 * kMs + c.seconds);
    EXPECT_FALSE(bench.target().halted()) << bench.target().halt_reason();
    const sim::OneWireLine &line = bench.board().onewire();
    out.findings += "\n";
    for (const auto &f : line.checker().violations()) out.findings += f.describe() + "\n";
    for (const auto &f : line.checker().margins()) out.findings += f.describe() + "\n";
    const auto &times = bench.console().times();
    for (std::size_t i = 0; i < times.size(); i++)
        out.console += std::to_string(times[i]) + " " + std::to_string(bench.output()[i]) + "\n";
    out.last_event = line.last_event_at();
    bench.board().onewire().set_master_sink(nullptr);
    plan.reset();  // before the board it is on
    return out;
}

class ShortcutTest : public ::testing::TestWithParam<Platform> {};

TEST_P(ShortcutTest, TheSameRunWithTheShortcutsOnAndOff) {
    using K = sim::FaultKind;
    using Keep = sim::Recorder::Keep;
    // Inside the repeated mode (from 1.9 s) every few hundred microseconds is
    // inside a slot: the strikes land in slots, between them and in resets.
    const std::vector<Strike> faults = {
        {1'950'003 * kUs, 3 * kUs, K::Short, -1},    // a glitch
        {2'013'117 * kUs, 40 * kUs, K::Short, -1},   // a short of a slot or two
        {2'120'555 * kUs, 0, K::Flip, 0},            // an answer inverted
        {2'200'021 * kUs, 900 * kUs, K::Unplug, 1},  // unplugged mid-slot, back later
        {2'350'000 * kUs, 0, K::PowerOnReset, 2},    // a brown-out
        {2'401'234 * kUs, 30 * kMs, K::Short, -1},   // a long short
        {2'500'777 * kUs, 0, K::Stuck, 3},           // a conversion that never ends
    };
    const Case cases[] = {
        {"search, readings, repeated mode", Keep::Timing, false, {}, 2 * kMs, 900 * kMs},
        {"faults inside slots", Keep::Timing, false, faults, 2 * kMs, 900 * kMs},
        {"faults, turns of 53 us", Keep::Timing, false, faults, 53 * kUs, 900 * kMs},
        {"faults, random turns", Keep::Timing, false, faults, 0, 900 * kMs},
        {"faults, every event watched", Keep::Timing, true, faults, 2 * kMs, 900 * kMs},
        {"faults, the full recorder", Keep::Everything, false, faults, 3 * kMs, 900 * kMs},
        {"faults, unkind sensors", Keep::Timing, false, faults, 2 * kMs, 900 * kMs, true},
        {"faults, unkind sensors, random turns", Keep::Nothing, false, faults, 0, 900 * kMs, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome exact = run(GetParam(), c, false);
        const Outcome shortcut = run(GetParam(), c, true);
        ASSERT_NE(exact.console.find(" 72\n"), std::string::npos) << "no 'H' of Hotovo";
        EXPECT_EQ(shortcut.console, exact.console);
        EXPECT_EQ(shortcut.findings, exact.findings);
        EXPECT_EQ(shortcut.last_event, exact.last_event);
        EXPECT_EQ(shortcut.samples, exact.samples);
        EXPECT_GT(std::count(exact.samples.begin(), exact.samples.end(), '\n'), 10000);
        ASSERT_EQ(shortcut.events.size(), exact.events.size());
        const auto diff = std::mismatch(shortcut.events.begin(), shortcut.events.end(), exact.events.begin());
        EXPECT_TRUE(diff.first == shortcut.events.end()) << "event " << (diff.first - shortcut.events.begin())
                                                         << ": " << *diff.first << ", not " << *diff.second;
        if (c.watched) {
            EXPECT_GT(exact.events.size(), 10000u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Platforms, ShortcutTest, ::testing::ValuesIn(available_platforms()),
                         [](const auto &info) { return std::string(to_string(info.param)); });

}  // namespace
}  // namespace kestrel::test
