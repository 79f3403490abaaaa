// kestrel-reliability: the long fault campaign and the long soak, with their
// figures written into docs/reliability.md.
//
//   kestrel-reliability campaign [--platform host|emu] [--points N] [--scale X] [--command KEY]...
//                                [--jobs N] [--doc FILE] [--verbose]
//   kestrel-reliability soak [--platform host|emu] [--hours H | --minutes M] [--seed N]
//                            [--fault-gap S] [--faults KIND]... [--no-faults] [--doc FILE]
//   both: [--csv FILE] the figures as CSV too; --version
//
// On a terminal, stderr shows the progress and an estimate of the time left.
//
// Exit status: 0 every case acceptable (campaign) or every pass accounted for
// (soak), 1 otherwise, 2 bad usage, 3 the run could not be made or its figures
// not written.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "campaign.h"
#include "kestrel_version.h"
#include "report.h"
#include "soak.h"

using namespace kestrel::reliability;
using kestrel::sim::kSec;

namespace {

/* A numeric option's text, checked against its range before anything runs. */
struct Range {
    // Both ends are allowed values.
    double lo, hi;
    const char *unit;  // "" or " s", for the message
};

/* The number in `text` if it is a finite decimal within r, else the reason. */
std::optional<std::string> check_number(const std::string &option, const std::string &text, Range r,
                                        double &out) {
    char *end = nullptr;
    // Cleared first because strtod sets errno on a range error but leaves it alone on success, so
    // an old ERANGE would reject a good number.
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // The end check refuses trailing text such as "10s", and ERANGE refuses values too large or
    // too small for a double. strtod also takes hexadecimal, "nan" and "inf"; the letter search
    // keeps those spellings out.
    const bool numeric = !text.empty() && end == text.c_str() + text.size() && errno != ERANGE &&
                         std::isfinite(v) && text.find_first_of("xXnNiI") == std::string::npos;
    if (numeric && v >= r.lo && v <= r.hi) {
        // out is written only on success; on an error the caller's value stays as it was.
        out = v;
        return std::nullopt;
    }
    char range[96];
    std::snprintf(range, sizeof range, "a number from %g to %g%s", r.lo, r.hi, r.unit);
    return option + ": '" + text + "' is not " + range;
}

/* A whole number within lo..hi (no sign, no fraction, no exponent), else the reason. */
std::optional<std::string> check_whole(const std::string &option, const std::string &text, std::uint64_t lo,
                                       std::uint64_t hi, std::uint64_t &out) {
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    // The digits-only test matters because strtoull accepts a minus sign and wraps: "-1" would
    // become 2^64-1, which is inside the range of --seed. ERANGE catches digits that do not fit 64
    // bits.
    const bool whole = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos &&
                       end == text.c_str() + text.size() && errno != ERANGE;
    if (whole && v >= lo && v <= hi) {
        out = v;
        return std::nullopt;
    }
    return option + ": '" + text + "' is not a whole number from " + std::to_string(lo) + " to " +
           std::to_string(hi);
}

/* The figures on stdout must have gone out: a full disk or a closed pipe is no success. */
void check_stdout() {
    // Cleared so that the message does not quote an unrelated older error. If the stream's error
    // flag was set by an earlier write and errno is still 0 after the flush, EIO stands in.
    errno = 0;
    // Both tests are needed: fflush reports what fails now, ferror remembers a printf that failed
    // before.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return;
    throw std::runtime_error(std::string("stdout: cannot write: ") + std::strerror(errno != 0 ? errno : EIO));
}

/* The command line as the figures' heading shows it. */
std::string joined(int argc, char **argv) {
    // A fixed name replaces argv[0], so the heading does not depend on the path the program was
    // started by.
    std::string line = "kestrel-reliability";
    for (int i = 1; i < argc; i++) line += std::string(" ") + argv[i];
    return line;
}

}  // namespace

