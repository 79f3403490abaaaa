/*
 * A run's results as a file (JSON): a shard of a campaign with every case of
 * its parts, or one soak with its whole accounting, together with what the
 * run was (the build, the image, its options), so that `kestrel-reliability
 * merge` can join the shards of one run and refuse anything else.
 */
#ifndef KESTREL_RELIABILITY_RESULTS_H
#define KESTREL_RELIABILITY_RESULTS_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "campaign.h"
#include "shard.h"
#include "soak.h"

namespace kestrel::reliability {

/* What makes two runs' figures comparable: shards merge only when all of it is equal. */
struct RunIdentity {
    std::string build;    // the program's version (git describe, "-dirty" for a changed tree)
    std::string image;    // on the emulator: the image's size and hash; "" on the host build
    std::string heading;  // the whole run's options as a command line (no --shard, --jobs, files)
    std::string section;  // the document section its figures go to
    bool operator==(const RunIdentity &) const = default;
};
/* The identity of the image the emulator runs ("" when the platform is the host build). */
std::string image_identity(Platform platform);

struct CampaignShardResults {
    RunIdentity id;
    Shard shard;
    std::size_t parts_total = 0;  // of the whole campaign
    unsigned points = 0;
    double scale = 0;
    Platform platform = Platform::Host;
    std::vector<std::pair<std::size_t, CampaignResult>> parts;  // index among all parts, its result
};

struct SoakShardResults {
    RunIdentity id;
    Shard shard;
    std::uint64_t seed = 0;  // this soak's
    SoakResult result;
};

std::string to_json(const CampaignShardResults &r);
std::string to_json(const SoakShardResults &r);

/* One results file as read back: exactly one of the two. */
struct ResultsFile {
    std::string path;
    std::optional<CampaignShardResults> campaign;
    std::optional<SoakShardResults> soak;
};
/* Reads and checks a results file; std::runtime_error naming the file and what is wrong. */
ResultsFile read_results(const std::string &path);
/* The same from text (path only names it in errors). */
ResultsFile parse_results(const std::string &text, const std::string &path);

}  // namespace kestrel::reliability

#endif
