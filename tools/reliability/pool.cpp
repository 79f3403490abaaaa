#include "pool.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "report.h"

namespace kestrel::reliability {

std::vector<CampaignResult> run_campaign_parts(const CampaignConfig &cfg,
                                               const std::vector<CampaignPart> &which, unsigned threads,
                                               bool progress_shown) {
    std::mutex print;
    std::vector<CampaignConfig> parts;
    for (const CampaignPart &p : which) {
        CampaignConfig part = cfg;
        part.commands = {p.command};
        part.faults = {p.fault};
        if (cfg.progress) {
            part.progress = [&print, &cfg](const CaseResult &r) {
                std::lock_guard lock(print);
                cfg.progress(r);
            };
        }
        parts.push_back(part);
    }
    std::size_t finished = 0;
    const auto began = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    };
    std::vector<CampaignResult> results(parts.size());
    std::vector<std::string> errors(parts.size());
    std::size_t next = 0;
    std::mutex take;
    auto worker = [&] {
        for (;;) {
            std::size_t i;
            {
                std::lock_guard lock(take);
                if (next == parts.size()) return;
                i = next++;
            }
            try {
                results[i] = run_campaign(parts[i]);
            } catch (const std::exception &e) {
                errors[i] = e.what();
            }
            std::lock_guard lock(print);
            ++finished;
            if (progress_shown)
                std::fprintf(stderr, "\rcampaign: %zu of %zu commands x faults, %s   ", finished,
                             parts.size(),
                             time_left(double(finished) / double(parts.size()), elapsed()).c_str());
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; t++) pool.emplace_back(worker);
    for (auto &t : pool) t.join();
    if (progress_shown) std::fputc('\n', stderr);
    for (const auto &e : errors) {
        if (!e.empty()) throw std::runtime_error(e);
    }
    return results;
}

CampaignResult run_campaign_pool(const CampaignConfig &cfg, unsigned threads, bool progress_shown) {
    const auto start = std::chrono::steady_clock::now();
    CampaignResult all;
    for (const auto &r : run_campaign_parts(cfg, campaign_parts(cfg), threads, progress_shown)) merge(all, r);
    all.platform = cfg.platform;
    all.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return all;
}

}  // namespace kestrel::reliability
