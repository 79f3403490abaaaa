// The console target's proven periods of the repeated mode, left out of a gap:
// the run that leaves them out sends the same bytes at the same virtual times
// and reaches the same verdict as the run that simulates every round, over the committed corpus
// and over random inputs made to spend their time in the repeated mode.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "fuzz/harness/console_repeats.h"
#include "fuzz/harness/targets.h"

namespace kestrel::fuzz {
namespace {

using Input = std::vector<std::uint8_t>;

struct Outcome {
    std::string verdict;
    ConsoleRun run;
};

Outcome run_with(const Input &in, bool skip, bool keep = true) {
    Outcome o;
    o.run.skip_periods = skip;
    o.run.keep_sent = keep;
    o.verdict = run_console(in.data(), in.size(), o.run);
    return o;
}

std::vector<Input> corpus() {
    std::vector<Input> inputs;
    const std::filesystem::path dir = std::filesystem::path(KESTREL_FUZZ_CORPUS) / "console";
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream f(entry.path(), std::ios::binary);
        inputs.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    return inputs;
}

/* Sensors of every kind, then a search, the repeated mode and keys among
 * long gaps: commands, their repeats, and bytes that are none. */
Input random_input(std::mt19937 &rng) {
    const auto byte = [&] { return static_cast<std::uint8_t>(rng()); };
    Input in;
    const unsigned sensors = 1 + rng() % 4;
    in.push_back(static_cast<std::uint8_t>(sensors));
    for (unsigned i = 0; i < sensors; i++) {
        in.push_back(byte());
        in.push_back(static_cast<std::uint8_t>(55 + rng() % 80));
        in.push_back(byte());
    }
    const char keys[] = "2222366689145mx\r";
    in.push_back('4');
    in.push_back(12);  // 500 ms
    in.push_back('2');
    in.push_back(static_cast<std::uint8_t>(rng() % 16));
    for (unsigned k = 0, n = 2 + rng() % 10; k < n; k++) {
        in.push_back(rng() % 5 == 0 ? byte() : static_cast<std::uint8_t>(keys[rng() % (sizeof keys - 1)]));
        in.push_back(static_cast<std::uint8_t>(rng() % 3 == 0 ? rng() % 16 : 12 + rng() % 4));
    }
    return in;
}

void expect_same(const Input &in, const std::string &name, std::uint64_t &skipped) {
    const Outcome full = run_with(in, false);
    const Outcome skip = run_with(in, true);
    // Not kept, the periods' bytes are counted instead of checked again: the same run.
    const Outcome counted = run_with(in, true, false);
    EXPECT_EQ(counted.verdict, full.verdict) << name;
    EXPECT_EQ(counted.run.skipped_ns, skip.run.skipped_ns) << name;
    EXPECT_EQ(full.run.skipped_ns, 0u) << name;
    EXPECT_EQ(skip.verdict, full.verdict) << name;
    EXPECT_EQ(skip.run.sent, full.run.sent) << name;
    EXPECT_EQ(skip.run.sent_at, full.run.sent_at) << name;
    skipped += skip.run.skipped_ns;
}

TEST(ConsolePeriods, LeftOutTheRunSendsTheSameBytesAtTheSameTimesAndReachesTheSameVerdict) {
    std::uint64_t skipped = 0;
    std::size_t n = 0;
    for (const Input &in : corpus()) expect_same(in, "corpus input " + std::to_string(n++), skipped);
    EXPECT_GT(skipped, 0u) << "no period was left out: the comparison shows nothing";

    std::mt19937 rng(20);
    skipped = 0;
    for (unsigned i = 0; i < 60; i++)
        expect_same(random_input(rng), "random input " + std::to_string(i), skipped);
    EXPECT_GT(skipped, 0u);
}

/* A period of two passes (the states alternate), proven, then met again after
 * a key at its second pass: its bytes are given from that pass on. */
TEST(ConsolePeriods, AKnownCycleMetAtAnyOfItsPassesGivesItsPeriodFromThere) {
    Repeats r;
    std::vector<Repeats::Sent> sent;
    EXPECT_FALSE(r.pass("A", 100, sent, 0, {5}));
    sent.push_back({'a', 130});
    EXPECT_FALSE(r.pass("B", 150, sent, 1, {6}));
    sent.push_back({'b', 170});
    sent.push_back({'c', 210});
    ASSERT_TRUE(r.pass("A", 210, sent, 2, {8}));
    EXPECT_EQ(r.period(), 110u);
    EXPECT_EQ(r.readings(), 2u);
    EXPECT_EQ(r.draws(), std::vector<std::uint64_t>{3});
    EXPECT_EQ(r.proven_at(), 210u);
    const auto times = [](const std::vector<Repeats::Sent> &bytes) {
        std::vector<std::pair<char, sim::Nanos>> out;
        for (const Repeats::Sent &b : bytes) out.emplace_back(char(b.data), b.at);
        return out;
    };
    using Bytes = std::vector<std::pair<char, sim::Nanos>>;
    EXPECT_EQ(times(r.round()), (Bytes{{'a', 30}, {'b', 70}, {'c', 110}}));

    r.done();
    EXPECT_FALSE(r.pass("A", 300, sent, 3, {9})) << "no passes until the next key";
    r.key();
    sent.clear();
    EXPECT_FALSE(r.pass("C", 1000, sent, 0, {20}));
    ASSERT_TRUE(r.pass("B", 1040, sent, 1, {21}));
    EXPECT_EQ(r.period(), 110u);
    EXPECT_EQ(r.readings(), 2u);
    EXPECT_EQ(r.draws(), std::vector<std::uint64_t>{3})
        << "the draws of the cycle, not of the passes since the key";
    EXPECT_EQ(times(r.round()), (Bytes{{'b', 20}, {'c', 60}, {'a', 90}}));
}

}  // namespace
}  // namespace kestrel::fuzz
