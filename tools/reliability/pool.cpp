/*
 * Splits a campaign into one-cell configurations and runs them on a set of threads that draw from
 * a shared index. Results and error texts go into slots numbered like the parts, so the order in
 * which threads finish does not show in what is returned. One mutex guards the index, another the
 * progress counts and callbacks. Errors are held back until every thread has been joined.
 */
#include "pool.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestrel::reliability {

std::vector<CampaignResult> run_campaign_parts(const CampaignConfig &cfg,
                                               const std::vector<CampaignPart> &which, unsigned threads,
                                               tools::ProgressMeter *meter) {
    std::mutex print;
    std::vector<CampaignConfig> parts;
    std::size_t cases = 0, finished = 0;
    // Each part is a command and a fault at every point.
    const std::size_t total = which.size() * cfg.points;
    for (const CampaignPart &p : which) {
        CampaignConfig part = cfg;
        part.commands = {p.command};
        part.faults = {p.fault};
        // The callback runs on worker threads and refers to this function's locals; they outlive
        // it because the pool is joined before the function returns.
        part.progress = [&, meter](const CaseResult &r) {
            std::lock_guard lock(print);
            if (cfg.progress) cfg.progress(r);
            ++cases;
            if (!meter) return;
            meter->update(double(cases) / double(total), [&] {
                return "campaign: " + std::to_string(cases) + " of " + std::to_string(total) + " cases, " +
                       std::to_string(finished) + " of " + std::to_string(parts.size()) +
                       " commands x faults done";
            });
        };
        parts.push_back(part);
    }
    std::vector<CampaignResult> results(parts.size());
    std::vector<std::string> errors(parts.size());
    std::size_t next = 0;
    std::mutex take;
    // The lock covers only the taking of an index, so parts run side by side. Each index is given
    // out once, so no two workers write the same slot.
    auto worker = [&] {
        for (;;) {
            std::size_t i;
            {
                std::lock_guard lock(take);
                if (next == parts.size()) return;
                i = next++;
            }
            // An exception leaving a thread's function would end the process, so its text is kept
            // for the caller's thread to throw.
            try {
                results[i] = run_campaign(parts[i]);
            } catch (const std::exception &e) {
                errors[i] = e.what();
            }
            std::lock_guard lock(print);
            ++finished;
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; t++) pool.emplace_back(worker);
    for (auto &t : pool) t.join();
    if (meter) meter->finish();
    for (const auto &e : errors) {
        if (!e.empty()) throw std::runtime_error(e);
    }
    return results;
}

CampaignResult run_campaign_pool(const CampaignConfig &cfg, unsigned threads, tools::ProgressMeter *meter) {
    const auto start = std::chrono::steady_clock::now();
    CampaignResult all;
    for (const auto &r : run_campaign_parts(cfg, campaign_parts(cfg), threads, meter)) merge(all, r);
    all.platform = cfg.platform;
    // The elapsed time of the whole pool, not a sum over parts that ran at the same time.
    all.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return all;
}

}  // namespace kestrel::reliability
