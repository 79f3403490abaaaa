/*
 * Turns the command line into an Options, or into the exit status to end with. The parser stores
 * most numbers as plain text in Texts; check_numbers then converts them with its own range
 * messages, and checked goes on to the shard, the commands, the files and the image, stopping at
 * the first thing wrong. Only then is the heading built, because it reads the converted values.
 * The caller's Options is written on success alone.
 */
#include "options.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "kestrel_version.h"
#include "report.h"
#include "soak.h"

namespace kestrel::reliability {

namespace {

/* A numeric option's text, checked against its range before anything runs. */
struct Range {
    // Both ends belong to the range.
    double lo, hi;
    const char *unit;  // "" or " s", for the message
};

/* The number in `text` if it is a finite decimal within r, else the reason. */
std::optional<std::string> check_number(const std::string &option, const std::string &text, Range r,
                                        double &out) {
    char *end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // otherwise refuse a good number.
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // strtod also reads hexadecimal, inf and nan; the letters searched for here rule those out,
    // while an exponent stays allowed, so 1e2 is 100. The end pointer has to reach the end of the
    // text, which refuses 10x or 5 s.
    const bool numeric = !text.empty() && end == text.c_str() + text.size() && errno != ERANGE &&
                         std::isfinite(v) && text.find_first_of("xXnNiI") == std::string::npos;
    if (numeric && v >= r.lo && v <= r.hi) {
        // Written only on success, so after a refusal the caller's value is unchanged.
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
    // The digits-only test is needed because strtoull accepts a minus sign and wraps around: -1
    // would become 2^64-1, which is within the range of --seed.
    const bool whole = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos &&
                       end == text.c_str() + text.size() && errno != ERANGE;
    if (whole && v >= lo && v <= hi) {
        out = v;
        return std::nullopt;
    }
    return option + ": '" + text + "' is not a whole number from " + std::to_string(lo) + " to " +
           std::to_string(hi);
}

/* The command line as the figures' heading shows it. */
std::string joined(int argc, char **argv) {
    // The program name is fixed rather than taken from argv[0], so the path it was started by does
    // not show.
    std::string line = "kestrel-reliability";
    for (int i = 1; i < argc; i++) line += std::string(" ") + argv[i];
    return line;
}

/* Numbers are taken as text and checked after parsing, each against its range. */
struct Texts {
    // These initial values are the defaults. Empty hours mean that --hours was not given and the
    // minutes count; an empty shard means a run that is not split.
    std::string platform = "host";
    std::string points = "16", jobs = "1", scale = "0.25", hours, minutes = "10", gap = "300", seed = "1",
                heartbeat = "60";
    bool no_faults = false, quiet = false;
    std::vector<std::string> keys;
    std::string shard;
};

// Returns the status for bad usage, so that callers can report and return in one statement.
int usage(const std::string &why) {
    std::fprintf(stderr, "kestrel-reliability: %s\nRun with --help for the options.\n", why.c_str());
    return 2;
}

/* The numbers of the chosen run within their ranges, else the reason. */
std::optional<std::string> check_numbers(const Texts &t, Options &o) {
    // A soak from a minute to 1000 virtual hours; faults from 1 ms apart (the
    // dense-fault soak of bit flips and glitches; windows of slower faults then
    // overlap, which the judge allows for) to a day.
    constexpr std::pair<std::uint64_t, std::uint64_t> kMaxPoints{1, 10000}, kMaxJobs{1, 256};
    constexpr Range kScale{0.001, 1, ""}, kHours{0.02, 1000, ""}, kMinutes{1, 60000, ""},
        kGap{0.001, 86400, " s"}, kHeartbeat{0.01, 86400, " s"};
    std::uint64_t points = 0, jobs = 0;
    // Holds the first reason found; each later check is skipped once it is set, so one message is
    // printed per run.
    std::optional<std::string> bad;
    if (o.mode == Options::Mode::Campaign) {
        if (!bad) bad = check_whole("--points", t.points, kMaxPoints.first, kMaxPoints.second, points);
        if (!bad) bad = check_whole("--jobs", t.jobs, kMaxJobs.first, kMaxJobs.second, jobs);
        if (!bad) bad = check_number("--scale", t.scale, kScale, o.scale);
    } else {
        // Only one of the two lengths is converted. soak_heading later tells them apart by whether
        // o.hours is above 0.
        if (!bad && !t.hours.empty()) bad = check_number("--hours", t.hours, kHours, o.hours);
        if (!bad && t.hours.empty()) bad = check_number("--minutes", t.minutes, kMinutes, o.minutes);
        if (!bad) bad = check_number("--fault-gap", t.gap, kGap, o.gap);
        if (!bad) bad = check_whole("--seed", t.seed, 0, UINT64_MAX, o.seed);
    }
    if (!bad) bad = check_number("--heartbeat", t.heartbeat, kHeartbeat, o.heartbeat_s);
    // Both upper limits fit an unsigned, so nothing is cut off. In a soak neither is read and both
    // become 0.
    o.points = static_cast<unsigned>(points);
    o.jobs = static_cast<unsigned>(jobs);
    return bad;
}

/* The options of a campaign or a soak after parsing: numbers in range, the
 * commands named, the files writable, the image there; the exit status if not. */
std::optional<int> checked(const Texts &t, Options &o) {
    if (const auto bad = check_numbers(t, o)) return usage(*bad);
    if (!t.shard.empty()) {
        // A shard needs a results file because merge works from those files alone.
        if (const auto bad = parse_shard(t.shard, o.shard)) return usage(*bad);
        if (o.results.empty()) return usage("--shard " + t.shard + " needs --results FILE (for merge)");
        if (!o.doc.empty() || !o.csv.empty())
            return usage("--shard " + t.shard +
                         ": a shard writes only its results; --doc and --csv are merge's");
        o.sharded = true;
    }
    // Progress and the time left: redrawn for a person watching, a line now and then for a log.
    o.progress = tools::progress_mode(STDERR_FILENO, t.quiet);
    // The parser has already limited the text to host or emu, so anything that is not emu is host.
    o.platform = t.platform == "emu" ? Platform::Emu : Platform::Host;
    o.faults = !t.no_faults;
    for (const std::string &key : t.keys) {
        bool found = false;
        // A command can be named by its key label or by its full name. The order of o.commands is
        // the order of the options, and campaign_heading repeats it.
        for (ConsoleCommand c : kConsoleCommands) {
            if (key == key_label(c) || key == to_string(c)) {
                o.commands.push_back(c);
                found = true;
            }
        }
        if (!found) {
            std::fprintf(
                stderr,
                "kestrel-reliability: no command with key '%s' (1, 4, 7, \"7 (status)\", 8, 9, 2, \"6 2\")\n",
                key.c_str());
            return 2;
        }
    }
    // Looked at before a run of hours, not after it.
    if (const std::string why = check_report_files(o.doc, o.csv, o.results, o.merge_files); !why.empty()) {
        // An empty string from check_report_files means that nothing is wrong; otherwise it is the
        // reason to print.
        std::fprintf(stderr, "kestrel-reliability: %s\n", why.c_str());
        return 2;
    }
    // The host build needs no image, so a missing one matters only for the emulator.
    if (o.platform == Platform::Emu && !emu_available()) {
        std::fprintf(stderr,
                     "kestrel-reliability: no firmware image for the emulator (%s); set KESTREL_ELF\n",
                     image_path().c_str());
        return 2;
    }
    // A campaign's shards share out its parts (commands x faults): none may be empty.
    const std::size_t parts =
        (o.commands.empty() ? kConsoleCommands.size() : o.commands.size()) * kFaults.size();
    // No --command stands for all commands. With two commands and, say, ten faults there are 20
    // parts, so a split into 21 would leave a shard with nothing to run. Soaks have no such limit,
    // as each shard is a soak of its own.
    if (o.mode == Options::Mode::Campaign && o.shard.n > parts)
        return usage("--shard " + o.shard.text() + ": the campaign has " + std::to_string(parts) +
                     " parts (commands x faults), so at most " + std::to_string(parts) + " shards");
    return std::nullopt;
}

}  // namespace

std::optional<int> parse_options(int argc, char **argv, Options &out) {
    // Filled locally and moved to the caller at the end, so a failed parse leaves the caller's
    // Options untouched.
    Options o;
    o.command_line = joined(argc, argv);
    Texts t;

    CLI::App app{
        "The long fault campaign and the long soak of the kestrel firmware, on the host build or\n"
        "on the real image in the emulator; --doc writes their figures into a document.",
        "kestrel-reliability"};
    // Exactly one subcommand is required, which is why the choice of mode below can take merge as
    // the remaining case.
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("kestrel-reliability ") + KESTREL_VERSION);
    // --help shows every option's default.
    app.option_defaults()->always_capture_default();
    // The parser keeps references to these variables, so t and o must outlive app.parse. Both
    // subcommands bind the same ones, which works because only one subcommand is parsed.
    auto common = [&](CLI::App *sub) {
        sub->add_option("--platform", t.platform, "host (the host build) or emu (the image in the emulator)")
            ->check(CLI::IsMember({"host", "emu"}));
        sub->add_option("--doc", o.doc, "document whose section between this run's markers is replaced");
        sub->add_option("--csv", o.csv, "also write the figures as CSV into this file");
        sub->add_flag("-q,--quiet", t.quiet, "no progress on stderr");
        sub->add_option(
               "--heartbeat", t.heartbeat,
               "when stderr is no terminal, a progress line every this many seconds of wall time, 0.01 "
               "to 86400")
            ->type_name("S");
    };
    // A run in shards: each an ordinary process; `merge` joins their results files.
    auto shardable = [&](CLI::App *sub, const char *what) {
        sub->add_option("--shard", t.shard, what)->type_name("K/N");
        sub->add_option("--results", o.results, "write the results into this file (JSON) for `merge`");
    };
    CLI::App *campaign =
        app.add_subcommand("campaign", "every console command x every fault x injection points");
    common(campaign);
    campaign->add_option("--points", t.points, "injection points per command and fault, 1 to 10000")
        ->type_name("N");
    campaign->add_option("--scale", t.scale, "conversion time as a share of its maximum, 0.001 to 1")
        ->type_name("X");
    campaign->add_option("--command", t.keys,
                         "only these commands (1, 4, 7, \"7 (status)\", 8, 9, 2, \"6 2\"); repeatable");
    campaign->add_option("--jobs", t.jobs, "threads (the emulator runs one image per thread), 1 to 256")
        ->type_name("N");
    campaign->add_flag("--verbose", o.verbose, "print each case as it ends");
    shardable(campaign,
              "run only the K-th of N parts of the cases (balanced by their cost); needs --results");
    CLI::App *soak = app.add_subcommand("soak", "the repeated mode over five drifting sensors, with faults");
    common(soak);
    // Kept so that --minutes can exclude it: giving both lengths is a parse error rather than a
    // silent choice.
    auto *h = soak->add_option("--hours", t.hours, "virtual hours, 0.02 to 1000")->type_name("H");
    soak->add_option("--minutes", t.minutes, "virtual minutes, 1 to 60000 (default 10)")
        ->type_name("M")
        ->excludes(h);
    soak->add_option("--seed", t.seed, "seed of the faults' times and kinds, 0 to 2^64-1")->type_name("N");
    soak->add_option("--fault-gap", t.gap, "mean seconds between faults, 0.001 to 86400 (default 300)")
        ->type_name("S");
    soak->add_flag("--no-faults", t.no_faults, "no faults at all");
    // Taken from the fault table itself, so a kind added there is accepted here; the help text
    // below lists the names by hand and has to be kept in step.
    std::vector<std::string> kind_names;
    for (std::size_t i = 0; i < kSoakFaults.size(); i++) kind_names.push_back(soak_fault_name(i));
    soak->add_option("--faults", o.fault_kinds,
                     "only faults of these kinds (unplug, flip, power-on, stuck, glitch, short); repeatable; "
                     "the figures go to a section of their own")
        ->check(CLI::IsMember(kind_names));
    shardable(soak, "the K-th of N independent soaks: seed + K - 1, a N-th of the time; needs --results");
    // Merge gets none of the common options: the platform and the run's settings come from the
    // results files.
    CLI::App *merge = app.add_subcommand(
        "merge",
        "the results files of a run's shards as the figures of the whole run (soaks: one accounting)");
    merge->add_option("files", o.merge_files, "results files (--results) of every shard, once each")
        ->required()
        ->type_name("FILE...");
    merge->add_option("--doc", o.doc, "document whose section between the run's markers is replaced");
    merge->add_option("--csv", o.csv, "also write the figures as CSV into this file");
    // CLI11 reports --help and --version by exceptions too. They derive from ParseError, so they
    // have to be caught before it, or a request for help would end as bad usage.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        // Prints the help text and gives the status for success.
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        // Uses this tool's own status 2 in place of the parser's error code.
        return usage(e.what());
    }
    o.mode = campaign->parsed() ? Options::Mode::Campaign
             : soak->parsed()   ? Options::Mode::Soak
                                : Options::Mode::Merge;
    // There are no numbers, commands or image to check for a merge, and its heading is the one
    // stored in the shards' files.
    if (o.mode == Options::Mode::Merge) {
        out = std::move(o);
        return std::nullopt;
    }
    if (const auto status = checked(t, o)) return status;
    // Must follow checked, which fills in the numbers, the platform and the commands that the
    // heading prints.
    o.heading = o.mode == Options::Mode::Campaign ? campaign_heading(o) : soak_heading(o);
    out = std::move(o);
    return std::nullopt;
}

