/*
 * Turns the recorded line activity of a run into rows of extremes, one for each timed quantity,
 * and prints them as text or JSON lines. A fixed list of specifications gives the rows their
 * names, nominal figures and windows; measurements from the delays, the bit records and the resets
 * are then folded in one by one. A row keeps only count, shortest and longest, so margin,
 * deviation and verdict are worked out from those when asked for. Rows without measurements stay
 * in the result, and both output forms test the count before they show extremes.
 */
#include "timing_table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "time/format.h"

namespace kestrel::emu {

namespace {

using sim::kUs;
using sim::Nanos;

// The fixed part of a row. An empty wmin or wmax means no bound on that side, and advisory comes
// last with a default so that most entries can leave it out.
struct Spec {
    const char *slot;
    const char *quantity;
    Nanos nominal;
    std::optional<Nanos> wmin, wmax;
    bool advisory = false;
};

TimingRow make(const Spec &s) {
    TimingRow r;
    r.slot = s.slot;
    r.quantity = s.quantity;
    r.nominal = s.nominal;
    r.window_min = s.wmin;
    r.window_max = s.wmax;
    r.advisory = s.advisory;
    return r;
}

// The first value sets both extremes, since the initial 0 would otherwise stay the minimum for
// ever. With 2000 and then 1900, the row ends with min 1900, max 2000, count 2.
void add(TimingRow &r, Nanos v) {
    if (r.count == 0) {
        r.min = r.max = v;
    } else {
        r.min = std::min(r.min, v);
        r.max = std::max(r.max, v);
    }
    ++r.count;
}

}  // namespace

// Converting before subtracting lets a value beyond its bound come out negative whatever the
// signedness of Nanos. Window 980..1020 with measured 990..1015 gives min(10, 5) = 5. Without
// bounds the result is infinity, which callers must test for; with count 0 it means nothing, as
// min and max are still 0.
double TimingRow::margin_ns() const {
    double m = INFINITY;
    if (window_min) m = std::min(m, static_cast<double>(min) - static_cast<double>(*window_min));
    if (window_max) m = std::min(m, static_cast<double>(*window_max) - static_cast<double>(max));
    return m;
}

double TimingRow::deviation() const {
    if (count == 0 || nominal == 0) return 0.0;
    const double lo = static_cast<double>(min) - static_cast<double>(nominal);
    const double hi = static_cast<double>(max) - static_cast<double>(nominal);
    return (std::fabs(lo) > std::fabs(hi) ? lo : hi) / static_cast<double>(nominal);
}

std::vector<TimingRow> timing_table(const sim::Recorder &recorder, const DelayFigures &delays) {
    const sim::TimingLimits lim;
    const Nanos two_percent_1 = 20;  // of 1 us
    // The first sample must come before the earliest presence pulse could be over.
    const Nanos presence_seen_by = 15 * kUs + 60 * kUs;
    // Row numbers, in the same order as the entries of specs below. In each slot group recovery
    // directly follows slot, and in the write groups slot directly follows low; the bit loop
    // relies on both.
    enum Index {
        kWait1,
        kWait100,
        kResetLow,
        kResetSample,
        kResetHigh,
        kW0Low,
        kW0Slot,
        kW0Rec,
        kW1Low,
        kW1Slot,
        kW1Rec,
        kRdLow,
        kRdSample,
        kRdSlot,
        kRdRec,
        kCount
    };
    // A list shorter than kCount would still compile and leave null names at its end, so an entry
    // and its index must be added together.
    const Spec specs[kCount] = {
        {"Wait1us", "one call", 1 * kUs, 1 * kUs - two_percent_1, 1 * kUs + two_percent_1},
        {"Wait100us", "one call", 100 * kUs, 98 * kUs, 102 * kUs},
        {"reset", "low (tRSTL)", 500 * kUs, lim.reset_low_min, std::nullopt},
        {"reset", "first sample after release", 15 * kUs, std::nullopt, presence_seen_by},
        // The data sheet's wait for the end of the presence: a recommendation that
        // the firmware's fixed recovery does not always meet (a margin, not a fault).
        {"reset", "release to next slot (tRSTH)", 415 * kUs, lim.reset_high_min, std::nullopt, true},
        {"write-0", "low (tLOW0)", 100 * kUs, lim.low0_min, lim.slot_low_max},
        {"write-0", "slot (tSLOT)", 102 * kUs, lim.slot_min, 120 * kUs},
        {"write-0", "recovery (tREC)", 2 * kUs, lim.recovery_min, std::nullopt},
        {"write-1", "low (tLOW1)", 2 * kUs, lim.low_min, lim.low1_max},
        {"write-1", "slot (tSLOT)", 102 * kUs, lim.slot_min, 120 * kUs},
        {"write-1", "recovery (tREC)", 100 * kUs, lim.recovery_min, std::nullopt},
        {"read", "low (tINIT)", 2 * kUs, lim.low_min, std::nullopt},
        {"read", "sample after fall (tRDV)", 10 * kUs, std::nullopt, lim.sample_max},
        {"read", "slot (tSLOT)", 110 * kUs, lim.slot_min, std::nullopt},
        {"read", "recovery (tREC)", 100 * kUs, lim.recovery_min, std::nullopt},
    };
    std::vector<TimingRow> rows;
    for (const Spec &s : specs) rows.push_back(make(s));

    // A delay adds a single measurement; without it the row stays at count 0 until with_delays
    // fills it.
    if (delays.wait1us) add(rows[kWait1], delays.wait1us->ns);
    if (delays.wait100us) add(rows[kWait100], delays.wait100us->ns);

    const auto &bits = recorder.bits();
    for (std::size_t i = 0; i < bits.size(); ++i) {
        const sim::BitRecord &b = bits[i];
        const int base = b.kind == sim::BitKind::Write0   ? kW0Low
                         : b.kind == sim::BitKind::Write1 ? kW1Low
                                                          : kRdLow;
        // A capture's read-0 hides the master's low under the part's: not measured.
        if (b.master_low_known) add(rows[static_cast<std::size_t>(base)], b.master_low);
        if (b.kind == sim::BitKind::Read && b.sample) add(rows[kRdSample], *b.sample);
        // Slot length and recovery only where another slot follows: the last
        // slot before a reset or a pause in the traffic has no end of its own.
        const bool followed = b.slot && i + 1 < bits.size() && bits[i + 1].start == b.start + *b.slot;
        // The next record must begin exactly where this one ends: start 5000 and length 102000
        // need a next start of 107000. Low and sample were added before this test, so their counts
        // can exceed those of slot and recovery.
        if (!followed) continue;
        // A read has its sample row between low and slot, so base + 1 would be the wrong row for
        // it.
        const std::size_t slot_row = b.kind == sim::BitKind::Read ? static_cast<std::size_t>(kRdSlot)
                                                                  : static_cast<std::size_t>(base + 1);
        add(rows[slot_row], *b.slot);
        if (b.recovery) add(rows[slot_row + 1], *b.recovery);
    }

    // Resets, and the first sample of each presence poll from the edge log.
    const auto &edges = recorder.edges();
    for (const sim::Transaction &tx : recorder.transactions()) {
        if (!tx.reset) continue;
        const sim::ResetRecord &r = *tx.reset;
        add(rows[kResetLow], r.low);
        if (r.high) add(rows[kResetHigh], *r.high);
        const Nanos released = r.released();
        // The binary search needs the edge log in time order. An event at the very moment of
        // release is included.
        const auto it = std::lower_bound(edges.begin(), edges.end(), released,
                                         [](const sim::LineEvent &e, Nanos t) { return e.t < t; });
        // Ends at the first sample or the first low driven by the master, whichever comes first.
        // Low driven by a part is passed over, and a log that runs out adds no measurement.
        for (auto e = it; e != edges.end(); ++e) {
            if (e->kind == sim::LineEvent::Kind::Drive && e->who == sim::kMasterId &&
                e->drive == sim::PinDrive::Low) {
                break;  // the next slot began without a sample
            }
            if (e->kind == sim::LineEvent::Kind::Sample) {
                add(rows[kResetSample], e->t - released);
                break;
            }
        }
    }
    return rows;
}

// Finds the rows by slot name, so the spelling must match specs. Rows that already hold the delays
// would count them twice.
std::vector<TimingRow> with_delays(std::vector<TimingRow> rows, const DelayFigures &delays) {
    for (TimingRow &r : rows) {
        if (r.slot == "Wait1us" && delays.wait1us) add(r, delays.wait1us->ns);
        if (r.slot == "Wait100us" && delays.wait100us) add(r, delays.wait100us->ns);
    }
    return rows;
}

std::string format_timing_table(const std::vector<TimingRow> &rows) {
    std::string out;
    char line[256];
    std::snprintf(line, sizeof line, "%-10s %-30s %10s %23s %8s %21s %11s %s\n", "slot", "quantity",
                  "nominal", "measured min..max", "dev.", "window", "margin", "");
    out += line;
    for (const TimingRow &r : rows) {
        std::string window;
        if (r.window_min && r.window_max) {
            window = sim::us_3dp(*r.window_min) + ".." + sim::us_3dp(*r.window_max);
        } else if (r.window_min) {
            window = ">= " + sim::us_3dp(*r.window_min);
        } else if (r.window_max) {
            window = "<= " + sim::us_3dp(*r.window_max);
        }
        if (r.count == 0) {
            std::snprintf(line, sizeof line, "%-10s %-30s %10s %23s %8s %21s %11s\n", r.slot.c_str(),
                          r.quantity.c_str(), sim::us_3dp(r.nominal).c_str(), "(none in this run)", "",
                          window.c_str(), "");
        } else {
            const std::string measured = sim::us_3dp(r.min) + ".." + sim::us_3dp(r.max);
            char dev[16], margin[24];
            std::snprintf(dev, sizeof dev, "%+.2f%%", r.deviation() * 100.0);
            // Nanoseconds to microseconds: -1 ns prints as -0.001 and is outside, while exactly 0
            // is still within. An infinite margin is formatted here too, but left blank in the
            // line.
            std::snprintf(margin, sizeof margin, "%+.3f", r.margin_ns() / 1000.0);
            std::snprintf(line, sizeof line, "%-10s %-30s %10s %23s %8s %21s %11s %s\n", r.slot.c_str(),
                          r.quantity.c_str(), sim::us_3dp(r.nominal).c_str(), measured.c_str(), dev,
                          window.c_str(), std::isinf(r.margin_ns()) ? "" : margin,
                          r.within_window() ? ""
                          : r.advisory      ? "short (advisory)"
                                            : "OUTSIDE THE WINDOW");
        }
        out += line;
    }
    out += "(all figures in us; margin: distance of the measured extremes to the window; n = ";
    unsigned n = 0;
    // Only quantities that begin with "low" are summed, because a slot or reset adds at most one
    // low time; its sample, slot and recovery rows would count it again.
    for (const TimingRow &r : rows) n += r.quantity.rfind("low", 0) == 0 ? r.count : 0;
    out += std::to_string(n) + " slots and resets)\n";
    return out;
}

std::string timing_table_json(const std::vector<TimingRow> &rows) {
    // Escapes quotes and backslashes only, so names must hold no control characters.
    auto text = [](const std::string &v) {
        std::string out = "\"";
        for (char c : v) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out + "\"";
    };
    auto ns = [](const std::optional<sim::Nanos> &v) { return v ? std::to_string(*v) : std::string("null"); };
    std::string out;
    for (const TimingRow &r : rows) {
        // Nothing measured: no extremes and no margin; no bound at all: no margin either.
        const bool measured = r.count != 0;
        const std::string lo = measured ? std::to_string(r.min) : "null";
        const std::string hi = measured ? std::to_string(r.max) : "null";
        // Stays null unless a finite margin exists, as JSON has no infinity.
        char margin[32] = "null";
        if (measured && !std::isinf(r.margin_ns()))
            std::snprintf(margin, sizeof margin, "%.0f", r.margin_ns());
        // An unmeasured row reports within_window as true, so a reader has to look at count as
        // well.
        out += "{\"slot\":" + text(r.slot) + ",\"quantity\":" + text(r.quantity) +
               ",\"nominal_ns\":" + std::to_string(r.nominal) + ",\"count\":" + std::to_string(r.count) +
               ",\"measured_min_ns\":" + lo + ",\"measured_max_ns\":" + hi +
               ",\"window_min_ns\":" + ns(r.window_min) + ",\"window_max_ns\":" + ns(r.window_max) +
               ",\"margin_ns\":" + margin + ",\"advisory\":" + (r.advisory ? "true" : "false") +
               ",\"within_window\":" + (r.within_window() ? "true" : "false") + "}\n";
    }
    return out;
}

}  // namespace kestrel::emu
