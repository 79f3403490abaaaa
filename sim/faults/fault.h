/*
 * What can go wrong on the bus, in one vocabulary for the command line,
 * scenario files, fault campaigns and soaks: each kind with its name and what
 * applying it does to the line or to a sensor. A lasting fault has the kind
 * that mends it.
 *
 * Adding a kind: its row here (the enum, kFaultKinds, is_line_fault,
 * mend_of) and in fault.cpp (its name and what apply() does).
 */
#ifndef KESTREL_SIM_FAULTS_FAULT_H
#define KESTREL_SIM_FAULTS_FAULT_H

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "time/scheduler.h"

namespace kestrel::sim {

class Part;
class OneWireLine;

enum class FaultKind : std::uint8_t {
    Unplug,        // a sensor loses its contact, and with it its power
    Replug,        // it comes back: a power-on (scratchpad 85 C, settings from its EEPROM)
    Short,         // the line held to ground
    Unshort,       // the short ends
    Stuck,         // the sensor's conversions never end from then on
    Unstuck,       // its next conversion ends normally again
    Flip,          // the n-th read slot the sensor answers from then on is inverted
    PowerOnReset,  // the sensor resets itself (a brown-out)
    Deaf,          // the sensor does not hear its next CONVERT T (the command corrupted on the line)
};
constexpr std::array<FaultKind, 9> kFaultKinds = {
    FaultKind::Unplug,  FaultKind::Replug, FaultKind::Short,        FaultKind::Unshort, FaultKind::Stuck,
    FaultKind::Unstuck, FaultKind::Flip,   FaultKind::PowerOnReset, FaultKind::Deaf};

/* "unplug", "replug", "short", "unshort", "stuck", "unstuck", "flip", "por", "deaf". */
const char *to_string(FaultKind kind);
std::optional<FaultKind> parse_fault_kind(std::string_view text);
/* The list of names, for messages: "unplug, replug, ..., por". */
const char *fault_kind_names();

/* Short and unshort concern the line, the others one sensor. */
constexpr bool is_line_fault(FaultKind k) {
    return k == FaultKind::Short || k == FaultKind::Unshort;
}

/* The kind that ends a lasting fault (unplug: replug, short: unshort, stuck:
 * unstuck); nothing for the others. */
constexpr std::optional<FaultKind> mend_of(FaultKind k) {
    switch (k) {
        case FaultKind::Unplug:
            return FaultKind::Replug;
        case FaultKind::Short:
            return FaultKind::Unshort;
        case FaultKind::Stuck:
            return FaultKind::Unstuck;
        default:
            return std::nullopt;
    }
}

/* The fault, now: on the line, or on `sensor` (std::invalid_argument if a
 * sensor fault has none). `slot` is the flip's read slot from now on, 0 the next. */
void apply(FaultKind kind, OneWireLine &line, Part *sensor, unsigned slot = 0);

/* Faults at later virtual times. Those that have not happened are cancelled
 * with the plan, so that none strikes a sensor or a line that is gone: a plan
 * lives no longer than what it names. */
class FaultPlan {
  public:
    FaultPlan(Scheduler &clock, OneWireLine &line) : clock_(clock), line_(line) {}
    ~FaultPlan();
    FaultPlan(const FaultPlan &) = delete;
    FaultPlan &operator=(const FaultPlan &) = delete;

    /* std::invalid_argument if t is in the past or a sensor fault has no sensor. */
    void at(Nanos t, FaultKind kind, Part *sensor = nullptr, unsigned slot = 0);
    /* The fault at t and, for a lasting one, its mend at t + length. */
    void lasting(Nanos t, Nanos length, FaultKind kind, Part *sensor = nullptr);

  private:
    Scheduler &clock_;
    OneWireLine &line_;
    std::vector<Scheduler::EventId> events_;
};

}  // namespace kestrel::sim

#endif