// Runs in stages: parse, check the chosen mode's numbers, resolve command keys and the emulator
// image, then run. Whatever fails before the second try block is bad usage and returns 2; an
// exception inside it returns 3. In both modes the figures go to stdout first, then to the
// document, then to the CSV file, so a failure on the way leaves the later outputs untouched.
int main(int argc, char **argv) {
    const std::string command_line = joined(argc, argv);

    std::string platform_name = "host";
    std::string doc;
    // Numbers are taken as text and checked below, each against its range.
    std::string points_text = "16", jobs_text = "1", scale_text = "0.25", hours_text, minutes_text = "10",
                gap_text = "300", seed_text = "1";
    bool verbose = false, no_faults = false;
    std::vector<std::string> keys;
    // A soak from a minute to 1000 virtual hours; faults from 1 ms apart (the
    // dense-fault soak of bit flips and glitches; windows of slower faults then
    // overlap, which the judge allows for) to a day.
    constexpr std::pair<std::uint64_t, std::uint64_t> kMaxPoints{1, 10000}, kMaxJobs{1, 256};
    constexpr Range kScale{0.001, 1, ""}, kHours{0.02, 1000, ""}, kMinutes{1, 60000, ""},
        kGap{0.001, 86400, " s"};
    std::vector<std::string> fault_kinds;
    std::string csv;

    CLI::App app{
        "The long fault campaign and the long soak of the kestrel firmware, on the host build or\n"
        "on the real image in the emulator; --doc writes their figures into a document.",
        "kestrel-reliability"};
    // Exactly one subcommand is required, so further down "not campaign" can only mean soak.
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("kestrel-reliability ") + KESTREL_VERSION);
    // --help shows every option's default.
    app.option_defaults()->always_capture_default();
    // Both subcommands bind the same variables. Only one of them can be parsed in a run, so they
    // do not overwrite each other.
    auto common = [&](CLI::App *sub) {
        sub->add_option("--platform", platform_name,
                        "host (the host build) or emu (the image in the emulator)")
            ->check(CLI::IsMember({"host", "emu"}));
        sub->add_option("--doc", doc, "document whose section between this run's markers is replaced");
        sub->add_option("--csv", csv, "also write the figures as CSV into this file");
    };
    CLI::App *campaign =
        app.add_subcommand("campaign", "every console command x every fault x injection points");
    common(campaign);
    campaign->add_option("--points", points_text, "injection points per command and fault, 1 to 10000")
        ->type_name("N");
    campaign->add_option("--scale", scale_text, "conversion time as a share of its maximum, 0.001 to 1")
        ->type_name("X");
    campaign->add_option("--command", keys, "only these commands (1, 4, 7, 8, 9, 2, \"6 2\"); repeatable");
    campaign->add_option("--jobs", jobs_text, "threads (the emulator runs one image per thread), 1 to 256")
        ->type_name("N");
    campaign->add_flag("--verbose", verbose, "print each case as it ends");
    CLI::App *soak = app.add_subcommand("soak", "the repeated mode over five drifting sensors, with faults");
    common(soak);
    // hours_text has no default, so a non-empty text later tells that --hours was given; --minutes
    // cannot serve for that, as it starts out as "10".
    auto *h = soak->add_option("--hours", hours_text, "virtual hours, 0.02 to 1000")->type_name("H");
    soak->add_option("--minutes", minutes_text, "virtual minutes, 1 to 60000 (default 10)")
        ->type_name("M")
        ->excludes(h);
    soak->add_option("--seed", seed_text, "seed of the faults' times and kinds, 0 to 2^64-1")->type_name("N");
    soak->add_option("--fault-gap", gap_text, "mean seconds between faults, 0.001 to 86400 (default 300)")
        ->type_name("S");
    soak->add_flag("--no-faults", no_faults, "no faults at all");
    std::vector<std::string> kind_names;
    // The accepted names come from the same table that the soak setup searches below, so a kind
    // that passes this check also finds its row there.
    for (std::size_t i = 0; i < kSoakFaults.size(); i++) kind_names.push_back(soak_fault_name(i));
    soak->add_option("--faults", fault_kinds,
                     "only faults of these kinds (unplug, flip, power-on, stuck, glitch, short); repeatable; "
                     "the figures go to a section of their own")
        ->check(CLI::IsMember(kind_names));
    // Help and version requests arrive as exceptions derived from ParseError, so their handlers
    // must stand before the general one, or asking for help would return 2.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        std::fprintf(stderr, "kestrel-reliability: %s\nRun with --help for the options.\n", e.what());
        return 2;
    }
    const std::string mode = campaign->parsed() ? "campaign" : "soak";
    double scale = 0, hours = 0, minutes = 0, gap = 0;
    std::uint64_t seed = 0, points_value = 0, jobs_value = 0;
    std::optional<std::string> bad;
    // Only the chosen mode's options are checked, and the chain stops at the first bad one, so the
    // message names a single option.
    if (mode == "campaign") {
        if (!bad)
            bad = check_whole("--points", points_text, kMaxPoints.first, kMaxPoints.second, points_value);
        if (!bad) bad = check_whole("--jobs", jobs_text, kMaxJobs.first, kMaxJobs.second, jobs_value);
        if (!bad) bad = check_number("--scale", scale_text, kScale, scale);
    } else {
        if (!bad && !hours_text.empty()) bad = check_number("--hours", hours_text, kHours, hours);
        // The default minutes are used only when no hours were given; otherwise minutes stays 0.
        if (!bad && hours_text.empty()) bad = check_number("--minutes", minutes_text, kMinutes, minutes);
        if (!bad) bad = check_number("--fault-gap", gap_text, kGap, gap);
        if (!bad) bad = check_whole("--seed", seed_text, 0, UINT64_MAX, seed);
    }
    if (bad) {
        std::fprintf(stderr, "kestrel-reliability: %s\nRun with --help for the options.\n", bad->c_str());
        return 2;
    }
    // Both conversions keep the value, as the checks allow at most 10000 points and 256 jobs. In a
    // soak both are 0 and go unused.
    const unsigned points = static_cast<unsigned>(points_value), jobs = static_cast<unsigned>(jobs_value);
    // Progress and the time left go to a person watching; a log file gets none.
    const bool progress_shown = ::isatty(STDERR_FILENO) == 1;
    const Platform platform = platform_name == "emu" ? Platform::Emu : Platform::Host;
    const bool faults = !no_faults;
    std::vector<ConsoleCommand> commands;
    // A key matches either a command's label or its name. This runs before any case, so a mistyped
    // key costs no campaign time.
    for (const std::string &key : keys) {
        bool found = false;
        for (ConsoleCommand c : kConsoleCommands) {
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
    // Checked up front so that a missing image is reported as a usage error with a hint, and not
    // as a failed run.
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
            // With no --command given, the configuration keeps its own default list.
            if (!commands.empty()) cfg.commands = commands;
            // Guards what the workers share while reporting: the verbose lines on stdout, the
            // finished count and the progress line on stderr.
            std::mutex print;
            // Copied into each part and called from the workers. It captures locals by reference,
            // which holds because the threads are joined before this block ends.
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
            // Splits the campaign into one part per command and fault, the unit a worker takes:
            // two commands and ten faults make twenty parts. Each part keeps the other settings of
            // cfg, including the progress callback.
            for (ConsoleCommand c : cfg.commands) {
                for (const CampaignFault &f : cfg.faults) {
                    CampaignConfig part = cfg;
                    part.commands = {c};
                    part.faults = {f};
                    parts.push_back(part);
                }
            }
            std::size_t finished = 0;
            const auto began = std::chrono::steady_clock::now();
            auto elapsed = [&] {
                return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            };
            // Sized before the threads start. A worker writes only to the slot of the part it
            // took, so results and errors need no lock, and no vector grows under a running
            // thread.
            std::vector<CampaignResult> results(parts.size());
            std::vector<std::string> errors(parts.size());
            std::size_t next = 0;
            std::mutex take;
            // Each thread takes the next part until none is left, so a slow part holds up one
            // thread and not a fixed share of the work.
            auto worker = [&] {
                for (;;) {
                    std::size_t i;
                    {
                        // The lock covers only taking the index; holding it through run_campaign
                        // would make the parts run one after another.
                        std::lock_guard lock(take);
                        if (next == parts.size()) return;
                        i = next++;
                    }
                    try {
                        results[i] = run_campaign(parts[i]);
                    } catch (const std::exception &e) {
                        // An exception that left a thread would end the whole program, so its text
                        // is kept and thrown again after the join. The other parts still run to
                        // their end.
                        errors[i] = e.what();
                    }
                    std::lock_guard lock(print);
                    ++finished;
                    // The carriage return redraws the same line, and the trailing blanks cover the
                    // rest of a longer earlier text. finished is at least 1 here, so the estimate
                    // has a share to work with.
                    if (progress_shown)
                        std::fprintf(stderr, "\rcampaign: %zu of %zu commands x faults, %s   ", finished,
                                     parts.size(),
                                     time_left(double(finished) / double(parts.size()), elapsed()).c_str());
                }
            };
            const auto start = std::chrono::steady_clock::now();
            std::vector<std::thread> pool;
            for (unsigned t = 0; t < threads; t++) pool.emplace_back(worker);
            // After the joins no worker is running, so results and errors can be read without a
            // lock.
            for (auto &t : pool) t.join();
            if (progress_shown) std::fputc('\n', stderr);
            CampaignResult all;
            // Merged in the order of the parts, not in the order they finished, so the number of
            // threads does not change the sequence.
            for (const auto &r : results) merge(all, r);
            all.platform = platform;
            // Time from the start of the pool to its end, set after the merge: with several
            // threads this is less than the sum over the parts.
            all.wall_seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            for (const auto &e : errors) {
                // One failed part is enough to stop here, before any figures are printed or the
                // document is touched. The first error in part order is the one reported.
                if (!e.empty()) throw std::runtime_error(e);
            }
            // Takes the whole cfg, not a part, because the points and the scale are the same for
            // all of them.
            const std::string section = campaign_section(all, cfg, command_line);
            std::printf("%s", section.c_str());
            check_stdout();
            if (!doc.empty()) {
                std::string error;
                if (!update_doc_section(doc, std::string("campaign-") + to_string(platform), section, &error))
                    throw std::runtime_error(error);
            }
            if (!csv.empty()) {
                std::string error;
                if (!write_file(csv, campaign_csv(all), &error)) throw std::runtime_error("--csv: " + error);
            }
            return all.unacceptable() == 0 ? 0 : 1;
        }
        SoakConfig cfg;
        cfg.platform = platform;
        // hours is above 0 only if --hours was given, as its range starts at 0.02. That smallest
        // value gives 72 s, or 7.2e10 ns; the default 10 minutes give 6e11 ns.
        cfg.duration =
            hours > 0 ? kestrel::sim::Nanos(hours * 3600.0 * 1e9) : kestrel::sim::Nanos(minutes * 60.0 * 1e9);
        cfg.seed = seed;
        cfg.faults = faults;
        cfg.mean_fault_gap = kestrel::sim::Nanos(gap * 1e9);
        // The kinds are appended in the order given: --faults flip --faults glitch ends the name
        // in "-flip-glitch", so a restricted soak does not replace the section of the full one.
        std::string section_name = std::string("soak-") + to_string(platform);
        for (const std::string &k : fault_kinds) {
            for (std::size_t i = 0; i < kSoakFaults.size(); i++) {
                // rows holds indexes into kSoakFaults, not names.
                if (k == soak_fault_name(i)) cfg.rows.push_back(i);
            }
            section_name += "-" + k;
        }
        // Twelve checkpoints per soak, but never closer than 10 s: 10 minutes give one every 50 s,
        // while 1 minute would give 5 s and is raised to 10 s.
        cfg.checkpoint = std::max<kestrel::sim::Nanos>(cfg.duration / 12, 10 * kSec);
        // Each progress line is a checkpoint: the share done follows from their spacing.
        unsigned marks = 0;
        const auto began = std::chrono::steady_clock::now();
        cfg.progress = [&](const std::string &line) {
            if (!progress_shown) return;
            ++marks;
            // After the third line of a 10 minute soak this is 3 * 50 / 600, or 25 %. The cap
            // keeps extra lines from pushing the share above 1, which would make the time left
            // negative.
            const double done = std::min(1.0, double(marks) * double(cfg.checkpoint) / double(cfg.duration));
            const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            std::fprintf(stderr, "soak %.0f %%: %s; %s\n", done * 100.0, line.c_str(),
                         time_left(done, t).c_str());
        };
        const SoakResult r = run_soak(cfg);
        const std::string section = soak_section(r, command_line);
        std::printf("%s", section.c_str());
        // Comes before the document is updated, so a run whose output was lost does not change the
        // page.
        check_stdout();
        if (!doc.empty()) {
            std::string error;
            if (!update_doc_section(doc, section_name, section, &error)) throw std::runtime_error(error);
        }
        if (!csv.empty()) {
            std::string error;
            if (!write_file(csv, soak_csv(r), &error)) throw std::runtime_error("--csv: " + error);
        }
        return r.ok() ? 0 : 1;
    } catch (const std::exception &e) {
        // Reached by failed runs, a failed stdout and files that could not be written alike; the
        // message text tells them apart.
        std::fprintf(stderr, "kestrel-reliability: %s\n", e.what());
        return 3;
    }
}
