/*
 * Fault campaigns: for each console command and each kind of fault, the fault
 * is injected at many points of the command's own bus traffic, and what the
 * console then shows is judged against what the sensors really measure.
 *
 * A point is an edge of the traffic: the k-th falling edge the master makes
 * after the key, as a run without a fault showed them, plus an offset into the
 * reset or slot. The fault is switched on from a line observer at that edge
 * (a flipped bit at once, before the part answers that very slot), so every
 * run hits the same place of the protocol. Each point starts from parts out of
 * the box (and, for readings, a reading before, so their scratchpads hold a
 * real value), and after it the fault is mended and the console must answer the
 * next key.
 */
#ifndef KESTREL_RELIABILITY_CAMPAIGN_H
#define KESTREL_RELIABILITY_CAMPAIGN_H

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench.h"
#include "faults/fault.h"

namespace kestrel::reliability {

enum class ConsoleCommand : std::uint8_t {
    Measure,     // "1"
    Search,      // "4"
    Copy,        // "7" (after "9": settings that differ from the EEPROM), parts giving the copy no status
    CopyStatus,  // "7" likewise, on parts that hold read slots low while they copy
    Res12,       // "8"
    Res9,        // "9"
    RepeatOne,   // "2", single-sensor mode
    RepeatAll,   // "6", "2": all sensors
};
constexpr std::array<ConsoleCommand, 8> kConsoleCommands = {
    ConsoleCommand::Measure, ConsoleCommand::Search, ConsoleCommand::Copy,      ConsoleCommand::CopyStatus,
    ConsoleCommand::Res12,   ConsoleCommand::Res9,   ConsoleCommand::RepeatOne, ConsoleCommand::RepeatAll};
const char *to_string(ConsoleCommand c);
const char *key_label(
    ConsoleCommand c);  // its name on the command line: "1", "4", "7", "7 (status)", ..., "6 2"
const char *keys_typed(ConsoleCommand c);  // "1", "4", "7", "7", ..., "2", "6 2"

/* A fault as the campaign injects it: a kind of sim/faults, struck at the
 * addressed part (or the line) and mended after the command, or for a glitch
 * mended after 5 us, 50 us, 600 us or 5 ms; `polls`: at status polls only. */
struct CampaignFault {
    sim::FaultKind kind;
    bool glitch = false;
    const char *label = "";  // its row in the table
    bool polls = false;
    bool operator==(const CampaignFault &o) const {
        return kind == o.kind && glitch == o.glitch && polls == o.polls;
    }
};
constexpr std::array<CampaignFault, 9> kFaults = {{
    {sim::FaultKind::Unplug, false, "unplug"},  // plugged back after the command
    {sim::FaultKind::Replug, false, "replug"},  // the part, absent before the key, is plugged in
    {sim::FaultKind::Short, false, "short to ground, held"},  // until the command has answered
    {sim::FaultKind::Short, true, "short to ground, 5 us-5 ms"},
    {sim::FaultKind::Stuck, false, "stuck conversion"},  // from then on
    {sim::FaultKind::Flip, false, "bit flip in a read slot"},
    {sim::FaultKind::PowerOnReset, false, "power-on reset"},  // a brown-out
    // struck before the measurement's CONVERT T has been heard; commands that convert nothing skip it
    {sim::FaultKind::Deaf, false, "CONVERT T not heard"},
    {sim::FaultKind::Flip, false, "a busy poll misread", true},  // a 0 read as 1: the end seen too early
}};
inline const char *to_string(const CampaignFault &f) {
    return f.label;
}

enum class Outcome : std::uint8_t {
    Correct,     // the result the sensors give (readings exact, the search all five, settings applied)
    Chyba,       // "Chyba", or in the repeated mode a reading left out
    Fewer,       // a search that lists fewer parts, all real, in order
    NotApplied,  // "Hotovo" but the part did not take the setting (nothing is read back)
    Wrong,       // a reading that the part did not measure, or a code that no part has
    Duplicate,   // a search that lists one part twice
    PowerOn85,   // the part's power-on value 85.00 C shown as a reading
    Phantom,     // a code no part has left in the list (seen by the next "5")
    Hang,        // no answer within the command's bound
    NoAnswer,    // the next key not answered after the fault was mended
    CoreFault,   // the firmware stopped (emulator fault, board fault)
    Memory,      // stack or heap beyond its reservation
    Stale,       // a reading from another conversion than the one its measurement started
};
constexpr std::size_t kOutcomes = 13;
const char *to_string(Outcome o);
/* Outcomes a careful user could accept: the truth, or a clear failure. */
bool acceptable(Outcome o);

struct CaseResult {
    ConsoleCommand command;
    CampaignFault fault;
    unsigned point;         // index among the points of this command and fault
    std::size_t edge;       // the master's falling edge it was injected at
    sim::Nanos offset;      // after that edge
    std::string edge_kind;  // reset, read, write-0, write-1
    Outcome outcome;
    std::string detail;  // what was seen, for anything but Correct
};

struct CampaignConfig {
    Platform platform = Platform::Host;
    std::vector<ConsoleCommand> commands{kConsoleCommands.begin(), kConsoleCommands.end()};
    std::vector<CampaignFault> faults{kFaults.begin(), kFaults.end()};
    unsigned points = 8;             // injection points per command and fault
    double conversion_scale = 0.25;  // of the 750 ms maximum: a realistic part is quicker
    std::function<void(const CaseResult &)> progress;
};

struct CellCounts {
    std::array<unsigned, kOutcomes> n{};
    unsigned total() const;
};

struct CampaignResult {
    Platform platform = Platform::Host;
    unsigned points = 0;
    std::vector<CaseResult> cases;
    Memory worst;  // the highest stack and heap marks seen
    sim::Nanos virtual_time = 0;
    double wall_seconds = 0.0;
    CellCounts count(ConsoleCommand c, const CampaignFault &f) const;
    std::size_t unacceptable() const;
};

CampaignResult run_campaign(const CampaignConfig &config);
/* Merges results of the same platform (commands run apart, in parallel). */
void merge(CampaignResult &into, const CampaignResult &from);

}  // namespace kestrel::reliability

#endif
