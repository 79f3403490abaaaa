/*
 * `kestrel-reliability merge FILES...`: the shards of one campaign joined
 * into the figures of one run over all its cases (the same section, table,
 * CSV and verdict, byte for byte), or independent soaks joined into one
 * accounting. Shards of different builds, images or options, a shard given
 * twice and a shard missing are refused, each by its name.
 */
#ifndef KESTREL_RELIABILITY_MERGE_H
#define KESTREL_RELIABILITY_MERGE_H

#include <string>
#include <vector>

#include "results.h"

namespace kestrel::reliability {

struct MergedCampaign {
    RunIdentity id;
    CampaignConfig cfg;  // what the section reads of the options (platform, points, scale)
    CampaignResult all;  // the parts in the campaign's order
    double longest_shard_seconds = 0;
};
/* std::runtime_error naming the file or shard that stops the merge. */
MergedCampaign merge_campaign(const std::vector<ResultsFile> &files);

struct MergedSoak {
    RunIdentity id;
    SoakResult all;
    std::vector<std::uint64_t> seeds;  // in shard order
};
MergedSoak merge_soak(const std::vector<ResultsFile> &files);

/* Independent soaks as one accounting: counts added, the pass's extremes
 * over all, its means weighted by each soak's clean passes, memory at its
 * highest, problems (each with its soak's seed) up to the first 20. */
SoakResult merge_soak_results(const std::vector<SoakResult> &soaks, const std::vector<std::uint64_t> &seeds);

/* The merge subcommand: the figures on stdout, into doc's section and the CSV
 * file. Returns 0 when every case was acceptable (every soak measurement
 * accounted for), 1 otherwise; throws std::runtime_error when it cannot merge. */
int merge_run(const std::vector<std::string> &paths, const std::string &doc, const std::string &csv);

}  // namespace kestrel::reliability

#endif
