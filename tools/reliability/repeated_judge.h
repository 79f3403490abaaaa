/*
 * The campaign's judge of the repeated mode, apart from the rig: each reading
 * line against the part of the row it names and the measurement it ended, and
 * every measurement begun against the lines shown.
 */
#ifndef KESTREL_RELIABILITY_REPEATED_JUDGE_H
#define KESTREL_RELIABILITY_REPEATED_JUDGE_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "campaign.h"
#include "oracles/console_grammar.h"

namespace kestrel::reliability {

struct RepeatedRows {
    unsigned per_pass = 1;    // rows measured in a pass: the selected one, or all
    std::vector<int> shown;   // per row of the list, what its part's reading shows (hundredths)
    bool lost_power = false;  // the fault took a part's power: 85.00 C is then its reading
    /* The part of `row` (from 1) sent in [from, to) a reading of the conversion it started then. */
    std::function<bool(std::size_t row, sim::Nanos from, sim::Nanos to)> fresh;
};

/* `messages` as the console showed them from the key on; `began` the measurements counted from
 * the bus, by their start; lines ending after `until` (the mend) are left alone; `now` ends the
 * last measurement. */
Outcome judge_repeated_lines(const std::vector<oracle::Message> &messages,
                             const std::vector<sim::Nanos> &began, sim::Nanos until, sim::Nanos now,
                             const RepeatedRows &rows, std::string &detail);

}  // namespace kestrel::reliability

#endif
