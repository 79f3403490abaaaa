// The bus set-up: default sensors, temperature curves, faults at their times.
#include "frontend/rig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>

#include "board/board.h"
#include "onewire/bus.h"
#include "onewire/rom.h"

namespace kestrel::tools {
namespace {

using sim::kMs;
using sim::kSec;

// Checks bus set-ups first as plain data and then on a simulated board. A RigSpec lists sensors
// and timed faults; check() gives the reason one cannot be built, and warnings() lists oddities
// that do not prevent it. Temperature curves are evaluated directly at chosen times. A Rig
// attaches the sensors to a bench, and the faults then strike as the test advances the board's
// clock, so times must be visited in rising order.
TEST(DefaultRig, DistinctValidCodesAndTemperaturesThatMoveEachOnItsOwn) {
    const RigSpec spec = default_rig(64);
    ASSERT_EQ(spec.sensors.size(), 64u);
    std::set<sim::RomCode> roms;
    for (const auto &s : spec.sensors) {
        const auto rom = sim::rom_from_seed(s.config.seed);
        EXPECT_TRUE(sim::rom_crc_ok(rom));
        EXPECT_EQ(rom[0], sim::kFamilyDs18b20);
        roms.insert(rom);
    }
    EXPECT_EQ(roms.size(), 64u);
    EXPECT_TRUE(warnings(spec).empty());

    // The first three: around 21-23 C, visibly different from each other, and
    // each moving by more than a 12-bit step (0.0625 C) within ten seconds.
    for (int i = 0; i < 3; ++i) {
        const auto &t = spec.sensors[i].temperature;
        double lo = 100, hi = -100;
        for (sim::Nanos at = 0; at <= 600 * kSec; at += kSec) {
            lo = std::min(lo, t.at(at));
            hi = std::max(hi, t.at(at));
        }
        EXPECT_GE(lo, 20.0) << i;
        EXPECT_LE(hi, 24.0) << i;
        EXPECT_GT(std::fabs(t.at(10 * kSec) - t.at(0)), 0.0625) << i;
    }
    EXPECT_NE(spec.sensors[0].temperature.at(10 * kSec), spec.sensors[1].temperature.at(10 * kSec));
    EXPECT_NE(spec.sensors[0].temperature.period, spec.sensors[1].temperature.period);
}

TEST(Temperature, RampSineAndTableBetweenTheirPoints) {
    // Goes from 10 to 20 over 10 s, starting at 5 s. At 10 s half of that has passed, giving 15;
    // before the start and after the end the nearer end value holds.
    const auto ramp = TemperatureSpec::ramp(10, 20, 10 * kSec, 5 * kSec);
    EXPECT_DOUBLE_EQ(ramp.at(0), 10);
    EXPECT_DOUBLE_EQ(ramp.at(5 * kSec), 10);
    EXPECT_DOUBLE_EQ(ramp.at(10 * kSec), 15);
    EXPECT_DOUBLE_EQ(ramp.at(60 * kSec), 20);

    // Swings by 2 around 22 with a period of 40 s: the peak comes after a quarter, 10 s, and the
    // trough after three quarters, 30 s. At 50 s it is back at the 10 s value.
    const auto sine = TemperatureSpec::sine(22, 2, 40 * kSec, 0);
    EXPECT_NEAR(sine.at(0), 22, 1e-9);
    EXPECT_NEAR(sine.at(10 * kSec), 24, 1e-9);
    EXPECT_NEAR(sine.at(30 * kSec), 20, 1e-9);
    EXPECT_NEAR(sine.at(50 * kSec), 24, 1e-9);  // periodic

    TemperatureSpec table;
    table.kind = TemperatureSpec::Kind::Table;
    // Straight lines between the points: 2 s is midway from -4 to 0, giving -2, and 3.5 s is
    // midway from 0 to 10, giving 5. Outside the table the first or last value holds.
    table.table = {{1 * kSec, -4.0}, {3 * kSec, 0.0}, {4 * kSec, 10.0}};
    EXPECT_DOUBLE_EQ(table.at(0), -4.0);
    EXPECT_DOUBLE_EQ(table.at(2 * kSec), -2.0);
    EXPECT_DOUBLE_EQ(table.at(3500 * kMs), 5.0);
    EXPECT_DOUBLE_EQ(table.at(9 * kSec), 10.0);
}

TEST(Rig, FaultsStrikeAtTheirTimesAndOnlyWhereTheyAim) {
    testbench::Bench bench(testbench::Platform::Host);
    sim::Board &board = bench.board();
    RigSpec spec = default_rig(3);
    // Sensors are numbered from 1 here, so 2 is rig.sensor(1) below. Number 0 stands for the line
    // itself in a short and for all sensors in an unplug.
    spec.faults = {
        {FaultKind::Unplug, 5 * kSec, 2, 0},  {FaultKind::Replug, 9 * kSec, 2, 0},
        {FaultKind::Short, 10 * kSec, 0, 0},  {FaultKind::Unshort, 12 * kSec, 0, 0},
        {FaultKind::Unplug, 20 * kSec, 0, 0},  // every sensor
    };
    ASSERT_FALSE(check(spec));
    Rig rig(bench, spec);
    ASSERT_EQ(rig.size(), 3u);
    ASSERT_EQ(bench.sensor_count(), 3u);
    // Compares addresses: the rig hands out the bench's own sensors, not copies.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(&rig.sensor(i), &bench.sensor(i));
    EXPECT_EQ(board.onewire().attached_count(), 3u);
    EXPECT_EQ(rig.last_event(), 20 * kSec);

    // One nanosecond before the fault the sensor must still be there, and at exactly 5 s it must
    // be gone.
    board.advance_to(5 * kSec - 1);
    EXPECT_TRUE(rig.sensor(1).attached());
    board.advance_to(5 * kSec);
    EXPECT_FALSE(rig.sensor(1).attached());
    EXPECT_TRUE(rig.sensor(0).attached());
    EXPECT_TRUE(rig.sensor(2).attached());
    board.advance_to(9 * kSec);
    EXPECT_TRUE(rig.sensor(1).attached());
    board.advance_to(11 * kSec);
    EXPECT_TRUE(board.onewire().shorted());
    // A shorted line reads low, whatever the sensors do.
    EXPECT_FALSE(board.onewire().level());
    board.advance_to(12 * kSec);
    EXPECT_FALSE(board.onewire().shorted());
    board.advance_to(20 * kSec);
    EXPECT_EQ(board.onewire().attached_count(), 0u);
}

TEST(Rig, SpecsThatCannotBeBuiltAreRefusedWhole) {
    struct Case {
        const char *what;
        std::function<void(RigSpec &)> spoil;
        const char *mention;
    };
    // Each entry spoils a valid rig of three sensors in one way, such as a fault on sensor 4, and
    // names a word the reason must contain.
    const Case cases[] = {
        {"fault on a missing sensor",
         [](RigSpec &s) {
             s.faults.push_back({FaultKind::Unplug, kSec, 4, 0});
         },
         "sensor 4"},
        {"short with a sensor",
         [](RigSpec &s) {
             s.faults.push_back({FaultKind::Short, kSec, 1, 0});
         },
         "line"},
        {"timing outside its window", [](RigSpec &s) { s.sensors[2].config.presence_delay = 70'000; },
         "presence_delay"},
        {"too many sensors", [](RigSpec &s) { s = default_rig(kMaxSensors + 1); }, "at most"},
    };
    for (const Case &c : cases) {
        RigSpec spec = default_rig(3);
        c.spoil(spec);
        const auto why = check(spec);
        // Must stop here when there is no reason, because the next line dereferences it.
        ASSERT_TRUE(why) << c.what;
        EXPECT_NE(why->find(c.mention), std::string::npos) << c.what << ": " << *why;
        testbench::Bench bench(testbench::Platform::Host);
        // The constructor refuses the spec itself, so a caller that skips check() gets an
        // exception.
        EXPECT_THROW(Rig(bench, spec), std::invalid_argument) << c.what;
        // Nothing may be left on the bench after the refusal, not even the sensors that were
        // valid.
        EXPECT_EQ(bench.sensor_count(), 0u) << c.what;
        EXPECT_EQ(bench.board().onewire().attached_count(), 0u) << c.what;
    }
}

TEST(Rig, WarnsOfBadCrcDuplicatesAndSaturation) {
    RigSpec spec = default_rig(3);
    spec.sensors[0].config.rom = sim::parse_rom("28FF4A1B0A000000");  // CRC would be DA
    // An explicit code replaces the one from the seed, so the second and third sensors now share a
    // code. The warning counts from 1 and points back to sensor 2.
    spec.sensors[1].config.rom = sim::rom_from_seed(spec.sensors[2].config.seed);
    // 150 lies above the 125 a DS18B20 can report, which earns a warning but not a refusal.
    spec.sensors[2].temperature = TemperatureSpec::constant(150);
    const auto w = warnings(spec);
    // One warning for each spoiled sensor, and a stop on any other count because w[0] to w[2] are
    // read next.
    ASSERT_EQ(w.size(), 3u);
    EXPECT_NE(w[0].find("CRC"), std::string::npos) << w[0];
    EXPECT_NE(w[1].find("also sensor 2"), std::string::npos) << w[1];
    EXPECT_NE(w[2].find("-55..125"), std::string::npos) << w[2];
}

}  // namespace
}  // namespace kestrel::tools
