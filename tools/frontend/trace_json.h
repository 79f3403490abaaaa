/*
 * --trace-format json: the bus log of --trace as JSON lines, for scripts. One
 * object per transaction, per broken window (and per margin), and a summary:
 *
 *   {"kind":"transaction","start_s":1.417042,"end_s":1.418,"reset_low_us":500.084,
 *    "presence":["sensor 1"],"rom_command":"MATCH ROM","rom":"28CE56971CDE3508",
 *    "rom_name":"sensor 2","function":"CONVERT T","written":"","read":"","read_slots":6805,"violations":0}
 *   {"kind":"violation","start_s":..,"window":"write-1 low","measured_ns":20000,
 *    "window_min_ns":1000,"window_max_ns":15000}
 *   {"kind":"summary","transactions":42,"violations":0,"margins":3}
 *
 * Bytes are hex strings in bus order; command names are the text trace's; a
 * window without a bound has null there. Every field: docs/outputs.md. It
 * listens to the line beside anything else that does (the expectations, the
 * log), so it needs none of the text trace's hooks.
 */
#ifndef KESTREL_TOOLS_TRACE_JSON_H
#define KESTREL_TOOLS_TRACE_JSON_H

#include <string>

#include "onewire/bus.h"
#include "readings_log.h"
#include "trace.h"

namespace kestrel::tools {

/* One line (with its '\n') for a transaction or a finding. */
std::string json_transaction(const sim::Transaction &tx, const TraceNames &names);
std::string json_finding(const sim::Finding &f);

class JsonTrace {
  public:
    JsonTrace(sim::OneWireLine &line, CheckedFile &out, TraceNames names);
    JsonTrace(const JsonTrace &) = delete;
    JsonTrace &operator=(const JsonTrace &) = delete;
    /* Closes the open transaction and writes the summary. */
    void finish();

  private:
    sim::OneWireLine &line_;
    CheckedFile &out_;
    TraceNames names_;
    unsigned transactions_ = 0, violations_ = 0, margins_ = 0;
    bool finished_ = false;
    // Last: they go first, before what their calls use.
    sim::Recorder::Watch tx_watch_;
    sim::TimingChecker::Watch finding_watch_;
};

}  // namespace kestrel::tools

#endif
