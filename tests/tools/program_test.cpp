// kestrel-sim as a person runs it: bad options, non-interactive runs, files it writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "subprocess.h"
#include "support/temp_dir.h"

namespace kestrel::test {
namespace {

namespace fs = std::filesystem;

const std::string kSim = KESTREL_SIM_PATH;
// The macro has to expand to a string literal, because the option table further down joins it to
// "/desk.toml" at compile time, which this std::string could not do.
const std::string kExamples = KESTREL_EXAMPLES_DIR;

// args comes by value so that the program's path can go in front without touching the caller's
// list. sim({"--help"}) thus runs kSim with one argument, an empty stdin and a limit of 60.
ProcessResult sim(std::vector<std::string> args, const std::string &input = "", double limit = 60) {
    args.insert(args.begin(), kSim);
    return run_process(args, input, limit);
}

std::size_t count(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    // The next search starts one character after the last hit, not after its end, so overlapping
    // hits count as well: "aa" is found twice in "aaa".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct BadArgs {
    const char *name;
    std::vector<std::string> args;
    const char *mention;  // must appear in the one line
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BadArgs. Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const BadArgs &c, std::ostream *os) {
    *os << c.name;
}

class BadOptions : public ::testing::TestWithParam<BadArgs> {};

// The contract for refused options: exit code 2, nothing on stdout, and one line on stderr that
// starts with the program's name and mentions the culprit. Scripts can then tell a usage error
// from a run's own output.
TEST_P(BadOptions, ExitTwoWithOneLine) {
    const BadArgs &c = GetParam();
    // The limit is tighter than sim()'s default of 60, since a refusal should come at once. A
    // program that wrongly accepted the options and kept running would be stopped after 20.
    const ProcessResult r = sim(c.args, "", 20);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    // This must stop the test. With an empty string, size() - 1 wraps round to npos, which is also
    // what find returns for a missing newline, so the next check would pass on no output at all.
    ASSERT_FALSE(r.err.empty());
    // The first newline has to be the last character, which rules out both a second line and a
    // line without an end.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "more than one line:\n" << r.err;
    // rfind with position 0 can match only at the very start, so this is a "starts with" test that
    // does not scan the whole text.
    EXPECT_EQ(r.err.rfind("kestrel-sim: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.mention), std::string::npos) << r.err;
}

// Each row holds the case name, the arguments and the text that stderr has to contain. The name
// becomes part of the test's name through the lambda at the end, so it must be unique and made of
// letters, digits and underscores. Items, sensors and expectations are counted from 1 in the
// messages: the second code of a --rom list is "item 2". Rows about unwritable files add --fast
// and --seconds 1, so that a run started by mistake would still be a short one.
INSTANTIATE_TEST_SUITE_P(
    Table, BadOptions,
    ::testing::Values(
        BadArgs{"unknown_option", {"--bogus"}, "--bogus"},
        BadArgs{"stray_argument", {"firmware.elf"}, "firmware.elf"},
        BadArgs{"sensors_word", {"--sensors", "three"}, "--sensors: 'three'"},
        BadArgs{"sensors_negative", {"--sensors=-1"}, "--sensors"},
        BadArgs{"sensors_too_many", {"--sensors", "129"}, "from 0 to 128"},
        BadArgs{"sensors_missing_value", {"--sensors"}, "--sensors"},
        BadArgs{"rom_short", {"--rom", "28FF4A"}, "--rom: item 1 '28FF4A'"},
        BadArgs{"rom_not_hex", {"--rom", "28FF4A1B0A0000DA,28FF4A1B0A0000ZZ"}, "item 2"},
        BadArgs{"rom_more_than_sensors",
                {"--sensors", "1", "--rom", "28FF4A1B0A0000DA,28FF4A1B0A0000DB"},
                "2 codes for 1 sensors"},
        BadArgs{"temp_word", {"--temp", "warm"}, "--temp: item 1: 'warm' is not a number"},
        BadArgs{"fault_kind", {"--fault", "melt@5s:1"}, "'melt' is not a fault kind"},
        BadArgs{"fault_time", {"--fault", "unplug@soon:1"}, "--fault: 'soon'"},
        BadArgs{"fault_no_time", {"--fault", "unplug"}, "--fault"},
        BadArgs{"fault_sensor_missing", {"--sensors", "2", "--fault", "unplug@5s:3"}, "names sensor 3"},
        BadArgs{"fault_short_with_sensor", {"--fault", "short@5s:1"}, "takes no sensor"},
        BadArgs{"keys_unclosed", {"--keys", "4{1s"}, "--keys"},
        BadArgs{"seconds_zero", {"--seconds", "0"}, "--seconds"},
        BadArgs{"seconds_word", {"--seconds", "long"}, "--seconds: 'long'"},
        BadArgs{
            "heartbeat_word", {"--fast", "--seconds", "1", "--heartbeat", "often"}, "--heartbeat: 'often'"},
        BadArgs{"heartbeat_zero", {"--heartbeat", "0"}, "--heartbeat: must be longer than 0"},
        BadArgs{"baud", {"--baud", "0"}, "--baud"},
        BadArgs{"fast_pty", {"--fast", "--pty"}, "--fast cannot be combined with --pty"},
        BadArgs{
            "scenario_missing", {"--scenario", "/nonexistent/x.toml"}, "/nonexistent/x.toml: cannot read"},
        BadArgs{"scenario_with_sensors",
                {"--scenario", KESTREL_EXAMPLES_DIR "/desk.toml", "--sensors", "2"},
                "--sensors cannot be combined with --scenario"},
        BadArgs{"trace_unwritable",
                {"--fast", "--seconds", "1", "--trace=/nonexistent/dir/t.log"},
                "--trace: cannot write /nonexistent/dir/t.log"},
        BadArgs{"vcd_unwritable", {"--fast", "--seconds", "1", "--vcd", "/nonexistent/dir/w.vcd"}, "--vcd"},
        BadArgs{"vcd_from_without_vcd", {"--vcd-from", "1s"}, "--vcd-from: there is no --vcd"},
        BadArgs{"vcd_window_backwards",
                {"--vcd", "w.vcd", "--vcd-from", "2s", "--vcd-to", "1s"},
                "--vcd-to: 1 s is not after --vcd-from's 2 s"},
        BadArgs{"vcd_to_word", {"--vcd", "w.vcd", "--vcd-to", "late"}, "--vcd-to: 'late'"},
        BadArgs{"log_format", {"--log", "r.csv", "--log-format", "xml"}, "--log-format: 'xml'"},
        BadArgs{"log_unwritable",
                {"--fast", "--seconds", "1", "--log", "/nonexistent/dir/r.csv"},
                "--log: cannot write /nonexistent/dir/r.csv"},
        BadArgs{"expect_not_toml", {"--expect", "line = Hotovo"}, "--expect 1: 'line = Hotovo' is not TOML"},
        BadArgs{"expect_unknown_field", {"--expect", "line = 'x', witin = '1s'"}, "--expect 1: witin"},
        BadArgs{"expect_sensor_not_on_the_bus",
                {"--sensors", "2", "--keys", "41", "--expect", "command = 'CONVERT T', sensor = 3"},
                "--expect 1: sensor: there is no sensor 3 (the bus has 2 sensors)"},
        BadArgs{"expect_sensor_not_in_the_scenario",
                {"--scenario", KESTREL_EXAMPLES_DIR "/desk-check.toml", "--expect",
                 "command = 'READ SCRATCHPAD', sensor = 2"},
                "--expect 1: sensor: there is no sensor 2 (the bus has 1 sensor)"},
        BadArgs{"junit_without_expectations", {"--junit", "v.xml"}, "--junit: there is nothing to judge"},
        BadArgs{"wait_uart_without_pty", {"--wait-uart"}, "--wait-uart: there is no --pty"},
        BadArgs{"pty_link_not_a_link", {"--pty=/"}, "--pty: / exists and is no symbolic link"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Help, NamesTheQuitKeysAndExitsZero) {
    const ProcessResult r = sim({"--help"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("Ctrl-]"), std::string::npos);
    EXPECT_NE(r.out.find("Ctrl-C"), std::string::npos);
    // An option added to the program belongs in this list too. The option is streamed into the
    // failure text because all of them share one check.
    for (const char *opt : {"--sensors", "--rom", "--temp", "--fault", "--scenario", "--keys", "--seconds",
                            "--fast", "--pty", "--trace", "--vcd", "--vcd-from", "--vcd-to", "--log",
                            "--log-format", "--expect", "--junit", "--wait-uart", "--version"}) {
        EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
    }
}

// A flag whose value comes only after '=' shows it so, in both programs' help,
// and the help shows no parser artefact.
TEST(Help, ShowsAnOptionalValueAfterItsEqualsSign) {
    // run_process is called directly here because sim() can start only kSim.
    for (const std::string &program : {kSim, std::string(KESTREL_EMU_PATH)}) {
        const ProcessResult r = run_process({program, "--help"});
        EXPECT_EQ(r.exit_code, 0) << program;
        // The two spaces on either side belong to the check: they pin the option as a column of
        // its own, so that "--pty [PATH]" or "--pty PATH" would fail.
        EXPECT_NE(r.out.find("  --pty[=PATH]  "), std::string::npos) << program << "\n" << r.out;
        EXPECT_EQ(r.out.find("{}"), std::string::npos) << program << "\n" << r.out;
    }
}

TEST(Version, SaysTheProgramAndWhereItWasBuiltFrom) {
    const ProcessResult r = sim({"--version"});
    EXPECT_EQ(r.exit_code, 0);
    // The pattern is anchored at the start only, so what follows "(git " or "(not built" is free
    // to differ between builds. Of the two closing brackets at the end, the first belongs to the
    // pattern and the second closes the raw string.
    const std::regex want(R"(^kestrel-sim [0-9]+\.[0-9]+\.[0-9]+ \((git |not built))");
    EXPECT_TRUE(std::regex_search(r.out, want)) << r.out;
}

TEST(NonInteractive, KeyScriptShowsTheMenuTheListAndAReading) {
    // Key 4 lists the sensors, the braces hold the script for 500 ms, and key 1 then measures.
    // Without --sensors the bus has three, which the check for row 3 relies on.
    const ProcessResult r = sim({"--fast", "--keys", "4{500ms}1", "--seconds", "4"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The menu has to be the first thing on the console, with nothing from the program itself
    // before it.
    EXPECT_EQ(r.out.rfind("\r\nMENU rizeni DS18B20\r\n", 0), 0u) << r.out;
    EXPECT_EQ(count(r.out, "MENU rizeni"), 1u);
    EXPECT_NE(r.out.find("Nacitam snimace ...\r\n1 : 28"), std::string::npos) << r.out;
    // One unbroken match proves the order: row 3 is the last, the search ends with Hotovo, and the
    // reading follows directly. The pattern accepts 21.00 to 23.99.
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("3 : 28[0-9a-f]+\r\nHotovo\r\n1\\.snimac: 2[123]\\.[0-9]{2} C\r\n")))
        << r.out;
    // A run with nothing to warn about leaves stderr empty, so a caller may treat output there as
    // a sign of trouble.
    EXPECT_TRUE(r.err.empty()) << r.err;
}

TEST(NonInteractive, KeysFromStdinAndTheRunEndsByItself) {
    // No --seconds: the run ends once stdin is used up and the console has gone quiet.
    const ProcessResult r = sim({"--fast", "--sensors", "2", "--temp", "19.5,30"}, "45", 60);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Shows that the program left by itself and was not stopped at the limit.
    EXPECT_FALSE(r.timed_out);
    EXPECT_NE(r.out.find("2 : 28"), std::string::npos) << r.out;
    // Two sensors give two rows, so a third row number must not appear anywhere.
    EXPECT_EQ(r.out.find("3 : "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\r\nVypis ROM adres v 0x\r\n1 : 28"), std::string::npos) << r.out;
}

TEST(NonInteractive, SevenSensorsListFiveRows) {
    // The scenario brings its own keys and length, so neither --keys nor --seconds is given.
    const ProcessResult r = sim({"--fast", "--scenario", kExamples + "/seven-sensors.toml"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("5 : 28"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("6 : "), std::string::npos) << r.out;
    EXPECT_EQ(count(r.out, "Vypis ROM adres"), 1u) << r.out;
}

TEST(NonInteractive, FaultsFromTheCommandLineReachTheBus) {
    // The only sensor is unplugged before the measurement: the console says Chyba.
    const ProcessResult r = sim({"--fast", "--sensors", "1", "--temp", "20", "--fault", "unplug@2s:1",
                                 "--keys", "4{2s}1", "--seconds", "5"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("1 : 28"), std::string::npos) << r.out;
    // Hotovo right before Chyba shows that the search succeeded and the measurement failed. A lone
    // Chyba could also come from a failed search.
    EXPECT_NE(r.out.find("Hotovo\r\nChyba\r\n"), std::string::npos) << r.out;
}

TEST(NonInteractive, BadCrcIsWarnedAndRunsAnyway) {
    // The last of the eight bytes is the CRC, here 00. Unlike the malformed codes in the table
    // above, such a code is well formed, so the run goes ahead with a warning and exit code 0.
    const ProcessResult r = sim({"--fast", "--rom", "28FF4A1B0A000000", "--keys", "4", "--seconds", "2"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("warning: sensor 1: ROM 28FF4A1B0A000000 has CRC byte 0x00"), std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("Chyba"), std::string::npos) << r.out;  // the search refuses the code
}

TEST(Pty, ThatCannotBeOpenedSaysWhy) {
    // A private mount namespace whose /dev/ptmx is not a pseudo-terminal master.
    if (run_process({"/usr/bin/unshare", "--mount", "/bin/true"}).exit_code != 0)
        GTEST_SKIP() << "no mount namespace here (needs root)";
    // The argument after the script becomes $0, which passes the program's path without quoting it
    // into the script. exec replaces the shell, so the exit code and stderr are the program's own,
    // and && keeps it from starting if the mount fails.
    const ProcessResult r =
        run_process({"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                     "mount --bind /dev/null /dev/ptmx && exec \"$0\" --pty --seconds 1", kSim});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    // Opening /dev/null succeeds, so the failure shows up at grantpt. The system's reason after
    // the last colon is left out of the check.
    EXPECT_EQ(r.err.rfind("kestrel-sim: --pty: cannot open a pseudo-terminal: grantpt: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

// GoogleTest builds a new fixture for each test, so each one gets its own dir_ and cannot read a
// file that another test wrote.
class Files : public ::testing::Test {
  protected:
    // A file that cannot be opened gives an empty string, not an exception, so a missing output
    // file shows up as a failed search for its text.
    static std::string slurp(const fs::path &p) {
        std::ifstream in(p);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    const TempDir dir_{"sim-files"};
};

TEST_F(Files, TraceFileHasTheSearchAndMeasurementAndSummary) {
    const fs::path log = dir_ / "bus.log";
    const ProcessResult r =
        sim({"--fast", "--sensors", "2", "--keys", "4{300ms}1", "--seconds", "3", "--trace=" + log.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string text = slurp(log);
    // One pass of the 1-Wire search yields one code, so two sensors and a single press of key 4
    // make two of these lines.
    EXPECT_EQ(count(text, "SEARCH ROM -> 28"), 2u) << text;
    EXPECT_NE(text.find("READ SCRATCHPAD <- "), std::string::npos) << text;
    EXPECT_NE(text.find("trace: "), std::string::npos) << text;
    // The leading space matters: without it "10 timing violations" would match as well.
    EXPECT_NE(text.find(" 0 timing violations"), std::string::npos) << text;
    EXPECT_TRUE(r.err.empty()) << r.err;  // the log went to the file, not to stderr
}

TEST_F(Files, VcdFileIsWrittenAndClosed) {
    const fs::path vcd = dir_ / "bus.vcd";
    const ProcessResult r =
        sim({"--fast", "--sensors", "1", "--keys", "4", "--seconds", "1", "--vcd", vcd.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string text = slurp(vcd);
    // This keyword ends the header of a VCD file, and the signal names checked below are declared
    // before it.
    EXPECT_NE(text.find("$enddefinitions $end"), std::string::npos);
    EXPECT_NE(text.find("onewire"), std::string::npos);
    EXPECT_NE(text.find("uart0_tx"), std::string::npos);
}

}  // namespace
}  // namespace kestrel::test
