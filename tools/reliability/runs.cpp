#include "runs.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "pool.h"
#include "report.h"
#include "soak.h"

namespace kestrel::reliability {

int campaign_run(const Options &o) {
    CampaignConfig cfg;
    cfg.platform = o.platform;
    cfg.points = o.points;
    cfg.conversion_scale = o.scale;
    if (!o.commands.empty()) cfg.commands = o.commands;
    if (o.verbose) {
        cfg.progress = [](const CaseResult &c) {
            std::printf("key %s, %s, point %u (edge %zu, %s): %s %s\n", key_label(c.command),
                        to_string(c.fault), c.point, c.edge, c.edge_kind.c_str(), to_string(c.outcome),
                        c.detail.c_str());
            std::fflush(stdout);
        };
    }
    // The emulator runs one image per thread; the host build has one set of firmware statics.
    const unsigned threads = o.platform == Platform::Emu ? o.jobs : 1u;
    const CampaignResult all = run_campaign_pool(cfg, threads, o.progress_shown);
    publish(campaign_section(all, cfg, o.command_line), o.doc,
            std::string("campaign-") + to_string(o.platform), o.csv, [&] { return campaign_csv(all); });
    return all.unacceptable() == 0 ? 0 : 1;
}

int soak_run(const Options &o) {
    SoakConfig cfg;
    cfg.platform = o.platform;
    cfg.duration = o.hours > 0 ? kestrel::sim::Nanos(o.hours * 3600.0 * 1e9)
                               : kestrel::sim::Nanos(o.minutes * 60.0 * 1e9);
    cfg.seed = o.seed;
    cfg.faults = o.faults;
    cfg.mean_fault_gap = kestrel::sim::Nanos(o.gap * 1e9);
    std::string section_name = std::string("soak-") + to_string(o.platform);
    for (const std::string &k : o.fault_kinds) {
        for (std::size_t i = 0; i < kSoakFaults.size(); i++) {
            if (k == soak_fault_name(i)) cfg.rows.push_back(i);
        }
        section_name += "-" + k;
    }
    cfg.checkpoint = std::max<kestrel::sim::Nanos>(cfg.duration / 12, 10 * sim::kSec);
    // Each progress line is a checkpoint: the share done follows from their spacing.
    unsigned marks = 0;
    const auto began = std::chrono::steady_clock::now();
    const bool shown = o.progress_shown;
    cfg.progress = [&](const std::string &line) {
        if (!shown) return;
        ++marks;
        const double done = std::min(1.0, double(marks) * double(cfg.checkpoint) / double(cfg.duration));
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        std::fprintf(stderr, "soak %.0f %%: %s; %s\n", done * 100.0, line.c_str(),
                     time_left(done, t).c_str());
    };
    const SoakResult r = run_soak(cfg);
    publish(soak_section(r, o.command_line), o.doc, section_name, o.csv, [&] { return soak_csv(r); });
    return r.ok() ? 0 : 1;
}

}  // namespace kestrel::reliability
