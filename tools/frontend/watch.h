/*
 * What a run watches on behalf of the user: the console's lines, the keys that
 * reach the firmware, the bus's transactions and broken windows, the sensors'
 * conversions and the faults, fed to the expectations (--expect, [[expect]],
 * --junit) and to the readings log (--log).
 *
 * The options live here too, so that the front-end only hands them over:
 * add_watch_options() before parsing, take_watch_options() after.
 */
#ifndef KESTREL_TOOLS_WATCH_H
#define KESTREL_TOOLS_WATCH_H

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/uart0.h"
#include "expect.h"
#include "readings_log.h"

namespace CLI {
class App;
}

namespace kestrel::sim {
class Board;
}

namespace kestrel::tools {

class Rig;

struct WatchOptions {
    std::vector<ExpectSpec> expects;  // the scenario's, then --expect's
    std::optional<std::string> junit;
    std::optional<std::string> log;
    LogFormat log_format = LogFormat::Csv;
    std::optional<sim::Nanos> vcd_from, vcd_to;  // --vcd records only this window
    bool trace_json = false;                     // --trace-format json
};

/* The options' text as parsed, before it is checked. */
struct WatchOptionText {
    std::vector<std::string> expect;
    std::string junit, log, log_format, vcd_from, vcd_to, trace_format;
    bool junit_given = false, log_given = false, log_format_given = false, vcd_from_given = false,
         vcd_to_given = false, trace_format_given = false;
};

void add_watch_options(CLI::App &app, WatchOptionText &text);
/* Checks the text and fills `out`, loading the scenario's [[expect]] entries
 * when `scenario` is set; `vcd` and `trace` tell whether --vcd and --trace
 * were given. A non-empty result is the one-line error. */
std::string take_watch_options(const WatchOptionText &text, const std::optional<std::string> &scenario,
                               bool vcd, bool trace, WatchOptions &out);

class RunWatch {
  public:
    /* Throws std::runtime_error if a file cannot be opened. */
    RunWatch(sim::Board &board, Rig &rig, const WatchOptions &options, std::string program,
             std::string suite);
    ~RunWatch();
    RunWatch(const RunWatch &) = delete;
    RunWatch &operator=(const RunWatch &) = delete;

    /* After each stretch of the run. */
    void step();
    /* A fault struck now, from outside the scenario (the terminal's escape keys). */
    void fault(const char *kind, unsigned sensor);

    bool has_expectations() const { return expect_ != nullptr; }
    /* Every expectation decided: the run has nothing more to show. */
    bool decided() const { return expect_ && expect_->all_decided(); }
    /* The run must go on at least until then for the expectations. */
    std::optional<sim::Nanos> deadline() const {
        return expect_ ? expect_->pending_deadline() : std::nullopt;
    }
    /* A write that failed, or empty. */
    std::string error() const;

    /* The run ended with `status`: decides what is open, reports failures on
     * stderr, writes --junit and closes --log. Returns the final status: 1 if
     * an expectation failed, 2 if a file could not be written. */
    int finish(int status);

  private:
    void line_byte(std::uint8_t byte, sim::Nanos at);
    /* The wall time since the start for each case decided since the last call. */
    void note_decided();

    sim::Board &board_;
    Rig &rig_;
    const WatchOptions &options_;
    std::string program_, suite_;
    std::unique_ptr<Expectations> expect_;
    std::unique_ptr<CheckedFile> log_file_;
    std::unique_ptr<ReadingsLog> log_;
    std::string line_;
    std::vector<std::pair<sim::Nanos, std::size_t>> faults_;  // the scenario's, by time: (at, index)
    std::size_t next_fault_ = 0;
    sim::Uart0::Subscription tx_byte_, rx_byte_;
    sim::Recorder::Watch tx_watch_;
    sim::TimingChecker::Watch finding_watch_;
    bool finished_ = false;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::vector<double> decided_after_;  // per expectation: wall seconds until decided (-1 not yet)
};

}  // namespace kestrel::tools

#endif
