// The campaign shared out over threads: a part per command and fault, taken
// by the next free worker and merged again in the campaign's own order, so
// the figures are those of one thread.
#ifndef KESTREL_RELIABILITY_POOL_H
#define KESTREL_RELIABILITY_POOL_H

#include <vector>

#include "campaign.h"
#include "progress/progress.h"
#include "shard.h"

namespace kestrel::reliability {

/* Runs cfg's commands x faults over `threads` workers (cfg.progress is
 * called under a lock). `meter` (if any) is told the cases done as they end.
 * Throws the first part's error, once every worker is done. */
CampaignResult run_campaign_pool(const CampaignConfig &cfg, unsigned threads,
                                 tools::ProgressMeter *meter = nullptr);
/* The same for some of its parts (a shard's): each part's own result, in the order given. */
std::vector<CampaignResult> run_campaign_parts(const CampaignConfig &cfg,
                                               const std::vector<CampaignPart> &parts, unsigned threads,
                                               tools::ProgressMeter *meter = nullptr);

}  // namespace kestrel::reliability

#endif
