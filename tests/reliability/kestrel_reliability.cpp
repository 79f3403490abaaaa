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

// Returns the exit status for bad usage, so main can print the reason and leave in one statement.
int usage(const std::string &why) {
    std::fprintf(
        stderr,
        "kestrel-reliability: %s\n"
        "usage: kestrel-reliability campaign [--platform host|emu] [--points N] [--scale X]\n"
        "                                    [--command KEY]... [--jobs N] [--doc FILE] [--verbose]\n"
        "       kestrel-reliability soak [--platform host|emu] [--hours H | --minutes M] [--seed N]\n"
        "                                [--fault-gap SECONDS] [--no-faults] [--doc FILE]\n",
        why.c_str());
    return 2;
}

// Accepts the text only if strtod consumed all of it: "12x" stops at the x and an empty string
// consumes nothing, so both fail. out is overwritten even then.
bool number(const char *text, double &out) {
    char *end = nullptr;
    out = std::strtod(text, &end);
    return end != text && *end == '\0';
}

}  // namespace

// Reads and checks all options first, then runs one of the two modes inside a try block, where any
// standard exception, a failed document update included, becomes status 3.
int main(int argc, char **argv) {
    if (argc < 2) return usage("no command");
    const std::string mode = argv[1];
    if (mode != "campaign" && mode != "soak") return usage("unknown command '" + mode + "'");
    std::string command_line = "kestrel-reliability";
    // Kept for the report section. Arguments are joined with single spaces and not quoted, so a
    // key given as "6 2" appears as two words.
    for (int i = 1; i < argc; i++) command_line += std::string(" ") + argv[i];

    Platform platform = Platform::Host;
    std::string doc;
    // All numeric options are doubles so that one parser serves them; the whole-number ones are
    // cut when used, so 2.7 points become 2.
    double points = 16, scale = 0.25, jobs = 1, hours = 0, minutes = 10, seed = 1, gap = 300;
    bool verbose = false, faults = true;
    std::vector<Command> commands;
    for (int i = 2; i < argc; i++) {
        const std::string a = argv[i];
        // Reads the argument after the option and steps over it only on success. The test in the
        // option chain therefore already stores the number, and the branch it leads to has nothing
        // left to do.
        auto value = [&](double &out) {
            if (i + 1 >= argc || !number(argv[i + 1], out) || out < 0) return false;
            i++;
            return true;
        };
        if (a == "--platform" && i + 1 < argc) {
            const std::string p = argv[++i];
            if (p == "host") {
                platform = Platform::Host;
            } else if (p == "emu") {
                platform = Platform::Emu;
            } else {
                return usage("--platform is host or emu, not '" + p + "'");
            }
        } else if (a == "--doc" && i + 1 < argc) {
            doc = argv[++i];
        } else if (a == "--verbose") {
            verbose = true;
        } else if (a == "--no-faults") {
            faults = false;
        } else if (a == "--command" && i + 1 < argc) {
            const std::string key = argv[++i];
            bool found = false;
            // A key may be given by label or by name. Repeated options add up, and a command named
            // twice is run twice.
            for (Command c : kCommands) {
                if (key == key_label(c) || key == to_string(c)) {
                    commands.push_back(c);
                    found = true;
                }
            }
            if (!found) return usage("no command with key '" + key + "' (1, 4, 7, 8, 9, 2, \"6 2\")");
        } else if ((a == "--points" && value(points)) || (a == "--scale" && value(scale)) ||
                   (a == "--jobs" && value(jobs)) || (a == "--hours" && value(hours)) ||
                   (a == "--minutes" && value(minutes)) || (a == "--seed" && value(seed)) ||
                   (a == "--fault-gap" && value(gap))) {
        } else {
            // A known option also ends here when its value is missing, malformed or negative,
            // because value() then returns false.
            return usage("bad option '" + a + "'");
        }
    }
    if (platform == Platform::Emu && !emu_available())
        return usage("no firmware image for the emulator (" + image_path() + "); set KESTREL_ELF");
    // Negative scales were refused while parsing; this catches zero and values above one, in
    // either mode.
    if (scale <= 0 || scale > 1) return usage("--scale is in (0, 1]");

    try {
        if (mode == "campaign") {
            CampaignConfig cfg;
            cfg.platform = platform;
            cfg.points = unsigned(points);
            cfg.conversion_scale = scale;
            if (!commands.empty()) cfg.commands = commands;
            std::mutex print;
            // Each part below gets a copy of this function, but all copies refer to the same
            // mutex, so lines from different threads do not mix. The mutex and verbose outlive the
            // workers, which are joined in this block.
            cfg.progress = [&](const CaseResult &c) {
                if (!verbose) return;
                std::lock_guard lock(print);
                std::printf("key %s, %s, point %u (edge %zu, %s): %s %s\n", key_label(c.command),
                            to_string(c.fault), c.point, c.edge, c.edge_kind.c_str(), to_string(c.outcome),
                            c.detail.c_str());
                std::fflush(stdout);
            };
            // The emulator runs one image per thread; the host build has one set of firmware statics.
            const unsigned threads = platform == Platform::Emu ? std::max(1u, unsigned(jobs)) : 1u;
            // One part for each pair of command and fault, the unit of work a thread takes: two
            // commands and three faults make six parts.
            std::vector<CampaignConfig> parts;
            for (Command c : cfg.commands) {
                for (FaultKind f : cfg.faults) {
                    CampaignConfig part = cfg;
                    part.commands = {c};
                    part.faults = {f};
                    parts.push_back(part);
                }
            }
            // Sized before any thread starts and never resized, so each worker can write its own
            // element without a lock.
            std::vector<CampaignResult> results(parts.size());
            std::vector<std::string> errors(parts.size());
            std::size_t next = 0;
            std::mutex take;
            auto worker = [&] {
                for (;;) {
                    std::size_t i;
                    {
                        std::lock_guard lock(take);
                        // The test and the increment share one lock, so no part is run twice and
                        // no index passes the end.
                        if (next == parts.size()) return;
                        i = next++;
                    }
                    try {
                        results[i] = run_campaign(parts[i]);
                    } catch (const std::exception &e) {
                        // An exception that left the thread function would end the whole program.
                        // Its text is kept for the main thread instead, and the worker goes on
                        // with the next part.
                        errors[i] = e.what();
                    }
                }
            };
            const auto start = std::chrono::steady_clock::now();
            std::vector<std::thread> pool;
            for (unsigned t = 0; t < threads; t++) pool.emplace_back(worker);
            for (auto &t : pool) t.join();
            CampaignResult all;
            // Merged in the order of the parts, not in the order they finished, so the number of
            // threads does not change the order of the results.
            for (const auto &r : results) merge(all, r);
            all.platform = platform;
            // Measured around the whole pool, since parts that run side by side take less time
            // than the sum of their own times.
            all.wall_seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            for (const auto &e : errors) {
                // One failed part discards the whole campaign before anything is reported. With
                // several failures, the first in part order is the one shown.
                if (!e.empty()) throw std::runtime_error(e);
            }
            const std::string section = campaign_section(all, cfg, command_line);
            std::printf("%s", section.c_str());
            if (!doc.empty()) {
                std::string error;
                // Each platform has its own section, so a run on one does not replace the figures
                // of the other. The section is already printed by now and is not lost if the
                // update fails.
                if (!update_doc_section(doc, std::string("campaign-") + to_string(platform), section, &error))
                    throw std::runtime_error(error);
            }
            return all.unacceptable() == 0 ? 0 : 1;
        }
        SoakConfig cfg;
        cfg.platform = platform;
        // Hours win over minutes when above zero, whatever the order of the options. The default
        // of 10 minutes gives 600e9 ns.
        cfg.duration =
            hours > 0 ? kestrel::sim::Nanos(hours * 3600.0 * 1e9) : kestrel::sim::Nanos(minutes * 60.0 * 1e9);
        cfg.seed = std::uint64_t(seed);
        cfg.faults = faults;
        cfg.mean_fault_gap = kestrel::sim::Nanos(gap * 1e9);
        // Twelve checkpoints a run, but never closer than 10 s: 10 minutes gives one every 50 s,
        // while 1 minute would give 5 s and is raised to 10 s.
        cfg.checkpoint = std::max<kestrel::sim::Nanos>(cfg.duration / 12, 10 * kSec);
        // Progress goes to stderr, so stdout carries only the report section and can be redirected
        // to a file.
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
