/*
 * Carries out a campaign or a soak from the parsed options. Both build a config, run it under a
 * progress meter on stderr, write the results file if one was asked for, and then either stop with
 * a short line on stdout (a shard) or publish the figures and turn them into the exit status. The
 * results file comes before publish(), which can throw, so it is already written if the document
 * or the CSV fails.
 */
#include "runs.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrel_version.h"
#include "pool.h"
#include "report.h"
#include "results.h"
#include "soak.h"

namespace kestrel::reliability {

namespace {

// The option is a fractional number of seconds while the clock may count in whole ticks, so the
// conversion has to be explicit; it cuts off what is less than a tick.
tools::ProgressMeter::Clock::duration heartbeat(const Options &o) {
    return std::chrono::duration_cast<tools::ProgressMeter::Clock::duration>(
        std::chrono::duration<double>(o.heartbeat_s));
}

// Turns write_file's false into an exception that names the option, so that a run whose results
// are lost cannot end with status 0.
void write_results(const std::string &path, const std::string &text) {
    std::string error;
    if (!write_file(path, text, &error)) throw std::runtime_error("--results: " + error);
}

}  // namespace

int campaign_run(const Options &o) {
    CampaignConfig cfg;
    cfg.platform = o.platform;
    cfg.points = o.points;
    cfg.conversion_scale = o.scale;
    // With no command given, the list CampaignConfig starts with stays.
    if (!o.commands.empty()) cfg.commands = o.commands;
    if (o.verbose) {
        cfg.progress = [](const CaseResult &c) {
            std::printf("key %s, %s, point %u (edge %zu, %s): %s %s\n", key_label(c.command),
                        to_string(c.fault), c.point, c.edge, c.edge_kind.c_str(), to_string(c.outcome),
                        c.detail.c_str());
            // Flushed after each case so that the lines appear at once also when stdout is a pipe
            // or a file.
            std::fflush(stdout);
        };
    }
    // The emulator runs one image per thread; the host build has one set of firmware statics.
    const unsigned threads = o.platform == Platform::Emu ? o.jobs : 1u;
    // The full list is built even for a shard: the indexes and parts_total in the results file
    // refer to the whole campaign.
    const std::vector<CampaignPart> parts = campaign_parts(cfg);
    const std::vector<CampaignPart> mine = o.sharded ? shard_parts(parts, cfg.points, o.shard) : parts;
    const auto start = std::chrono::steady_clock::now();
    tools::ProgressMeter meter("kestrel-reliability", o.progress, stderr, heartbeat(o));
    const std::vector<CampaignResult> results = run_campaign_parts(cfg, mine, threads, &meter);
    CampaignResult all;
    for (const auto &r : results) merge(all, r);
    // Set after the merging, so that the wall time is the span of the whole run; parts run on
    // several threads overlap in time.
    all.platform = o.platform;
    all.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string section = std::string("campaign-") + to_string(o.platform);
    if (!o.results.empty()) {
        CampaignShardResults file;
        file.id = RunIdentity{KESTREL_VERSION, image_identity(o.platform), o.heading, section};
        file.shard = o.shard;
        file.parts_total = parts.size();
        file.points = cfg.points;
        file.scale = cfg.conversion_scale;
        file.platform = o.platform;
        // Pairs by position: results[i] has to belong to mine[i], and the index stored is the
        // part's place in the campaign, not i.
        for (std::size_t i = 0; i < mine.size(); i++) file.parts.emplace_back(mine[i].index, results[i]);
        write_results(o.results, to_json(file));
    }
    // The wall time is the machine's, not the run's: it stays out of the figures.
    std::fprintf(stderr, "kestrel-reliability: %zu cases in %.0f s of wall time\n", all.cases.size(),
                 all.wall_seconds);
    if (o.sharded) {
        // A shard's figures are the merge's to give; its status says only that it ran.
        std::printf("shard %s: %zu of %zu parts, %zu cases (%zu not acceptable); results in %s\n",
                    o.shard.text().c_str(), mine.size(), parts.size(), all.cases.size(), all.unacceptable(),
                    o.results.c_str());
        // Stays 0 even with unacceptable cases, which are counted in the line above and kept in
        // the results file.
        return 0;
    }
    publish(campaign_section(all, cfg, o.heading), o.doc, section, o.csv, [&] { return campaign_csv(all); });
    return all.unacceptable() == 0 ? 0 : 1;
}

// Hours, when above 0, take precedence over minutes; either may be fractional, so 0.5 hours gives
// 1.8e12 ns.
int soak_run(const Options &o) {
    SoakConfig cfg;
    cfg.platform = o.platform;
    cfg.duration = o.hours > 0 ? kestrel::sim::Nanos(o.hours * 3600.0 * 1e9)
                               : kestrel::sim::Nanos(o.minutes * 60.0 * 1e9);
    // A shard is one of N independent soaks: its own seed and a N-th of the time.
    cfg.seed = o.seed + (o.shard.k - 1);
    // With 24 hours, seed 100 and shard 3/8, this soak runs 3 hours with seed 102.
    cfg.duration /= sim::Nanos(o.shard.n);
    cfg.faults = o.faults;
    cfg.mean_fault_gap = kestrel::sim::Nanos(o.gap * 1e9);
    std::string section_name = std::string("soak-") + to_string(o.platform);
    // The kinds become row numbers for the soak and also suffixes of the section name, so that a
    // soak of chosen faults does not replace the section of the full one. Their order on the
    // command line is part of that name.
    for (const std::string &k : o.fault_kinds) {
        for (std::size_t i = 0; i < kSoakFaults.size(); i++) {
            if (k == soak_fault_name(i)) cfg.rows.push_back(i);
        }
        section_name += "-" + k;
    }
    // A twelfth of the soak but at least 10 virtual seconds: 2 hours give a checkpoint every 10
    // minutes, while 1 minute would give 5 s and is raised to 10.
    cfg.checkpoint = std::max<kestrel::sim::Nanos>(cfg.duration / 12, 10 * sim::kSec);
    tools::ProgressMeter meter("kestrel-reliability", o.progress, stderr, heartbeat(o));
    const double duration = double(cfg.duration);
    // Shared by the two callbacks: tick stores the virtual time reached, and progress reads it for
    // its percentage. Both hold references to locals of this function, so they must not be called
    // after it returns.
    sim::Nanos done = 0;
    cfg.tick = [&](sim::Nanos t) {
        done = t;
        meter.update(double(t) / duration, [&] {
            return "soak: " + tools::length_text(double(t) / 1e9) + " of " +
                   tools::length_text(duration / 1e9) + " of virtual time";
        });
    };
    // A checkpoint's figures stay, as a line of their own.
    cfg.progress = [&](const std::string &line) {
        char share[16];
        std::snprintf(share, sizeof share, "%.0f %%", 100.0 * double(done) / duration);
        meter.note("soak " + std::string(share) + ": " + line);
    };
    const SoakResult r = run_soak(cfg);
    // Ends the progress display before anything else is printed.
    meter.finish();
    if (!o.results.empty()) {
        SoakShardResults file;
        file.id = RunIdentity{KESTREL_VERSION, image_identity(o.platform), o.heading, section_name};
        file.shard = o.shard;
        // The shard's own seed, not the one from the command line, so that this soak can be
        // repeated from its file.
        file.seed = cfg.seed;
        file.result = r;
        write_results(o.results, to_json(file));
    }
    if (o.sharded) {
        std::printf("soak %s: seed %llu, %.2f h, %llu measurements (%llu unaccounted for); results in %s\n",
                    o.shard.text().c_str(), (unsigned long long)cfg.seed, double(r.virtual_time) / 3600e9,
                    (unsigned long long)r.measurements, (unsigned long long)r.unaccounted, o.results.c_str());
        return 0;
    }
    publish(soak_section(r, o.heading), o.doc, section_name, o.csv, [&] { return soak_csv(r); });
    // Only an unsharded soak reports its verdict through the status.
    return r.ok() ? 0 : 1;
}

}  // namespace kestrel::reliability
