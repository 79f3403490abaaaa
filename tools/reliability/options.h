// kestrel-reliability's command line: the options of its two runs, each
// number checked against its range before anything runs.
#ifndef KESTREL_RELIABILITY_OPTIONS_H
#define KESTREL_RELIABILITY_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "campaign.h"
#include "progress/progress.h"
#include "shard.h"

namespace kestrel::reliability {

struct Options {
    enum class Mode { Campaign, Soak, Merge };
    Mode mode = Mode::Campaign;
    std::string command_line;  // as typed
    std::string
        heading;  // the run's options as the figures' heading shows them (campaign_heading, soak_heading)
    Platform platform = Platform::Host;
    std::string doc;  // document whose section is replaced ("" none)
    std::string csv;  // the figures as CSV too ("" none)
    // Progress on stderr: redrawn on a terminal, else a line every `heartbeat_s` of wall time; -q none.
    tools::ProgressMode progress = tools::ProgressMode::Off;
    double heartbeat_s = 60;
    std::string results;   // the results as a file for `merge` ("" none)
    bool sharded = false;  // --shard given: only shard's part of the run
    Shard shard;

    // campaign
    unsigned points = 16, jobs = 1;
    double scale = 0.25;
    bool verbose = false;
    std::vector<ConsoleCommand> commands;  // empty: all

    // soak
    double hours = 0, minutes = 0, gap = 0;  // hours 0: minutes
    std::uint64_t seed = 0;
    bool faults = true;
    std::vector<std::string> fault_kinds;  // soak_fault_name()s; empty: all

    // merge
    std::vector<std::string> merge_files;
};

/* The options that decide a run's figures as a command line, in one order and
 * form whatever was typed (no --shard, --jobs, --verbose or files): the
 * heading of its section, the same for a run and for the merge of its shards. */
std::string campaign_heading(const Options &o);
std::string soak_heading(const Options &o);

/* Reads the command line into *out. Returns the exit status to end with at
 * once (--help, --version: 0; bad usage: 2, with the reason on stderr), or
 * nothing when the run is to be made. */
std::optional<int> parse_options(int argc, char **argv, Options &out);

}  // namespace kestrel::reliability

#endif
