/*
 * A campaign in shards: its parts (a command and a fault each, in the
 * campaign's order) shared out over N shards, each an ordinary process that
 * any batch system can run. The split is fixed by the case list and N alone,
 * and balanced by each part's expected cost, so that the shards of one
 * campaign on N machines end at about the same time.
 */
#ifndef KESTREL_RELIABILITY_SHARD_H
#define KESTREL_RELIABILITY_SHARD_H

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "campaign.h"

namespace kestrel::reliability {

/* The K-th of N shards, 1 <= K <= N. 1/1 is the whole run. */
struct Shard {
    unsigned k = 1, n = 1;
    std::string text() const { return std::to_string(k) + "/" + std::to_string(n); }
};
/* "K/N" into *out, else the reason ("--shard: ..."). */
std::optional<std::string> parse_shard(const std::string &text, Shard &out);

/* A part of the campaign: its place among the parts and what it runs. */
struct CampaignPart {
    std::size_t index;
    ConsoleCommand command;
    CampaignFault fault;
};
/* Every command x every fault of cfg, in the campaign's (and its tables') order. */
std::vector<CampaignPart> campaign_parts(const CampaignConfig &cfg);

/* A part's expected cost in virtual seconds: its baseline runs and `points`
 * cases of its command (measured on the host build; the emulator's cost goes
 * with the virtual time as well). */
double expected_cost(ConsoleCommand command, unsigned points);

/* The parts of shard s, in the campaign's order: the most costly part first
 * to the shard with the least so far (ties: the lower part, the lower shard). */
std::vector<CampaignPart> shard_parts(const std::vector<CampaignPart> &parts, unsigned points, Shard s);

}  // namespace kestrel::reliability

#endif
