/*
 * Connects a run to its expectations and its readings log, and turns the related command-line text
 * into checked options. Parsing fills a plain text struct, a second step validates it, and the
 * watch is then built on the board and rig. During the run, UART and bus callbacks pass events on
 * as they happen, while the step after each stretch handles what depends on time: due faults,
 * deadlines and decision times. Finishing settles open expectations, reports them, writes the
 * files and settles the exit status. The destructor detaches the callbacks from the board and the
 * sensors.
 */
#include "watch.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "board/board.h"
#include "board/uart0.h"
#include "onewire/bus.h"
#include "rig.h"

namespace kestrel::tools {

// The parser keeps references to the fields of text, so text must live until parsing is done. The
// given flags tell an option with an empty value from one that was absent, which the later check
// needs to report the former.
void add_watch_options(CLI::App &app, WatchOptionText &text) {
    // Without allow_extra_args(false) a vector option would also take the arguments that follow
    // it; this way each --expect takes one value.
    app.add_option("--expect", text.expect,
                   "Expect something of the run, as the fields of a scenario's [[expect]] entry, e.g. "
                   "'line = \"Hotovo\", after_key = \"4\", within = \"3s\"' (repeatable; docs/scenarios.md). "
                   "The run is unpaced and ends once every expectation is decided; exit 0 all met, 1 one "
                   "failed")
        ->type_name("FIELDS")
        ->allow_extra_args(false);
    app.add_option("--junit", text.junit, "Write the expectations' verdicts as JUnit XML")
        ->type_name("FILE")
        ->each([&text](const std::string &) { text.junit_given = true; });
    app.add_option("--log", text.log,
                   "Write a row per reading, failed measurement, search and fault the run shows (CSV; "
                   "- for stdout, which then carries the log alone: the console's output is not shown)")
        ->type_name("FILE")
        ->each([&text](const std::string &) { text.log_given = true; });
    app.add_option("--log-format", text.log_format, "Format of --log: csv (default) or json (JSON lines)")
        ->type_name("csv|json")
        ->each([&text](const std::string &) { text.log_format_given = true; });
    app.add_option(
           "--trace-format", text.trace_format,
           "Format of --trace: text (default) or json (JSON lines: a transaction, a broken window a line)")
        ->type_name("text|json")
        ->each([&text](const std::string &) { text.trace_format_given = true; });
    app.add_option("--vcd-from", text.vcd_from,
                   "--vcd records from this virtual time on (default: the start)")
        ->type_name("TIME")
        ->each([&text](const std::string &) { text.vcd_from_given = true; });
    app.add_option("--vcd-to", text.vcd_to, "--vcd records until this virtual time (default: the end)")
        ->type_name("TIME")
        ->each([&text](const std::string &) { text.vcd_to_given = true; });
}

// The order of checks matters: --junit needs the expectations loaded first, and --log-format looks
// at the log set just before it. The first problem returns at once, so out may be partly filled
// when an error comes back.
std::string take_watch_options(const WatchOptionText &text, const std::optional<std::string> &scenario,
                               bool vcd, bool trace, WatchOptions &out) {
    try {
        if (scenario) out.expects = load_expectations(*scenario);
        // Options are numbered from 1, so the second --expect is passed as 2.
        for (std::size_t i = 0; i < text.expect.size(); ++i)
            out.expects.push_back(parse_expect_option(text.expect[i], static_cast<unsigned>(i + 1)));
    } catch (const ExpectError &e) {
        return e.what();
    }
    if (text.junit_given) {
        if (text.junit.empty()) return "--junit: needs a file name";
        if (out.expects.empty())
            return "--junit: there is nothing to judge: give --expect, or a scenario with [[expect]] entries";
        out.junit = text.junit;
    }
    if (text.log_given) {
        if (text.log.empty()) return "--log: needs a file name (or - for stdout)";
        out.log = text.log;
    }
    if (text.log_format_given) {
        if (text.log_format == "csv")
            out.log_format = LogFormat::Csv;
        else if (text.log_format == "json")
            out.log_format = LogFormat::Json;
        else
            return "--log-format: '" + text.log_format + "' is not csv or json";
        if (!out.log) return "--log-format: there is no --log to format";
    }
    if (text.trace_format_given) {
        if (text.trace_format != "text" && text.trace_format != "json")
            return "--trace-format: '" + text.trace_format + "' is not text or json";
        if (!trace) return "--trace-format: there is no --trace to format";
        out.trace_json = text.trace_format == "json";
    }
    // Both ends of the window share one set of checks; slot points at the field of out that the
    // parsed time goes into.
    for (const auto &[given, value, name, slot] :
         {std::tuple{text.vcd_from_given, &text.vcd_from, "--vcd-from", &out.vcd_from},
          std::tuple{text.vcd_to_given, &text.vcd_to, "--vcd-to", &out.vcd_to}}) {
        if (!given) continue;
        if (!vcd) return std::string(name) + ": there is no --vcd to record";
        const auto t = parse_time(*value);
        if (!t) return std::string(name) + ": " + t.error;
        *slot = *t;
    }
    // A missing start counts as 0, so an empty window is refused too: --vcd-to 0s alone fails, as
    // does an end equal to the start.
    if (out.vcd_to && *out.vcd_to <= out.vcd_from.value_or(0))
        return "--vcd-to: " + format_time(*out.vcd_to) + " is not after --vcd-from's " +
               format_time(out.vcd_from.value_or(0));
    return {};
}

// Keeps references to board, rig and options, so these must outlive the watch. Nothing is
// subscribed when there is neither an expectation nor a log.
RunWatch::RunWatch(sim::Board &board, Rig &rig, const WatchOptions &options, std::string program,
                   std::string suite)
    : board_(board), rig_(rig), options_(options), program_(std::move(program)), suite_(std::move(suite)) {
    if (!options_.expects.empty()) {
        ExpectBus bus;
        for (std::size_t i = 0; i < rig_.size(); ++i) bus.roms.push_back(rig_.sensor(i).rom());
        // Sensor numbers count from 1 here. The lower test also keeps 0 from wrapping round in s -
        // 1; a number outside the rig is reported as not powered.
        bus.powered = [this](unsigned s) {
            return s >= 1 && s <= rig_.size() && rig_.sensor(s - 1).powered();
        };
        expect_ = std::make_unique<Expectations>(options_.expects, std::move(bus));
    }
    if (options_.log) {
        log_file_ = std::make_unique<CheckedFile>(*options_.log, "--log", true);
        std::vector<LogSensor> bus;
        for (std::size_t i = 0; i < rig_.size(); ++i)
            bus.push_back(LogSensor{rig_.sensor(i).rom(), rig_.spec().sensors[i].config.name});
        log_ = std::make_unique<ReadingsLog>(*log_file_, options_.log_format, std::move(bus));
        // The model samples its temperature when a conversion ends: that call is the conversion.
        for (std::size_t i = 0; i < rig_.size(); ++i) {
            sim::Part &dev = rig_.sensor(i);
            const TemperatureSpec temp = rig_.spec().sensors[i].temperature;
            // Replaces the sensor's temperature source with one that gives the same value and logs
            // it on the way. The index passed to the log counts from 0, unlike the sensor numbers
            // of expectations.
            dev.set_temperature([this, i, temp, &dev](sim::Nanos t) {
                const double c = temp.at(t);
                log_->on_conversion(i, t, c, dev.resolution());
                return c;
            });
        }
        const auto &faults = rig_.spec().faults;
        // Sorted by time so that step() can walk the list with one cursor. The index leads back to
        // the full fault, and the stable sort keeps faults of the same instant in scenario order.
        for (std::size_t i = 0; i < faults.size(); ++i) faults_.emplace_back(faults[i].at, i);
        std::stable_sort(faults_.begin(), faults_.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
    }
    if (!expect_ && !log_) return;
    sim::Uart0 &uart = board_.uart0();
    tx_byte_ = uart.on_tx_byte([this](const sim::UartFrame &f) { line_byte(f.data, f.end); });
    if (expect_) {
        // A key counts from the start of its frame, while a console byte is stamped with the end
        // of its own. Frames with an outcome other than Received are not passed on as keys.
        rx_byte_ = uart.on_rx_byte([this](const sim::Uart0::RxResult &r) {
            if (r.outcome == sim::Uart0::RxOutcome::Received) expect_->on_key(r.value, r.frame.start);
        });
        sim::OneWireLine &line = board_.onewire();
        tx_watch_ =
            line.recorder().watch([this](const sim::Transaction &tx) { expect_->on_transaction(tx); });
        finding_watch_ = line.checker().watch([this](const sim::Finding &f) { expect_->on_finding(f); });
    }
}

// Subscriptions go first, so no event can arrive while the rest is taken down. The replacement
// temperature sources capture just their own copy of the spec, with no pointer back here.
RunWatch::~RunWatch() {
    tx_byte_.reset();
    rx_byte_.reset();
    tx_watch_.reset();
    finding_watch_.reset();
    if (log_) {
        // The sensors outlive this watch: their temperatures no longer report to it.
        for (std::size_t i = 0; i < rig_.size(); ++i) {
            const TemperatureSpec temp = rig_.spec().sensors[i].temperature;
            rig_.sensor(i).set_temperature([temp](sim::Nanos t) { return temp.at(t); });
        }
    }
}

// Builds console lines from single bytes: "ab\r\n" is delivered as "ab", stamped with the time of
// the newline. A blank line is delivered as an empty string. Past 4096 characters the rest of the
// line is dropped, but its newline still delivers the part kept.
void RunWatch::line_byte(std::uint8_t byte, sim::Nanos at) {
    if (byte == '\r') return;
    if (byte != '\n') {
        // A console that never ends its line must not grow this without bound.
        if (line_.size() < 4096) line_ += static_cast<char>(byte);
        return;
    }
    if (expect_) expect_->on_line(line_, at);
    if (log_) log_->on_line(line_, at);
    line_.clear();
}

void RunWatch::step() {
    const sim::Nanos now = board_.now();
    if (log_) {
        const auto &faults = rig_.spec().faults;
        // The cursor moves on past each logged fault, so none is written twice. The row carries
        // the fault's own time, not now, which may be later by up to the length of the stretch.
        for (; next_fault_ < faults_.size() && faults_[next_fault_].first <= now; ++next_fault_) {
            const FaultSpec &f = faults[faults_[next_fault_].second];
            log_->on_fault(to_string(f.kind), f.sensor, f.at);
        }
    }
    if (expect_) {
        // The transaction still open is passed along, as the recorder's watch may not have
        // reported it yet. Decisions are timed right after this, since the passing of time alone
        // can settle an expectation.
        expect_->advance(now, board_.onewire().recorder().current());
        note_decided();
    }
}

void RunWatch::note_decided() {
    // A case's duration is the wall time from the start of the run until it was decided.
    const double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    // The first call creates the entries at -1, and later calls leave existing ones alone. The
    // first time seen as decided sticks, measured at the end of the step: a case settled midway
    // through gets the time of this call.
    decided_after_.resize(expect_->size(), -1.0);
    for (std::size_t i = 0; i < expect_->size(); ++i) {
        if (decided_after_[i] < 0 && expect_->verdict(i).state != Verdict::State::Pending)
            decided_after_[i] = since;
    }
}

void RunWatch::fault(const char *kind, unsigned sensor) {
    if (log_) log_->on_fault(kind, sensor, board_.now());
}

std::string RunWatch::error() const {
    return log_file_ ? log_file_->error() : std::string();
}

// A second call does nothing and returns the status it was given, not the one worked out the first
// time.
int RunWatch::finish(int status) {
    if (finished_) return status;
    finished_ = true;
    const char *p = program_.c_str();
    if (expect_) {
        // 128 + N: the run was ended by signal N before it could show the rest.
        std::string interrupted;
        // For example, 130 is 128 + 2 and gives "SIGINT". A number without an abbreviation becomes
        // "signal N", and the text stays empty for a run that ended by itself.
        if (status > 128) {
            const char *abbrev = ::sigabbrev_np(status - 128);
            interrupted = abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(status - 128);
        }
        // Has to precede note_decided() and the report: cases settled by the end of the run then
        // get a duration, and the JUnit file shows their verdicts.
        expect_->finish(board_.now(), board_.onewire().recorder().current(), interrupted);
        note_decided();
        std::string report = expect_->report();
        // Each line names the program, as every message of the run does.
        std::size_t pos = 0;
        while (pos < report.size()) {
            const std::size_t nl = report.find('\n', pos);
            // On a last line without a newline nl is npos, and substr clips the length to the
            // remaining text.
            std::fprintf(stderr, "%s: %s\n", p, report.substr(pos, nl - pos).c_str());
            pos = nl == std::string::npos ? report.size() : nl + 1;
        }
        // A failed expectation changes a status of 0 only, so an earlier error or a signal's 128 +
        // N remains visible. A file that cannot be written, below, sets 2 whatever the status was.
        if (expect_->any_failed() && status == 0) status = 1;
        if (options_.junit) {
            try {
                CheckedFile f(*options_.junit, "--junit");
                f.write(expect_->junit(suite_, program_, decided_after_));
                // Closing is checked as well as writing, since buffered data may fail to reach the
                // file until then. A file that cannot be opened arrives as an exception instead,
                // and both ways end in status 2.
                if (!f.close()) {
                    std::fprintf(stderr, "%s: %s\n", p, f.error().c_str());
                    status = 2;
                }
            } catch (const std::exception &e) {
                std::fprintf(stderr, "%s: %s\n", p, e.what());
                status = 2;
            }
        }
    }
    // The log is closed last, and its failure is reported even if the JUnit file has already
    // failed.
    if (log_file_ && !log_file_->close()) {
        std::fprintf(stderr, "%s: %s\n", p, log_file_->error().c_str());
        status = 2;
    }
    return status;
}

}  // namespace kestrel::tools
