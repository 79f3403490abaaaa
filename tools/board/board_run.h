/*
 * A scenario's keys and console expectations against a real board: the keys
 * typed on its serial port as a careful person types them, the lines that
 * come back judged by the same expectations as a simulated run, in wall-clock
 * time from the same windows (time 0 is when the port was opened).
 *
 * What a serial port cannot do is not checked, and says so: the scenario's
 * faults are not struck and its sensors' temperatures and settings are the
 * board's own (each an entry "not checked"), and bus_clean and command
 * expectations are skipped (the bus is not seen from the console). A board
 * that sends nothing by the end of the first window (wrong port, wrong bit
 * rate, no firmware) ends the run at once, and a port that closes ends it too.
 */
#ifndef KESTREL_TOOLS_BOARD_BOARD_RUN_H
#define KESTREL_TOOLS_BOARD_BOARD_RUN_H

#include <optional>
#include <string>
#include <vector>

#include "frontend/expect.h"
#include "frontend/rig.h"
#include "frontend/values.h"
#include "serial_port.h"

namespace kestrel::tools {

struct BoardRunOptions {
    std::string program = "kestrel-board";
    RigSpec rig;                          // the scenario: its [[key]] entries, faults and sensors
    std::vector<ScriptKey> keys;          // --keys
    std::vector<ExpectSpec> expects;      // the scenario's, then --expect's
    std::optional<sim::Nanos> seconds;    // the longest the run may last
    std::string suite = "kestrel-board";  // JUnit's test suite
};

struct BoardRunResult {
    int status = 0;      // 0 all met, 1 one failed or the board did not answer / went away
    std::string report;  // the lines for stderr (each "expectation failed: ...", then the counts)
    std::string junit;   // JUnit XML of the verdicts
    std::string stop;    // why the run ended early ("" when it ran its course)
};

/* Runs on an open port; returns once every expectation is decided, the run
 * has gone its length, or the board cannot be talked to. */
BoardRunResult run_on_board(SerialPort &port, const BoardRunOptions &options);

}  // namespace kestrel::tools

#endif
