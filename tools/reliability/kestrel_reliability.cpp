// kestrel-reliability: the long fault campaign and the long soak, with their
// figures written into docs/reliability.md.
//
//   kestrel-reliability campaign [--platform host|emu] [--points N] [--scale X] [--command KEY]...
//                                [--jobs N] [--doc FILE] [--verbose]
//   kestrel-reliability soak [--platform host|emu] [--hours H | --minutes M] [--seed N]
//                            [--fault-gap S] [--no-faults] [--doc FILE]
//
// Exit status: 0 every case acceptable (campaign) or every pass accounted for
// (soak), 1 otherwise, 2 bad usage, 3 the run could not be made.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "campaign.h"
#include "report.h"
#include "soak.h"

using namespace kestrel::reliability;
using kestrel::sim::kSec;

namespace {

/* The command line as the figures' heading shows it. */
std::string joined(int argc, char **argv) {
    std::string line = "kestrel-reliability";
    for (int i = 1; i < argc; i++) line += std::string(" ") + argv[i];
    return line;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string command_line = joined(argc, argv);

    std::string platform_name = "host";
    std::string doc;
    unsigned points = 16, jobs = 1;
    double scale = 0.25, hours = 0, minutes = 10, gap = 300;
    std::uint64_t seed = 1;
    bool verbose = false, no_faults = false;
    std::vector<std::string> keys;

    CLI::App app{
        "The long fault campaign and the long soak of the kestrel firmware, on the host build or\n"
        "on the real image in the emulator; --doc writes their figures into a document.",
        "kestrel-reliability"};
    app.require_subcommand(1);
    const CLI::Validator positive(
        [](std::string &text) -> std::string {
            double v = 0;
            return CLI::detail::lexical_cast(text, v) && v > 0 ? "" : "is a number above 0, not " + text;
        },
        "> 0");
    auto common = [&](CLI::App *sub) {
        sub->add_option("--platform", platform_name,
                        "host (the host build) or emu (the image in the emulator)")
            ->check(CLI::IsMember({"host", "emu"}));
        sub->add_option("--doc", doc, "document whose section between this run's markers is replaced");
    };
    CLI::App *campaign =
        app.add_subcommand("campaign", "every console command x every fault x injection points");
    common(campaign);
    campaign->add_option("--points", points, "injection points per command and fault")
        ->check(CLI::Range(1u, 10000u));
    campaign->add_option("--scale", scale, "conversion time as a share of its maximum, (0, 1]")
        ->check(CLI::Range(0.001, 1.0));
    campaign->add_option("--command", keys, "only these commands (1, 4, 7, 8, 9, 2, \"6 2\"); repeatable");
    campaign->add_option("--jobs", jobs, "threads (the emulator runs one image per thread)")
        ->check(CLI::Range(1u, 256u));
    campaign->add_flag("--verbose", verbose, "print each case as it ends");
    CLI::App *soak = app.add_subcommand("soak", "the repeated mode over five drifting sensors, with faults");
    common(soak);
    auto *h = soak->add_option("--hours", hours, "virtual hours")->check(positive);
    soak->add_option("--minutes", minutes, "virtual minutes (default 10)")->check(positive)->excludes(h);
    soak->add_option("--seed", seed, "seed of the faults' times and kinds");
    soak->add_option("--fault-gap", gap, "mean seconds between faults")->check(positive);
    soak->add_flag("--no-faults", no_faults, "no faults at all");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        std::fprintf(stderr, "kestrel-reliability: %s\nRun with --help for the options.\n", e.what());
        return 2;
    }
    const std::string mode = campaign->parsed() ? "campaign" : "soak";
    const Platform platform = platform_name == "emu" ? Platform::Emu : Platform::Host;
    const bool faults = !no_faults;
    std::vector<Command> commands;
    for (const std::string &key : keys) {
        bool found = false;
        for (Command c : kCommands) {
            if (key == key_label(c) || key == to_string(c)) {
                commands.push_back(c);
                found = true;
            }
        }
        if (!found) {
            std::fprintf(stderr,
                         "kestrel-reliability: no command with key '%s' (1, 4, 7, 8, 9, 2, \"6 2\")\n",
                         key.c_str());
            return 2;
        }
    }
    if (platform == Platform::Emu && !emu_available()) {
        std::fprintf(stderr,
                     "kestrel-reliability: no firmware image for the emulator (%s); set KESTREL_ELF\n",
                     image_path().c_str());
        return 2;
    }

    try {
        if (mode == "campaign") {
            CampaignConfig cfg;
            cfg.platform = platform;
            cfg.points = points;
            cfg.conversion_scale = scale;
            if (!commands.empty()) cfg.commands = commands;
            std::mutex print;
            cfg.progress = [&](const CaseResult &c) {
                if (!verbose) return;
                std::lock_guard lock(print);
                std::printf("key %s, %s, point %u (edge %zu, %s): %s %s\n", key_label(c.command),
                            to_string(c.fault), c.point, c.edge, c.edge_kind.c_str(), to_string(c.outcome),
                            c.detail.c_str());
                std::fflush(stdout);
            };
            // The emulator runs one image per thread; the host build has one set of firmware statics.
            const unsigned threads = platform == Platform::Emu ? jobs : 1u;
            std::vector<CampaignConfig> parts;
            for (Command c : cfg.commands) {
                for (const CampaignFault &f : cfg.faults) {
                    CampaignConfig part = cfg;
                    part.commands = {c};
                    part.faults = {f};
                    parts.push_back(part);
                }
            }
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
                }
            };
            const auto start = std::chrono::steady_clock::now();
            std::vector<std::thread> pool;
            for (unsigned t = 0; t < threads; t++) pool.emplace_back(worker);
            for (auto &t : pool) t.join();
            CampaignResult all;
            for (const auto &r : results) merge(all, r);
            all.platform = platform;
            all.wall_seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            for (const auto &e : errors) {
                if (!e.empty()) throw std::runtime_error(e);
            }
            const std::string section = campaign_section(all, cfg, command_line);
            std::printf("%s", section.c_str());
            if (!doc.empty()) {
                std::string error;
                if (!update_doc_section(doc, std::string("campaign-") + to_string(platform), section, &error))
                    throw std::runtime_error(error);
            }
            return all.unacceptable() == 0 ? 0 : 1;
        }
        SoakConfig cfg;
        cfg.platform = platform;
        cfg.duration =
            hours > 0 ? kestrel::sim::Nanos(hours * 3600.0 * 1e9) : kestrel::sim::Nanos(minutes * 60.0 * 1e9);
        cfg.seed = seed;
        cfg.faults = faults;
        cfg.mean_fault_gap = kestrel::sim::Nanos(gap * 1e9);
        cfg.checkpoint = std::max<kestrel::sim::Nanos>(cfg.duration / 12, 10 * kSec);
        cfg.progress = [](const std::string &line) { std::fprintf(stderr, "%s\n", line.c_str()); };
        const SoakResult r = run_soak(cfg);
        const std::string section = soak_section(r, command_line);
        std::printf("%s", section.c_str());
        if (!doc.empty()) {
            std::string error;
            if (!update_doc_section(doc, std::string("soak-") + to_string(platform), section, &error))
                throw std::runtime_error(error);
        }
        return r.ok() ? 0 : 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kestrel-reliability: %s\n", e.what());
        return 3;
    }
}
