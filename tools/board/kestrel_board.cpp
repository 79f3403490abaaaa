/*
 * kestrel-board: a scenario's keys and console expectations against the real
 * board on its serial port (docs/scenarios.md), judged in wall-clock time.
 *
 *   kestrel-board --scenario examples/desk-check.toml --port /dev/ttyACM0 --junit board.xml
 *
 * Exit status: 0 every expectation met (those a board cannot show are not
 * checked, and counted), 1 one failed, or the board did not answer or went
 * away, 2 bad usage, a scenario with an error, or a port that cannot be used.
 */
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "board_run.h"
#include "frontend/cli_parse.h"
#include "frontend/expect.h"
#include "frontend/readings_log.h"
#include "frontend/scenario.h"
#include "frontend/values.h"

namespace {

using namespace kestrel;

constexpr const char *kProgram = "kestrel-board";

// Returns the status for bad usage or input, so that a caller can print the reason and leave
// main() in one statement.
int fail(const std::string &why) {
    std::fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
    return 2;
}

// Puts the program's name before each line. "a\nb" prints two lines: for the last one find() gives
// npos, and substr() then takes the rest of the text. A final newline adds no empty line.
void print_lines(const std::string &text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        std::fprintf(stderr, "%s: %s\n", kProgram, text.substr(pos, nl - pos).c_str());
        pos = nl == std::string::npos ? text.size() : nl + 1;
    }
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{
        "Types a scenario's keys on the board's serial port and judges its console expectations on the "
        "lines\n"
        "that come back, in wall-clock time from the same windows as kestrel-sim --scenario. Faults, sensor\n"
        "temperatures, bus_clean and command expectations cannot be done from a serial port: they are\n"
        "reported as not checked (JUnit skipped), never as met.",
        kProgram};
    std::string scenario, port = "/dev/ttyACM0", keys, junit, seconds;
    unsigned baud = 9600;
    std::vector<std::string> expects;
    app.add_option("-s,--scenario", scenario,
                   "The scenario (TOML, docs/scenarios.md): its keys and expectations")
        ->type_name("FILE");
    app.add_option("--port", port,
                   "The board's serial device (default /dev/ttyACM0), set to raw 8N1, no flow control")
        ->type_name("DEVICE");
    app.add_option("--baud", baud, "Its bit rate (default 9600, the board's)")->type_name("BPS");
    app.add_option("--keys", keys, "More keys to type, e.g. '4{1s}1' (after the scenario's)")
        ->type_name("SCRIPT");
    // Without allow_extra_args(false), a vector option in CLI11 would also take the arguments that
    // follow its first value.
    app.add_option("--expect", expects, "An expectation as the fields of an [[expect]] entry (repeatable)")
        ->type_name("FIELDS")
        ->allow_extra_args(false);
    app.add_option("--junit", junit, "Write the verdicts as JUnit XML (not checked ones as skipped)")
        ->type_name("FILE");
    app.add_option("--seconds", seconds,
                   "Stop after this long at the latest (default: the scenario's seconds)")
        ->type_name("TIME");
    app.footer(
        "Example: kestrel-board --scenario examples/desk-check.toml --port /dev/ttyACM0 --junit board.xml\n"
        "The board must be running (flashed, reset): time 0 is when the port opens. A board that sends\n"
        "nothing by the end of the first window ends the run (wrong port, bit rate or firmware).\n"
        "Exit status: 0 all met, 1 one failed or the board did not answer, 2 bad usage, input or port.");
    // Comes after the last add_option(), as the parse knows just the options declared by then.
    if (const auto done = tools::parse_or_exit(app, argc, argv, kProgram)) return *done;

    tools::BoardRunOptions o;
    o.program = kProgram;
    try {
        if (!scenario.empty()) {
            o.rig = tools::load_scenario(scenario);
            o.expects = tools::load_expectations(scenario);
            o.suite = scenario;
        }
        // Appended after the scenario's own, and numbered from 1 for parse_expect_option(). An
        // exception from here or from loading the scenario ends the program with 2 before the port
        // is touched.
        for (std::size_t i = 0; i < expects.size(); ++i)
            o.expects.push_back(tools::parse_expect_option(expects[i], static_cast<unsigned>(i + 1)));
    } catch (const std::exception &e) {
        return fail(e.what());
    }
    if (!keys.empty()) {
        auto script = tools::parse_key_script(keys);
        if (!script) return fail("--keys: " + script.error);
        o.keys = std::move(*script.value);
    }
    // A scenario with nothing but sensors and faults ends here too, since neither can be played on
    // a board.
    if (o.rig.keys.empty() && o.keys.empty() && o.expects.empty())
        return fail(
            "nothing to do: give --scenario (with [[key]] or [[expect]] entries), --keys or --expect");
    // The scenario's length is the default, and --seconds replaces it whether it is shorter or
    // longer. A length of 0 is refused, because run_on_board() would end in its first turn.
    o.seconds = o.rig.seconds;
    if (!seconds.empty()) {
        const auto t = tools::parse_time(seconds);
        if (!t || *t == 0) return fail("--seconds: " + (t ? std::string("must be longer than 0") : t.error));
        o.seconds = *t;
    }
    std::unique_ptr<tools::CheckedFile> junit_file;
    try {
        // Made before the port is opened, so that a failure here ends the program before any key
        // reaches the board.
        if (!junit.empty()) junit_file = std::make_unique<tools::CheckedFile>(junit, "--junit");
        tools::SerialPort serial(port, baud);
        // With the signal's default action, a write to a pipe whose reader has gone would kill the
        // process, and the verdicts would be lost. Ignored, it makes that write fail with an error
        // instead.
        std::signal(SIGPIPE, SIG_IGN);
        const tools::BoardRunResult r = tools::run_on_board(serial, o);
        if (!r.stop.empty()) std::fprintf(stderr, "%s: %s\n", kProgram, r.stop.c_str());
        print_lines(r.report);
        int status = r.status;
        // Written after a run that stopped early as well, so the verdicts reached by then are
        // kept.
        if (junit_file) {
            junit_file->write(r.junit);
            // A file that could not be written outranks the run's own result: status 0 or 1
            // becomes 2.
            if (!junit_file->close()) {
                std::fprintf(stderr, "%s: %s\n", kProgram, junit_file->error().c_str());
                status = 2;
            }
        }
        // Leaving the block destroys the port object, which puts the device's earlier settings
        // back.
        return status;
    } catch (const tools::SerialError &e) {
        return fail(e.what());
    } catch (const std::exception &e) {
        return fail(e.what());
    }
}
