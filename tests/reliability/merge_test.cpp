// Shards of a campaign and of a soak: the split of the parts, the results
// file read back as written, and the merge's order and accounting.
#include "reliability/merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "reliability/report.h"
#include "reliability/shard.h"

namespace kestrel::reliability {
namespace {

TEST(Shards, EveryPartInExactlyOneShardAndTheLoadsWithinOnePart) {
    const CampaignConfig cfg;  // every command and fault
    const std::vector<CampaignPart> parts = campaign_parts(cfg);
    ASSERT_EQ(parts.size(), kConsoleCommands.size() * kFaults.size());
    double largest = 0;
    for (const auto &p : parts) largest = std::max(largest, expected_cost(p.command, 16));
    for (unsigned n : {1u, 2u, 3u, 7u, 10u, 49u}) {
        std::set<std::size_t> seen;
        double lo = 1e300, hi = 0;
        for (unsigned k = 1; k <= n; k++) {
            const std::vector<CampaignPart> mine = shard_parts(parts, 16, Shard{k, n});
            double load = 0;
            for (std::size_t i = 0; i < mine.size(); i++) {
                // insert() reports false for an index already in the set, whether from this shard
                // or an earlier one. seen starts empty for each n, so its size after the last
                // shard shows whether a part was left out.
                EXPECT_TRUE(seen.insert(mine[i].index).second)
                    << "part " << mine[i].index << " twice, n " << n;
                if (i > 0) {
                    EXPECT_LT(mine[i - 1].index, mine[i].index) << "not in the campaign's order";
                }
                load += expected_cost(mine[i].command, 16);
            }
            lo = std::min(lo, load);
            hi = std::max(hi, load);
        }
        EXPECT_EQ(seen.size(), parts.size()) << n << " shards";
        EXPECT_LE(hi - lo, largest) << n << " shards";
    }
}

TEST(Shards, OnlyKOfNWithOneAtMostNIsAShard) {
    Shard s;
    ASSERT_FALSE(parse_shard("2/7", s));
    EXPECT_EQ(s.k, 2u);
    EXPECT_EQ(s.n, 7u);
    // Each string breaks at least one rule: k below 1 or above n, no slash, a side missing, a
    // sign, a third number, letters, a leading space. 1/9999999 has k within n, so only a ceiling
    // on n refuses it.
    for (const char *bad :
         {"0/3", "4/3", "3", "1/0", "/3", "2/", "-1/3", "1/3/4", "a/b", " 1/2", "1/9999999"}) {
        // No string in the list has 5 as its k, so a parser that stored k before it refused the
        // rest would show.
        Shard t{5, 9};
        const auto why = parse_shard(bad, t);
        ASSERT_TRUE(why) << bad;
        EXPECT_NE(why->find(bad), std::string::npos) << *why;
        EXPECT_EQ(t.k, 5u) << "left alone";
    }
}

// fault indexes kFaults, so it must be below that table's size. The numbers grow with point to
// keep two cases of one part apart.
CaseResult a_case(ConsoleCommand c, std::size_t fault, unsigned point, Outcome o, std::string detail) {
    return CaseResult{c, kFaults[fault], point, 40 + point, 1500 + point, "read", o, std::move(detail)};
}

/* A shard of two parts with unacceptable cases (their order is the findings' order). */
CampaignShardResults shard_of(unsigned k, std::size_t first_part) {
    // first_part is the index of the first of two consecutive parts: shard_of(1, 0) holds 0 and 1,
    // shard_of(2, 2) holds 2 and 3, which together make up parts_total. Each part's figures derive
    // from its index, so a part lost or doubled changes the merged result.
    CampaignShardResults r;
    r.id = RunIdentity{"1.2.3 (git abc)", "", "kestrel-reliability campaign --points 2", "campaign-host"};
    r.shard = Shard{k, 2};
    r.parts_total = 4;
    r.points = 2;
    r.scale = 0.25;
    for (std::size_t i = first_part; i < first_part + 2; i++) {
        CampaignResult p;
        p.points = 2;
        // Parts 0 to 3 take 1, 2, 3 and 4 s, 10 s in all, and their stack marks run from 700 to
        // 703, so the worst is the last part's.
        p.virtual_time = sim::Nanos(i + 1) * sim::kSec;
        p.worst = Memory{true, unsigned(700 + i), 1024, true, 40, 1024};
        // The lone quote here and the two-byte UTF-8 degree sign below have to survive the JSON
        // writer's escaping and the reader.
        p.cases.push_back(
            a_case(ConsoleCommand::Measure, i, 0, Outcome::Wrong, "1.snimac: \"" + std::to_string(i)));
        p.cases.push_back(a_case(ConsoleCommand::Measure, i, 1, Outcome::Hang, "no answer at all \xc2\xb0"));
        r.parts.emplace_back(i, p);
    }
    return r;
}

TEST(Results, ACampaignShardReadsBackAsWritten) {
    const CampaignShardResults w = shard_of(1, 0);
    const ResultsFile f = parse_results(to_json(w), "a.json");
    ASSERT_TRUE(f.campaign);
    EXPECT_FALSE(f.soak);
    const CampaignShardResults &r = *f.campaign;
    EXPECT_EQ(r.id, w.id);
    EXPECT_EQ(r.shard.text(), "1/2");
    ASSERT_EQ(r.parts.size(), w.parts.size());
    for (std::size_t i = 0; i < r.parts.size(); i++) {
        EXPECT_EQ(r.parts[i].first, w.parts[i].first);
        const CampaignResult &a = r.parts[i].second, &b = w.parts[i].second;
        EXPECT_EQ(a.virtual_time, b.virtual_time);
        EXPECT_EQ(a.worst.stack_used, b.worst.stack_used);
        EXPECT_EQ(campaign_findings(a), campaign_findings(b));
        EXPECT_EQ(campaign_table(a), campaign_table(b));
    }
}

TEST(Merge, PartsInTheCampaignsOrderWhateverTheOrderOfTheFiles) {
    const CampaignShardResults one = shard_of(1, 0), two = shard_of(2, 2);
    // direct is built part by part in index order, without files, as the expected result; the
    // files then go in with shard 2 first, so merge_campaign has to restore the order itself.
    CampaignResult direct;
    for (const auto *s : {&one, &two})
        for (const auto &p : s->parts) merge(direct, p.second);
    const std::vector<ResultsFile> files = {parse_results(to_json(two), "two.json"),
                                            parse_results(to_json(one), "one.json")};
    const MergedCampaign m = merge_campaign(files);
    EXPECT_EQ(campaign_findings(m.all), campaign_findings(direct));
    EXPECT_EQ(campaign_section(m.all, m.cfg, m.id.heading), campaign_section(direct, m.cfg, m.id.heading));
    EXPECT_EQ(m.all.worst.stack_used, 703u);
    EXPECT_EQ(m.all.virtual_time, 10 * sim::kSec);
}

// scale must be at least 1, because timing_violations is scale - 1. The figures that grow with it
// let the sums, minima and maxima of two soaks be told from either input.
SoakResult a_soak(std::uint64_t scale) {
    SoakResult r;
    r.platform = Platform::Emu;
    r.virtual_time = sim::Nanos(scale) * 3600 * sim::kSec;
    r.wall_seconds = 10.5 * double(scale);
    r.measurements = 1000 * scale;
    r.passes = 200 * scale;
    r.correct = 990 * scale;
    r.silent_in_fault = 8 * scale;
    r.silent_in_short = 3 * scale;
    r.power_on_in_fault = scale;
    r.unaccounted = scale;
    r.wrong = scale;
    r.stale = 0;
    for (std::size_t i = 0; i < r.faults.size(); i++) r.faults[i] = i + scale;
    r.clean_passes = 100 * scale;
    r.period_min = sim::Nanos(3590 + scale) * sim::kMs;
    r.period_max = sim::Nanos(3600 + scale) * sim::kMs;
    r.period_mean_ns = 3595e6 + double(scale) * 1e6;
    r.bus_min = sim::Nanos(3490 + scale) * sim::kMs;
    r.bus_max = sim::Nanos(3500 + scale) * sim::kMs;
    r.bus_mean_ns = 3495e6 + double(scale) * 1e6;
    r.first_hour_mean_ns = 3494e6;
    r.last_hour_mean_ns = 3496e6;
    r.timing_violations = scale - 1;
    r.memory = {MemoryMark{sim::kSec, Memory{true, unsigned(800 + scale), 1024, true, 280, 1024}},
                MemoryMark{r.virtual_time, Memory{true, unsigned(810 + scale), 1024, true, 280, 1024}}};
    // Set for scale 2 alone, so a merge of scales 1 and 2 has to carry the flag over from one
    // input.
    r.memory_grew = scale == 2;
    for (std::uint64_t i = 0; i < 15; i++) r.problems.push_back("problem " + std::to_string(i));
    return r;
}

TEST(Results, ASoakReadsBackAsWritten) {
    SoakShardResults w;
    w.id = RunIdentity{"1.2.3", "12 bytes, FNV-1a 00", "kestrel-reliability soak --hours 2", "soak-emu"};
    w.shard = Shard{2, 3};
    // 2^64 - 1 is the largest 64-bit seed; a reader that went through double, exact only to 2^53,
    // would return another number.
    w.seed = 18446744073709551615ull;
    w.result = a_soak(3);
    const ResultsFile f = parse_results(to_json(w), "s.json");
    ASSERT_TRUE(f.soak);
    EXPECT_EQ(f.soak->seed, w.seed);
    EXPECT_EQ(f.soak->id, w.id);
    EXPECT_EQ(soak_report(f.soak->result), soak_report(w.result));
    EXPECT_EQ(soak_csv(f.soak->result), soak_csv(w.result));
    EXPECT_EQ(f.soak->result.memory_grew, w.result.memory_grew);
}

TEST(Merge, SoaksAddUpToOneAccounting) {
    const SoakResult a = a_soak(1), b = a_soak(2);
    const SoakResult m = merge_soak_results({a, b}, {7, 8});
    EXPECT_EQ(m.virtual_time, 3 * 3600 * sim::kSec);
    EXPECT_EQ(m.measurements, 3000u);
    EXPECT_EQ(m.correct, 2970u);
    EXPECT_EQ(m.unaccounted, 3u);
    EXPECT_EQ(m.faults[4], a.faults[4] + b.faults[4]);
    EXPECT_EQ(m.timing_violations, 1u);
    EXPECT_EQ(m.clean_passes, 300u);
    EXPECT_EQ(m.period_min, a.period_min);
    EXPECT_EQ(m.period_max, b.period_max);
    // Weighted by clean passes: 3596 ms over 100 and 3597 ms over 200 give about 3596.67 ms, where
    // a plain average would give 3596.5.
    EXPECT_DOUBLE_EQ(m.period_mean_ns, (a.period_mean_ns * 100 + b.period_mean_ns * 200) / 300);
    // Two marks from each soak come down to two, and the last holds 812, b's final mark, against
    // a's 811.
    ASSERT_EQ(m.memory.size(), 2u);
    EXPECT_EQ(m.memory.back().memory.stack_used, 812u);
    EXPECT_TRUE(m.memory_grew);
    ASSERT_EQ(m.problems.size(), 20u);  // the first twenty
    EXPECT_EQ(m.problems.front(), "seed 7: problem 0");
    // Seed 7 fills 15 of the 20 places, which leaves five for seed 8, problems 0 to 4.
    EXPECT_EQ(m.problems.back(), "seed 8: problem 4");
    EXPECT_FALSE(m.ok());
}

}  // namespace
}  // namespace kestrel::reliability
