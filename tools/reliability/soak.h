/*
 * The soak: the repeated mode over all five sensors for a long stretch of
 * virtual time, with temperatures that drift slowly and faults now and then,
 * and every measurement accounted for. A measurement is what the master's
 * edges show of one Print_Tempr (so it is counted even when a short hides the
 * line); each must end in its reading line, from the conversion that very
 * measurement started (the parts number their conversions and remember what
 * each READ SCRATCHPAD sent) and within the drift, or in silence while a fault
 * touches its sensor.
 */
#ifndef KESTREL_RELIABILITY_SOAK_H
#define KESTREL_RELIABILITY_SOAK_H

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench.h"
#include "faults/fault.h"

namespace kestrel::reliability {

struct SoakConfig {
    Platform platform = Platform::Host;
    sim::Nanos duration = 10 * 60 * sim::kSec;
    std::uint64_t seed = 1;
    bool faults = true;
    sim::Nanos mean_fault_gap = 5 * 60 * sim::kSec;  // faults come about this far apart
    std::vector<std::size_t> rows{};                 // the kSoakFaults rows drawn from; empty: all
    sim::Nanos checkpoint = 10 * 60 * sim::kSec;     // memory marks and progress
    std::function<void(const std::string &)> progress;
    // After each second of virtual time: how much of the duration is done (a progress line).
    std::function<void(sim::Nanos done)> tick;
};

/* A fault as the soak strikes it: a kind of sim/faults at a sensor drawn at
 * random (or at the line), a lasting one mended after a random length. */
struct SoakFault {
    sim::FaultKind kind;
    const char *label;
    // A lasting fault's length in `unit`: lo + span * u, or with `log` lo * span^u, u uniform in [0, 1).
    double lo = 0.0, span = 0.0;
    sim::Nanos unit = 0;
    bool log = false;
    // A flip: its read slot from then on, below `slots`.
    unsigned slots = 0;
    // How long after it strikes a measurement may still show it (besides its length).
    sim::Nanos window = 0;
    bool held_short = false;  // the line held low long enough that measurements fail at their reset
};
/* Drawn with equal chances, in this order (the seed's runs depend on it); the
 * command line names the rows by soak_fault_name. */
constexpr std::array<SoakFault, 6> kSoakFaults = {{
    {sim::FaultKind::Unplug, "unplugged for 2-30 s", 2, 28, sim::kSec},
    // the part answers that slot within its next two measurements
    {sim::FaultKind::Flip, "a read bit flipped", 0, 0, 0, false, 7000, 12 * sim::kSec},
    {sim::FaultKind::PowerOnReset, "power-on reset"},
    {sim::FaultKind::Stuck, "conversion stuck for 3-20 s", 3, 17, sim::kSec},
    {sim::FaultKind::Short, "line shorted 5 us-5 ms", 5, 1000, sim::kUs, true},
    {sim::FaultKind::Short, "line shorted 0.3-3 s", 0.3, 2.7, sim::kSec, false, 0, 0, true},
}};

/* unplug, flip, power-on, stuck, glitch, short: the row's name on the command line. */
const char *soak_fault_name(std::size_t row);

struct MemoryMark {
    sim::Nanos at;
    Memory memory;
};

struct SoakResult {
    Platform platform = Platform::Host;
    sim::Nanos virtual_time = 0;
    double wall_seconds = 0.0;

    std::uint64_t measurements = 0;        // begun and judged
    std::uint64_t measurements_shown = 0;  // of those, the measurements that showed a line
    std::uint64_t passes = 0;              // five measurements
    std::uint64_t shown = 0;               // reading lines
    std::uint64_t correct = 0;             // of the measurement's own conversion, within the drift
    std::uint64_t silent_in_fault = 0;     // left out while a fault touched the sensor
    std::uint64_t silent_in_short = 0;     // of those, while the line was held low (each fails at its reset)
    std::uint64_t power_on_in_fault = 0;   // 85.00 C shown after the part lost its power
    std::uint64_t unaccounted = 0;         // left out with no fault, or a line that is wrong
    std::uint64_t wrong = 0;               // of those, reading lines of bytes the part never sent
    std::uint64_t stale = 0;               // and lines from another conversion than the measurement's own
    std::array<std::uint64_t, kSoakFaults.size()> faults{};  // per kSoakFaults row

    // The pass of all five sensors, measured at row 1 over passes no fault
    // touched; it varies with the characters its five lines print (1.04 ms
    // each), so it is also given less them: the bus and the firmware alone.
    std::uint64_t clean_passes = 0;
    sim::Nanos period_min = 0, period_max = 0;
    double period_mean_ns = 0.0;
    sim::Nanos bus_min = 0, bus_max = 0;  // the pass less its printed characters
    double bus_mean_ns = 0.0;
    double first_hour_mean_ns = 0.0, last_hour_mean_ns = 0.0;  // of the pass less its characters; the
                                                               // first and last tenth when shorter
    std::uint64_t timing_violations = 0;                       // bus timing windows broken outside a short

    std::vector<MemoryMark> memory;
    bool memory_grew = false;  // the marks rose in the second half of the run

    std::vector<std::string> problems;  // the first few, with times
    bool ok() const { return unaccounted == 0 && timing_violations == 0 && !memory_grew && problems.empty(); }
};

SoakResult run_soak(const SoakConfig &config);
}  // namespace kestrel::reliability

#endif
