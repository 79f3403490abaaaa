/*
 * Joins the results files of a run's shards into one set of figures. merge_run reads the files and
 * lets the first one decide between a campaign and a soak. Both paths go through check_shards
 * first, so the code after it can take the identity of one file for all of them. Campaign parts
 * are put back in the order of their index and soaks in the order of their shard number, so the
 * order of the files on the command line does not change the figures. A file that does not fit
 * ends the merge with a std::runtime_error.
 */
#include "merge.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <stdexcept>

#include "report.h"

namespace kestrel::reliability {

namespace {

// The limit is shared by all the soaks of a merge, so an early soak with many problems can use up
// the room of the later ones.
constexpr std::size_t kMaxProblems = 20;

// What the shard check needs from a results file, campaign or soak alike. It points into the
// ResultsFile, which has to outlive it.
struct Entry {
    const std::string *path;
    const RunIdentity *id;
    Shard shard;
};

/* One run's shards, each once: else the error names the files or the shards. */
void check_shards(const std::vector<Entry> &e) {
    if (e.empty()) throw std::runtime_error("merge: no results file");
    const Entry &a = e.front();
    // Comparing each file with the first is enough, since equality with it makes all of them equal
    // to each other.
    for (const Entry &b : e) {
        const std::string two = *a.path + " and " + *b.path;
        if (b.id->build != a.id->build)
            throw std::runtime_error("merge: " + two + " are of different builds ('" + a.id->build + "', '" +
                                     b.id->build + "')");
        if (b.id->image != a.id->image)
            throw std::runtime_error("merge: " + two + " ran different images ('" + a.id->image + "', '" +
                                     b.id->image + "')");
        if (b.id->heading != a.id->heading || b.id->section != a.id->section)
            throw std::runtime_error("merge: " + two + " were run with different options ('" + a.id->heading +
                                     "', '" + b.id->heading + "')");
        if (b.shard.n != a.shard.n)
            throw std::runtime_error("merge: " + two + " are of different splits (shard " + a.shard.text() +
                                     ", shard " + b.shard.text() + ")");
    }
    std::map<unsigned, const std::string *> seen;
    for (const Entry &b : e) {
        // emplace leaves an existing entry as it is, so on a duplicate it->second is still the
        // path of the earlier file and the message can name both.
        const auto [it, fresh] = seen.emplace(b.shard.k, b.path);
        if (!fresh)
            throw std::runtime_error("merge: shard " + b.shard.text() + " given twice (" + *it->second +
                                     " and " + *b.path + ")");
    }
    std::string missing;
    unsigned count = 0;
    // With shards 1 and 3 of 4 given, this collects 2 and 4, and the message says that 2 of 4 were
    // given.
    for (unsigned k = 1; k <= a.shard.n; k++) {
        if (seen.count(k)) continue;
        missing += (missing.empty() ? "" : ", ") + Shard{k, a.shard.n}.text();
        count++;
    }
    if (count > 0)
        throw std::runtime_error("merge: shard" + std::string(count > 1 ? "s " : " ") + missing +
                                 " missing (" + std::to_string(e.size()) + " of " +
                                 std::to_string(a.shard.n) + " given)");
}

/* Every file of the kind `member` names, then one run's shards each once. */
template <class Results>
void check_shards(const std::vector<ResultsFile> &files, std::optional<Results> ResultsFile::*member,
                  const char *other_kind) {
    std::vector<Entry> entries;
    for (const ResultsFile &f : files) {
        // The member pointer picks the campaign or the soak results, so one loop serves both kinds
        // and a file of the other kind shows up as an empty optional.
        const std::optional<Results> &r = f.*member;
        if (!r) throw std::runtime_error("merge: " + f.path + " holds " + other_kind);
        entries.push_back(Entry{&f.path, &r->id, r->shard});
    }
    check_shards(entries);
}

// Each figure rises to the higher of the two, and counts as known once either side knew it.
void max_into(Memory &into, const Memory &m) {
    into.stack_known |= m.stack_known;
    into.heap_known |= m.heap_known;
    into.stack_used = std::max(into.stack_used, m.stack_used);
    into.stack_reserved = std::max(into.stack_reserved, m.stack_reserved);
    into.heap_used = std::max(into.heap_used, m.heap_used);
    into.heap_reserved = std::max(into.heap_reserved, m.heap_reserved);
}

}  // namespace

MergedCampaign merge_campaign(const std::vector<ResultsFile> &files) {
    check_shards(files, &ResultsFile::campaign, "a soak's results, not a campaign's");
    const CampaignShardResults &first = *files.front().campaign;
    // A null pointer marks a part that no file has delivered yet.
    std::vector<const CampaignResult *> parts(first.parts_total, nullptr);
    MergedCampaign m;
    for (const ResultsFile &f : files) {
        double wall = 0;
        // A part index beyond the campaign's total, or one already filled, is refused here; a gap
        // can only be seen once all files are in.
        for (const auto &[index, part] : f.campaign->parts) {
            if (index >= parts.size() || parts[index] != nullptr)
                throw std::runtime_error("merge: " + f.path + ": part " + std::to_string(index) +
                                         " is not one of its own");
            parts[index] = &part;
            wall += part.wall_seconds;
        }
        m.longest_shard_seconds = std::max(m.longest_shard_seconds, wall);
    }
    for (std::size_t i = 0; i < parts.size(); i++) {
        if (!parts[i]) throw std::runtime_error("merge: no shard holds part " + std::to_string(i));
        merge(m.all, *parts[i]);
    }
    m.all.platform = first.platform;
    m.id = first.id;
    m.cfg.platform = first.platform;
    m.cfg.points = first.points;
    m.cfg.conversion_scale = first.scale;
    return m;
}

SoakResult merge_soak_results(const std::vector<SoakResult> &soaks, const std::vector<std::uint64_t> &seeds) {
    SoakResult all;
    if (soaks.empty()) return all;
    all.platform = soaks.front().platform;
    double period = 0, bus = 0, first_hour = 0, last_hour = 0;
    MemoryMark first{0, {}}, last{0, {}};
    for (std::size_t i = 0; i < soaks.size(); i++) {
        const SoakResult &r = soaks[i];
        all.virtual_time += r.virtual_time;
        all.wall_seconds += r.wall_seconds;
        all.measurements += r.measurements;
        all.measurements_shown += r.measurements_shown;
        all.shown += r.shown;
        all.passes += r.passes;
        all.correct += r.correct;
        all.silent_in_fault += r.silent_in_fault;
        all.silent_in_short += r.silent_in_short;
        all.power_on_in_fault += r.power_on_in_fault;
        all.unaccounted += r.unaccounted;
        all.wrong += r.wrong;
        all.stale += r.stale;
        for (std::size_t k = 0; k < all.faults.size(); k++) all.faults[k] += r.faults[k];
        all.timing_violations += r.timing_violations;
        if (r.clean_passes > 0) {
            // Read before clean_passes is added to below. The first soak with clean passes sets
            // the minima outright, because there is no earlier minimum to compare with; a soak
            // without clean passes is left out, as its figures would distort extremes and means.
            const bool none_yet = all.clean_passes == 0;
            all.period_min = none_yet ? r.period_min : std::min(all.period_min, r.period_min);
            all.period_max = std::max(all.period_max, r.period_max);
            all.bus_min = none_yet ? r.bus_min : std::min(all.bus_min, r.bus_min);
            all.bus_max = std::max(all.bus_max, r.bus_max);
            // Means are summed times their passes and divided after the loop. A mean of 10 over
            // 100 passes and one of 13 over 50 give (1000 + 650) / 150 = 11, not 11.5.
            const double w = double(r.clean_passes);
            period += r.period_mean_ns * w;
            bus += r.bus_mean_ns * w;
            first_hour += r.first_hour_mean_ns * w;
            last_hour += r.last_hour_mean_ns * w;
            all.clean_passes += r.clean_passes;
        }
        // Only the first and last mark of each soak are used, each raised to the highest over all
        // soaks.
        if (!r.memory.empty()) {
            max_into(first.memory, r.memory.front().memory);
            max_into(last.memory, r.memory.back().memory);
        }
        // Taken from the verdict of each soak. The two merged marks may come from different soaks,
        // so they are not compared to decide it.
        all.memory_grew = all.memory_grew || r.memory_grew;
        for (const std::string &p : r.problems) {
            // This leaves only the loop over problems; the counts of later soaks are still added.
            if (all.problems.size() == kMaxProblems) break;
            all.problems.push_back("seed " + std::to_string(i < seeds.size() ? seeds[i] : i) + ": " + p);
        }
    }
    if (all.clean_passes > 0) {
        const double n = double(all.clean_passes);
        all.period_mean_ns = period / n;
        all.bus_mean_ns = bus / n;
        all.first_hour_mean_ns = first_hour / n;
        all.last_hour_mean_ns = last_hour / n;
    }
    if (std::any_of(soaks.begin(), soaks.end(), [](const SoakResult &r) { return !r.memory.empty(); })) {
        // The soaks are laid end to end: the merged marks stand at 0 and at the sum of all virtual
        // times.
        last.at = all.virtual_time;
        all.memory = {first, last};
    }
    return all;
}

MergedSoak merge_soak(const std::vector<ResultsFile> &files) {
    check_shards(files, &ResultsFile::soak, "a campaign's results, not a soak's");
    std::vector<const SoakShardResults *> order(files.size());
    // Shard numbers start at 1, so shard 3 goes to slot 2. This relies on check_shards having
    // refused duplicates and gaps, which would leave a null slot for the loop below.
    for (const ResultsFile &f : files) order[f.soak->shard.k - 1] = &*f.soak;
    MergedSoak m;
    std::vector<SoakResult> soaks;
    for (const SoakShardResults *s : order) {
        soaks.push_back(s->result);
        m.seeds.push_back(s->seed);
    }
    m.all = merge_soak_results(soaks, m.seeds);
    m.id = order.front()->id;
    return m;
}

int merge_run(const std::vector<std::string> &paths, const std::string &doc, const std::string &csv) {
    std::vector<ResultsFile> files;
    for (const std::string &p : paths) files.push_back(read_results(p));
    if (files.empty()) throw std::runtime_error("merge: no results file");
    // If the files are mixed, the first one sets the expected kind and check_shards names the
    // first file of the other kind.
    if (files.front().campaign) {
        const MergedCampaign m = merge_campaign(files);
        std::fprintf(stderr,
                     "merge: %zu shards, %zu cases; the longest shard took %.0f s of wall time, all %.0f s\n",
                     files.size(), m.all.cases.size(), m.longest_shard_seconds, m.all.wall_seconds);
        // The CSV is passed as a function, so its text is built only if publish calls it.
        publish(campaign_section(m.all, m.cfg, m.id.heading), doc, m.id.section, csv,
                [&] { return campaign_csv(m.all); });
        return m.all.unacceptable() == 0 ? 0 : 1;
    }
    const MergedSoak m = merge_soak(files);
    std::string section = soak_section(m.all, m.id.heading);
    if (files.size() > 1) {
        char line[160];
        // Virtual time is in nanoseconds: four soaks totalling 7.2e13 ns are 20 h, shown as 5.00 h
        // each. The seeds are those of the first and the last shard.
        std::snprintf(line, sizeof line,
                      "- %zu independent soaks of %.2f h each, seeds %llu to %llu, merged\n", files.size(),
                      double(m.all.virtual_time) / 3600e9 / double(files.size()),
                      (unsigned long long)m.seeds.front(), (unsigned long long)m.seeds.back());
        // The line goes right after the first blank line of the section, so soak_section has to
        // keep one there.
        section.insert(section.find("\n\n") + 2, line);
    }
    publish(section, doc, m.id.section, csv, [&] { return soak_csv(m.all); });
    return m.all.ok() ? 0 : 1;
}

}  // namespace kestrel::reliability
