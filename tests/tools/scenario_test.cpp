// Scenario files: what they describe, and errors that name file:line:field.
#include "frontend/scenario.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "board/board.h"
#include "onewire/bus.h"
#include "onewire/rom.h"
#include "support/temp_dir.h"
#include "support/test_name.h"

namespace kestrel::tools {
namespace {

namespace fs = std::filesystem;
using sim::kMs;
using sim::kSec;
using sim::kUs;

class ScenarioFiles : public ::testing::Test {
  protected:
    std::string write(const std::string &name, const std::string &text) {
        const fs::path p = dir_ / name;
        // The stream is a temporary that is closed at the end of this statement, so the text is on
        // disk before the path is handed to load_scenario.
        std::ofstream(p) << text;
        return p.string();
    }
    const test::TempDir dir_{"scenario"};
};

TEST_F(ScenarioFiles, EveryFieldLandsWhereItBelongs) {
    // Mixes what the reader has to accept: a comment, a header line, and values parted by a comma
    // or just by a space.
    write("log.csv", "# logged\ntime,celsius\n0s, 1.0\n10s, 3.0\n20s -1.0\n");
    // The csv sensor names its file without a directory, and the test does not change its working
    // directory, so the name has to be resolved against the scenario's own folder. In TOML,
    // [sensor.temperature] belongs to the latest [[sensor]], here the second.
    const std::string path = write("full.toml", R"(
description = "all fields"
seconds = "12.5s"

[[sensor]]
name = "a"
rom = "28:FF:4A:1B:0A:00:00:DA"
temperature = { kind = "ramp", from = 4, to = -18, over = "10min", start = 30 }
resolution = 9
timing = { presence_delay = "45us", presence_length = "200us", write_sample = "20us", read0_hold = "50us", conversion_scale = 0.5 }

[[sensor]]
seed = 77
eeprom = { th = 100, tl = -10, config = 0x3F }
parasite = true
[sensor.temperature]
kind = "csv"
file = "log.csv"

[[sensor]]
temperature = { kind = "sine", mean = 22, amplitude = 1, period = "3min", phase = 90 }

[[fault]]
kind = "flip"
at = "2s"
sensor = 2
slot = 5

[[fault]]
kind = "short"
at = 10

[[key]]
at = "3s"
keys = "2"

[[key]]
at = "1s"
keys = "4"
)");
    const RigSpec s = load_scenario(path);
    // Must stop the test when it fails, because the sensors are indexed below.
    ASSERT_EQ(s.sensors.size(), 3u);
    EXPECT_EQ(s.seconds, 12500 * kMs);

    const auto &a = s.sensors[0];
    EXPECT_EQ(a.config.name, "a");
    // The colons in the file are only separators: the code equals the one parsed without them.
    EXPECT_EQ(a.config.rom, sim::parse_rom("28FF4A1B0A0000DA"));
    EXPECT_EQ(a.temperature.kind, TemperatureSpec::Kind::Ramp);
    // A bare number is taken as seconds, so 30 and "30s" mean the same.
    EXPECT_EQ(a.temperature.start, 30 * kSec);
    EXPECT_EQ(a.temperature.over, 600 * kSec);
    // Bits 5 and 6 of the DS18B20's configuration register hold the resolution, and both are 0 for
    // 9 bits. The mask leaves the other bits out of the check.
    EXPECT_EQ(a.config.eeprom_config & 0x60, 0x00);
    EXPECT_EQ(a.config.presence_delay, 45 * kUs);
    EXPECT_EQ(a.config.presence_length, 200 * kUs);
    EXPECT_EQ(a.config.write_sample, 20 * kUs);
    EXPECT_EQ(a.config.read0_hold, 50 * kUs);
    EXPECT_DOUBLE_EQ(a.config.conversion_scale, 0.5);

    const auto &b = s.sensors[1];
    EXPECT_EQ(b.config.seed, 77u);
    // A sensor given by seed has no code of its own in the spec.
    EXPECT_FALSE(b.config.rom);
    EXPECT_EQ(b.config.eeprom_th, 100);
    // The register is one byte, so -10 is stored in two's complement: 256 - 10 = 246 = 0xF6.
    EXPECT_EQ(b.config.eeprom_tl, 0xF6);
    EXPECT_EQ(b.config.eeprom_config, 0x3F);
    EXPECT_TRUE(b.config.parasite);
    ASSERT_EQ(b.temperature.kind, TemperatureSpec::Kind::Table);
    // Values between two rows are interpolated: halfway from 1.0 at 0 s to 3.0 at 10 s is 2.0, and
    // halfway on to -1.0 at 20 s is 1.0.
    EXPECT_DOUBLE_EQ(b.temperature.at(5 * kSec), 2.0);
    EXPECT_DOUBLE_EQ(b.temperature.at(15 * kSec), 1.0);

    EXPECT_EQ(s.sensors[2].temperature.kind, TemperatureSpec::Kind::Sine);
    // The phase is in degrees: 22 + 1 * sin(90°) is 23 at time 0. The tolerance absorbs the
    // rounding of the sine.
    EXPECT_NEAR(s.sensors[2].temperature.at(0), 23.0, 1e-9);

    ASSERT_EQ(s.faults.size(), 2u);
    EXPECT_EQ(s.faults[0], (FaultSpec{FaultKind::Flip, 2 * kSec, 2, 5}));
    // A short concerns the whole bus, so its sensor stays 0, which cannot be mistaken for a sensor
    // because they count from 1.
    EXPECT_EQ(s.faults[1], (FaultSpec{FaultKind::Short, 10 * kSec, 0, 0}));
    ASSERT_EQ(s.keys.size(), 2u);  // in time order
    // The file lists the key at 3 s first, so this holds only if loading sorts the keys by time.
    EXPECT_EQ(s.keys[0].keys, "4");
    EXPECT_EQ(s.keys[1].at, 3 * kSec);
}

struct Broken {
    const char *name;
    const char *text;
    int line;           // the line the message must name (0: none)
    const char *field;  // must appear in the message
};

void PrintTo(const Broken &c, std::ostream *os) {
    *os << c.name;
}

// ScenarioFiles already derives from ::testing::Test, so the parameter comes through
// WithParamInterface. TestWithParam would bring in a second Test base.
class BrokenScenario : public ScenarioFiles, public ::testing::WithParamInterface<Broken> {};

TEST_P(BrokenScenario, NamesFileLineAndField) {
    const Broken &c = GetParam();
    const std::string path = write(std::string(c.name) + ".toml", c.text);
    try {
        load_scenario(path);
        // Reached only if the broken file was loaded. An exception of another type passes the
        // handler below and fails the test as well.
        FAIL() << "accepted";
    } catch (const ScenarioError &e) {
        const std::string msg = e.what();
        const std::string where = c.line ? path + ":" + std::to_string(c.line) + ":" : path + ":";
        EXPECT_EQ(msg.rfind(where, 0), 0u) << msg;
        EXPECT_NE(msg.find(c.field), std::string::npos) << msg;
        EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenScenario,
    ::testing::Values(
        Broken{"syntax", "[[sensor]]\nseed = 1\nrom = \n", 3, ""},
        Broken{"unknown_top", "seconds = 5\ntemprature = 3\n", 2, "temprature: unknown field"},
        Broken{"unknown_sensor", "[[sensor]]\nseed = 1\n\ncolour = \"red\"\n", 4, "sensor[1].colour"},
        Broken{"bad_rom", "[[sensor]]\nrom = \"28FF\"\n", 2, "sensor[1].rom"},
        Broken{"rom_and_seed", "[[sensor]]\nrom = \"28FF4A1B0A0000DA\"\nseed = 3\n", 3, "sensor[1].seed"},
        Broken{"bad_time",
               "[[sensor]]\n[[sensor]]\ntemperature = { kind = \"sine\", mean = 1, amplitude = 1, "
               "period = \"soon\" }\n",
               3, "sensor[2].temperature.period"},
        Broken{"zero_period",
               "[[sensor]]\ntemperature = { kind = \"sine\", mean = 1, amplitude = 1, period = 0 }\n", 2,
               "sensor[1].temperature.period"},
        Broken{"missing_field", "[[sensor]]\n\n[sensor.temperature]\nkind = \"ramp\"\nfrom = 1\nto = 2\n", 3,
               "sensor[1].temperature.over: missing"},
        Broken{"bad_kind", "[[sensor]]\ntemperature = { kind = \"square\" }\n", 2,
               "sensor[1].temperature.kind"},
        Broken{
            "timing_window",
            "[[sensor]]\nname = \"x\"\n[sensor.timing]\nwrite_sample = \"20us\"\npresence_delay = \"70us\"\n",
            5, "sensor[1].timing.presence_delay"},
        Broken{"scale", "[[sensor]]\ntiming = { conversion_scale = 1.5 }\n", 2,
               "sensor[1].timing.conversion_scale"},
        Broken{"resolution", "[[sensor]]\nresolution = 13\n", 2, "sensor[1].resolution"},
        Broken{"th_range", "[[sensor]]\neeprom = { th = 300 }\n", 2, "sensor[1].eeprom.th"},
        Broken{"type", "[[sensor]]\nname = 5\n", 2, "sensor[1].name: expected a string"},
        Broken{"fault_kind", "[[sensor]]\n[[fault]]\nkind = \"melt\"\nat = 1\n", 3, "fault[1].kind"},
        Broken{"fault_at", "[[fault]]\nkind = \"short\"\n", 1, "fault[1].at: missing"},
        Broken{"fault_sensor", "[[sensor]]\n[[sensor]]\n[[fault]]\nkind = \"unplug\"\nat = 1\nsensor = 3\n",
               6, "fault[1].sensor"},
        Broken{"short_sensor", "[[sensor]]\n[[fault]]\nkind = \"short\"\nat = 1\nsensor = 1\n", 5,
               "fault[1].sensor"},
        Broken{"slot", "[[sensor]]\n[[fault]]\nkind = \"unplug\"\nat = 1\nslot = 1\n", 5, "fault[1].slot"},
        Broken{"key_empty", "[[key]]\nat = 1\nkeys = \"\"\n", 3, "key[1].keys"},
        Broken{"seconds_zero", "seconds = 0\n", 1, "seconds"},
        Broken{"negative", "seconds = -2\n", 1, "seconds"}, Broken{"not_array", "sensor = 3\n", 1, "sensor"},
        Broken{"csv_missing", "[[sensor]]\ntemperature = { kind = \"csv\", file = \"nope.csv\" }\n", 2,
               "sensor[1].temperature.file: cannot read"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ScenarioFiles, CsvErrorsNameTheCsvLineToo) {
    write("bad.csv", "time,celsius\n0s,1\n5s,2\n4s,3\n");
    const std::string path =
        write("t.toml", "[[sensor]]\n\ntemperature = { kind = \"csv\", file = \"bad.csv\" }\n");
    try {
        load_scenario(path);
        FAIL() << "accepted";
    } catch (const ScenarioError &e) {
        const std::string msg = e.what();
        EXPECT_EQ(msg.rfind(path + ":3: sensor[1].temperature.file: ", 0), 0u) << msg;
        EXPECT_NE(msg.find("bad.csv:4: time 4 s is not after"), std::string::npos) << msg;
    }
}

TEST_F(ScenarioFiles, MissingFileAndDirectorySayWhy) {
    EXPECT_THROW(load_scenario((dir_ / "absent.toml").string()), ScenarioError);
    try {
        // A directory does exist, so "cannot read" would mislead, and it gets a message of its
        // own.
        load_scenario(dir_.path().string());
        FAIL();
    } catch (const ScenarioError &e) {
        EXPECT_NE(std::string(e.what()).find(": is a directory, not a scenario file"), std::string::npos)
            << e.what();
    }
}

// The counts are written down by hand, so adding or removing a sensor or fault in an example file
// means changing its row below.
struct Example {
    const char *file;
    std::size_t sensors;
    std::size_t faults;
};

void PrintTo(const Example &c, std::ostream *os) {
    *os << c.file;
}

class Examples : public ::testing::TestWithParam<Example> {};

TEST_P(Examples, LoadAndBuildOnABoard) {
    const Example &c = GetParam();
    const RigSpec spec = load_scenario(std::string(KESTREL_EXAMPLES_DIR) + "/" + c.file);
    EXPECT_EQ(spec.sensors.size(), c.sensors);
    EXPECT_EQ(spec.faults.size(), c.faults);
    // Checks that a length is given at all, not what it is. Together with the keys this lets an
    // example run without --seconds or --keys on the command line.
    EXPECT_TRUE(spec.seconds);
    EXPECT_FALSE(spec.keys.empty());
    // GoogleTest evaluates the streamed part only on failure, so front() is not called on an empty
    // list.
    EXPECT_TRUE(warnings(spec).empty()) << warnings(spec).front();
    testbench::Bench bench(testbench::Platform::Host);
    // Building the rig puts the sensors on the bench's board. It uses the bench, so it is declared
    // after it and destroyed before it.
    Rig rig(bench, spec);
    EXPECT_EQ(bench.board().onewire().attached_count(), c.sensors);
}

INSTANTIATE_TEST_SUITE_P(Files, Examples,
                         ::testing::Values(Example{"desk.toml", 1, 0}, Example{"cold-room.toml", 5, 3},
                                           Example{"seven-sensors.toml", 7, 0}),
                         [](const auto &info) { return ::kestrel::test::case_name(info.param.file); });

}  // namespace
}  // namespace kestrel::tools
