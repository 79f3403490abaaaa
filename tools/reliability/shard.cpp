/*
 * Reads K/N, lists a campaign's parts and picks those of one shard. Every shard's process works
 * out the whole split for itself and keeps its own share, without talking to the others, so all of
 * them must be given the same commands, faults, points and N.
 */
#include "shard.h"

#include <algorithm>
#include <cstdlib>
#include <numeric>

namespace kestrel::reliability {

std::optional<std::string> parse_shard(const std::string &text, Shard &out) {
    const std::size_t slash = text.find('/');
    // Digits only, since strtoul alone would take signs and leading blanks; six digits at most
    // keep the value within unsigned. For "2/7/3" the second half is "7/3" and is refused.
    auto whole = [](const std::string &s, unsigned &v) {
        if (s.empty() || s.size() > 6 || s.find_first_not_of("0123456789") != std::string::npos) return false;
        v = unsigned(std::strtoul(s.c_str(), nullptr, 10));
        return true;
    };
    Shard s;
    if (slash == std::string::npos || !whole(text.substr(0, slash), s.k) ||
        !whole(text.substr(slash + 1), s.n) || s.n == 0 || s.k == 0 || s.k > s.n)
        return "--shard: '" + text + "' is not K/N with 1 <= K <= N (e.g. 2/7)";
    // Assigned only on success; after an error the caller's shard is unchanged.
    out = s;
    return std::nullopt;
}

std::vector<CampaignPart> campaign_parts(const CampaignConfig &cfg) {
    std::vector<CampaignPart> parts;
    for (ConsoleCommand c : cfg.commands) {
        // The index is the size before the push, so it counts from 0: with 5 faults, the second
        // command's first part has index 5.
        for (const CampaignFault &f : cfg.faults) parts.push_back(CampaignPart{parts.size(), c, f});
    }
    return parts;
}

double expected_cost(ConsoleCommand command, unsigned points) {
    // Virtual seconds of the runs without a fault, and of a case, per command
    // (host build, 4 and 24 points): the repeated mode of all sensors is the
    // longest by far, the settings the shortest.
    struct Cost {
        double base, per_case;
    };
    // Stands for a command the switch does not name.
    Cost c{1.0, 0.4};
    switch (command) {
        case ConsoleCommand::Measure:
            c = {1.14, 0.71};
            break;
        case ConsoleCommand::Search:
            c = {1.09, 0.37};
            break;
        case ConsoleCommand::Copy:
        case ConsoleCommand::CopyStatus:
            c = {1.09, 0.34};
            break;
        case ConsoleCommand::Res12:
        case ConsoleCommand::Res9:
            c = {0.80, 0.26};
            break;
        case ConsoleCommand::RepeatOne:
            c = {1.63, 2.13};
            break;
        case ConsoleCommand::RepeatAll:
            c = {5.57, 4.89};
            break;
    }
    // With 24 points RepeatAll costs 5.57 + 4.89 * 24 = 122.93 and Res9 7.04, so equal numbers of
    // parts would be far from equal work.
    return c.base + c.per_case * double(points);
}

// Costs 5, 4, 3, 2 over two shards go to shards 1, 2, 2, 1, which makes 7 each. s.n must be at
// least 1, or there is no load to choose from.
std::vector<CampaignPart> shard_parts(const std::vector<CampaignPart> &parts, unsigned points, Shard s) {
    std::vector<std::size_t> order(parts.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::vector<double> cost(parts.size());
    for (std::size_t i = 0; i < parts.size(); i++) cost[i] = expected_cost(parts[i].command, points);
    // Stable, so that parts of equal cost keep the campaign's order and every process arrives at
    // the same split.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return cost[a] > cost[b]; });
    std::vector<double> load(s.n, 0.0);
    std::vector<bool> mine(parts.size(), false);
    for (std::size_t i : order) {
        // min_element returns the first of equal loads, hence the lower shard.
        const auto least = std::size_t(std::min_element(load.begin(), load.end()) - load.begin());
        load[least] += cost[i];
        mine[i] = least + 1 == s.k;
    }
    std::vector<CampaignPart> out;
    // Walks the parts in their own order, not by cost, to restore the campaign's order.
    for (std::size_t i = 0; i < parts.size(); i++) {
        if (mine[i]) out.push_back(parts[i]);
    }
    return out;
}

}  // namespace kestrel::reliability