// Rebuilt from the checked values, not copied from the command line, so defaults are spelled out
// and 0.250 reads as 0.25. Shard, threads and output files are left out: merge refuses shards
// whose headings differ, and those may differ within one run.
std::string campaign_heading(const Options &o) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "kestrel-reliability campaign --platform %s --points %u --scale %g",
                  to_string(o.platform), o.points, o.scale);
    std::string s = buf;
    for (ConsoleCommand c : o.commands) {
        const std::string key = key_label(c);
        // A key with a space is quoted so that the heading can be pasted into a shell: 7 stays
        // bare, while 7 (status) gets quotes.
        s += key.find(' ') == std::string::npos ? " --command " + key : " --command \"" + key + "\"";
    }
    return s;
}

// As for a campaign, the shard is not named. The seed is the one given on the command line, so all
// shards started with the same options carry the same heading.
std::string soak_heading(const Options &o) {
    char buf[160];
    if (o.hours > 0)
        std::snprintf(buf, sizeof buf, "kestrel-reliability soak --platform %s --hours %g",
                      to_string(o.platform), o.hours);
    else
        std::snprintf(buf, sizeof buf, "kestrel-reliability soak --platform %s --minutes %g",
                      to_string(o.platform), o.minutes);
    std::string s = buf;
    s += " --seed " + std::to_string(o.seed);
    // Without faults their gap and kinds have no part in the run, so the heading ends here.
    if (!o.faults) return s + " --no-faults";
    // The buffer can be reused because s already holds a copy of its earlier text.
    std::snprintf(buf, sizeof buf, " --fault-gap %g", o.gap);
    s += buf;
    for (const std::string &k : o.fault_kinds) s += " --faults " + k;
    return s;
}

}  // namespace kestrel::reliability
