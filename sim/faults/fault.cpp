/*
 * Maps fault kinds to names and back, and applies them at once through apply() or later through a
 * FaultPlan. A single table feeds both lookups and the printed list, so they agree. A plan checks
 * a fault when it is scheduled, then leaves the clock an event that calls apply().
 */
#include "faults/fault.h"

#include <stdexcept>
#include <string>

#include "onewire/bus.h"
#include "onewire/part.h"

namespace kestrel::sim {

namespace {

struct Name {
    FaultKind kind;
    const char *name;
};
constexpr Name kNames[] = {
    {FaultKind::Unplug, "unplug"},   {FaultKind::Replug, "replug"},    {FaultKind::Short, "short"},
    {FaultKind::Unshort, "unshort"}, {FaultKind::Stuck, "stuck"},      {FaultKind::Unstuck, "unstuck"},
    {FaultKind::Flip, "flip"},       {FaultKind::PowerOnReset, "por"}, {FaultKind::Deaf, "deaf"},
};
// Compares counts only: each kind still needs its own row.
static_assert(std::size(kNames) == kFaultKinds.size(), "a name for every kind");

}  // namespace

const char *to_string(FaultKind kind) {
    for (const Name &n : kNames) {
        if (n.kind == kind) return n.name;
    }
    return "?";
}

std::optional<FaultKind> parse_fault_kind(std::string_view text) {
    for (const Name &n : kNames) {
        // Compares contents exactly, so "Flip" or an empty text gives nullopt.
        if (text == n.name) return n.kind;
    }
    return std::nullopt;
}

const char *fault_kind_names() {
    // Static, so the pointer returned stays valid after the call; built once, on the first.
    static const std::string names = [] {
        std::string s;
        for (const Name &n : kNames) s += (s.empty() ? "" : ", ") + std::string(n.name);
        return s;
    }();
    return names.c_str();
}

void apply(FaultKind kind, OneWireLine &line, Part *sensor, unsigned slot) {
    // Must precede the switch, whose sensor cases dereference the pointer unchecked.
    if (!is_line_fault(kind) && sensor == nullptr)
        throw std::invalid_argument(std::string(to_string(kind)) + " needs a sensor");
    switch (kind) {
        case FaultKind::Unplug:
            sensor->unplug();
            break;
        case FaultKind::Replug:
            sensor->replug();
            break;
        case FaultKind::Short:
            line.set_short(true);
            break;
        case FaultKind::Unshort:
            line.set_short(false);
            break;
        case FaultKind::Stuck:
            sensor->set_stuck_conversion(true);
            break;
        case FaultKind::Unstuck:
            sensor->set_stuck_conversion(false);
            break;
        case FaultKind::Flip:
            sensor->flip_read_bit(slot);
            break;
        case FaultKind::PowerOnReset:
            sensor->power_on_reset();
            break;
        case FaultKind::Deaf:
            sensor->miss_next_convert();
            break;
    }
}

FaultPlan::~FaultPlan() {
    // The events capture this plan; events_ also keeps the ids of those that have run.
    for (auto id : events_) clock_.cancel(id);
}

void FaultPlan::at(Nanos t, FaultKind kind, Part *sensor, unsigned slot) {
    if (t < clock_.now())
        throw std::invalid_argument(std::string(to_string(kind)) + " scheduled in the past");
    // Checked here too, so the error reaches the scheduling caller instead of arising when the
    // event runs.
    if (!is_line_fault(kind) && sensor == nullptr)
        throw std::invalid_argument(std::string(to_string(kind)) + " needs a sensor");
    events_.push_back(clock_.at(t, [this, kind, sensor, slot] { apply(kind, line_, sensor, slot); }));
}

void FaultPlan::lasting(Nanos t, Nanos length, FaultKind kind, Part *sensor) {
    at(t, kind, sensor);
    // Short at 100 with length 50 schedules Unshort at 150; for Flip, length is ignored.
    if (const auto mend = mend_of(kind)) at(t + length, *mend, sensor);
}

}  // namespace kestrel::sim
