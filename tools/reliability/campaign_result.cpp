// The campaign's names (commands, outcomes) and the counting and merging of its results.
#include <algorithm>

#include "campaign.h"

namespace kestrel::reliability {

// There is no default label, so a compiler that warns about switches can point out an enumerator
// without a name; "?" is left for a value outside the enum.
const char *to_string(ConsoleCommand c) {
    switch (c) {
        case ConsoleCommand::Measure:
            return "measure";
        case ConsoleCommand::Search:
            return "search";
        case ConsoleCommand::Copy:
            return "copy to EEPROM";
        case ConsoleCommand::CopyStatus:
            return "copy to EEPROM, part with copy status";
        case ConsoleCommand::Res12:
            return "12-bit resolution";
        case ConsoleCommand::Res9:
            return "9-bit resolution";
        case ConsoleCommand::RepeatOne:
            return "repeated, one sensor";
        case ConsoleCommand::RepeatAll:
            return "repeated, all sensors";
    }
    return "?";
}

// Copy and CopyStatus type the same key, so the label has to tell them apart.
const char *key_label(ConsoleCommand c) {
    switch (c) {
        case ConsoleCommand::Measure:
            return "1";
        case ConsoleCommand::Search:
            return "4";
        case ConsoleCommand::Copy:
            return "7";
        case ConsoleCommand::CopyStatus:
            return "7 (status)";
        case ConsoleCommand::Res12:
            return "8";
        case ConsoleCommand::Res9:
            return "9";
        case ConsoleCommand::RepeatOne:
            return "2";
        case ConsoleCommand::RepeatAll:
            return "6 2";
    }
    return "?";
}

// CopyStatus alone has a label that is not what is typed; the rest share key_label(), so changing
// a label there changes the keys too.
const char *keys_typed(ConsoleCommand c) {
    return c == ConsoleCommand::CopyStatus ? "7" : key_label(c);
}

const char *to_string(Outcome o) {
    switch (o) {
        case Outcome::Correct:
            return "correct";
        case Outcome::Chyba:
            return "Chyba";
        case Outcome::Fewer:
            return "fewer found";
        case Outcome::NotApplied:
            return "Hotovo, not applied";
        case Outcome::Wrong:
            return "wrong";
        case Outcome::Duplicate:
            return "a part listed twice";
        case Outcome::PowerOn85:
            return "85.00 C after a power loss";
        case Outcome::Phantom:
            return "code of no part listed";
        case Outcome::Hang:
            return "hang";
        case Outcome::NoAnswer:
            return "next key unanswered";
        case Outcome::CoreFault:
            return "core fault";
        case Outcome::Stale:
            return "stale";
        case Outcome::Memory:
            return "stack or heap over";
    }
    return "?";
}

// PowerOn85 passes because judge() gives it only after a fault that cut the part's power. Stale
// does not, although the value shown is the right one.
bool acceptable(Outcome o) {
    return o == Outcome::Correct || o == Outcome::Chyba || o == Outcome::Fewer || o == Outcome::PowerOn85;
}

// Each case adds one to a single slot, so the sum is the number of cases in the cell.
unsigned CellCounts::total() const {
    unsigned t = 0;
    for (unsigned v : n) t += v;
    return t;
}

// Faults compare by kind, glitch and polls, not by label: the two Short rows stay apart through
// glitch, the two Flip rows through polls. The outcome's value is the index, so kOutcomes must
// exceed the last enumerator (Stale is 12, the size 13).
CellCounts CampaignResult::count(ConsoleCommand c, const CampaignFault &f) const {
    CellCounts cell;
    for (const auto &k : cases) {
        if (k.command == c && k.fault == f) cell.n[static_cast<std::size_t>(k.outcome)]++;
    }
    return cell;
}

std::size_t CampaignResult::unacceptable() const {
    return std::size_t(std::count_if(cases.begin(), cases.end(),
                                     [](const CaseResult &c) { return !acceptable(c.outcome); }));
}

// Cases are appended and times added, while points and memory marks take the maximum: two runs of
// 8 points merge to 8, as the number is per command and fault. The arguments must be two distinct
// objects, since a vector cannot insert a range of its own elements.
void merge(CampaignResult &into, const CampaignResult &from) {
    into.platform = from.platform;
    into.points = std::max(into.points, from.points);
    into.cases.insert(into.cases.end(), from.cases.begin(), from.cases.end());
    into.worst.stack_known |= from.worst.stack_known;
    into.worst.heap_known |= from.worst.heap_known;
    into.worst.stack_used = std::max(into.worst.stack_used, from.worst.stack_used);
    into.worst.stack_reserved = std::max(into.worst.stack_reserved, from.worst.stack_reserved);
    into.worst.heap_used = std::max(into.worst.heap_used, from.worst.heap_used);
    into.worst.heap_reserved = std::max(into.worst.heap_reserved, from.worst.heap_reserved);
    into.virtual_time += from.virtual_time;
    // For runs made in parallel this is the sum of their durations, not the time that passed.
    into.wall_seconds += from.wall_seconds;
}

}  // namespace kestrel::reliability
