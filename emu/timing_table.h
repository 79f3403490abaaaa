/*
 * The bus timing of the real image as the emulated line saw it: for each kind
 * of slot the master's low time, its sample point and the slot length, the
 * shortest and longest of a run, against the firmware's nominal figure and the
 * data-sheet window, with the margin left to the window.
 *
 * The nominal figures are those of the firmware's slot table (each Wait1us
 * call counted as 1 us, each Wait100us call as 100 us); the windows are the
 * DS18B20's standard-speed ones.
 */
#ifndef KESTREL_EMU_TIMING_TABLE_H
#define KESTREL_EMU_TIMING_TABLE_H

#include <optional>
#include <string>
#include <vector>

#include "emulator.h"
#include "onewire/recorder.h"

namespace kestrel::emu {

struct TimingRow {
    std::string slot;      // "reset", "write-0", "write-1", "read", "Wait1us", "Wait100us"
    std::string quantity;  // "low (tLOW0)", "sample", "slot (tSLOT)", ...
    sim::Nanos nominal = 0;
    unsigned count = 0;  // measurements; 0 = none in the run
    sim::Nanos min = 0, max = 0;
    std::optional<sim::Nanos> window_min, window_max;
    bool advisory = false;  // a data-sheet recommendation rather than a limit
    /* Distance from the measured extremes to the nearer window bound (negative: outside). */
    double margin_ns() const;
    bool within_window() const { return count == 0 || margin_ns() >= 0; }
    /* Within its window, or outside an advisory one only. */
    bool acceptable() const { return within_window() || advisory; }
    /* Largest deviation from nominal, as a fraction of it. */
    double deviation() const;
};

/* The delays as measured calls (measure_call), if the caller has them. */
struct DelayFigures {
    std::optional<CallTiming> wait1us, wait100us;
};

std::vector<TimingRow> timing_table(const sim::Recorder &recorder, const DelayFigures &delays = {});
/* Rows made earlier (without delays) with the delays' figures added. */
std::vector<TimingRow> with_delays(std::vector<TimingRow> rows, const DelayFigures &delays);
/* A fixed-width table, one row a line, with a heading line. */
std::string format_timing_table(const std::vector<TimingRow> &rows);
/* JSON lines, one object per row, in ns: {"slot":..,"quantity":..,"nominal_ns":..,
 * "count":..,"measured_min_ns":..|null,"measured_max_ns":..|null,"window_min_ns":..|null,
 * "window_max_ns":..|null,"margin_ns":..|null,"advisory":..,"within_window":..}; null
 * is "none" (nothing measured, no bound). Every field: docs/outputs.md. */
std::string timing_table_json(const std::vector<TimingRow> &rows);

}  // namespace kestrel::emu

#endif
