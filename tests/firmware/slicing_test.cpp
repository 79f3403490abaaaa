// A run does not depend on how it is sliced into turns: the same keys at the
// same virtual times give the same console bytes at the same times and the
// same 1-Wire edges, whatever the lengths of the turns between them.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "onewire/bus.h"
#include "support/session.h"

namespace kestrel::test {
namespace {

using sim::kMs;
using sim::kUs;
using sim::Nanos;

/* What a run leaves, as text a failed comparison shows. */
struct Outcome {
    std::string console;  // each byte with the time its frame ended
    std::vector<Nanos> edges;
};

/* The turn lengths of a run: random ones from a seed (1 ns .. longest) from
 * random_from to random_to, the fixed length elsewhere. */
struct Slicing {
    Nanos fixed = 2 * sim::kMs;
    unsigned seed = 0;
    Nanos longest = 0;
    Nanos random_from = 0;
    Nanos random_to = UINT64_MAX;
};

/* Menu, a search and a measurement: the keys are typed between turns, at the
 * same virtual times in every slicing. */
Outcome run(Platform platform, const Slicing &slicing) {
    Session s(platform, {sensor_config(1, 20.5), sensor_config(2, 23.0)});
    Outcome out;
    sim::LineSubscription watch = s.board().onewire().subscribe([&](const sim::LineEvent &e) {
        if (e.kind == sim::LineEvent::Kind::Level) out.edges.push_back(e.t);
    });
    std::mt19937_64 random(slicing.seed);
    auto turn = [&] {
        if (slicing.seed == 0 || s.now() < slicing.random_from || s.now() >= slicing.random_to) {
            return slicing.fixed;
        }
        return std::uniform_int_distribution<Nanos>(1, slicing.longest)(random);
    };
    auto run_to = [&](Nanos until) {
        while (s.now() < until) s.target().run_until(std::min(until, s.now() + turn()));
    };
    run_to(300 * kMs);
    s.console().type("4");
    run_to(600 * kMs);
    s.console().type("1");
    run_to(1800 * kMs);
    EXPECT_FALSE(s.target().halted()) << s.target().halt_reason();
    const auto &times = s.console().times();
    for (std::size_t i = 0; i < times.size(); i++)
        out.console += std::to_string(times[i]) + " " + std::to_string(s.console().all()[i]) + "\n";
    return out;
}

class SlicingTest : public ::testing::TestWithParam<Platform> {};

TEST_P(SlicingTest, TheSameRunHoweverItIsSliced) {
    const Outcome first = run(GetParam(), {.fixed = 2 * kMs});  // the front-end's turns
    ASSERT_NE(first.console.find(" 72\n"), std::string::npos) << "no 'H' of Hotovo: " << first.console;
    ASSERT_GT(first.edges.size(), 1000u);
    // One turn per phase, lengths that end turns inside bus slots and inside a
    // byte's frame, and random lengths from 5 ms down to under an access's
    // time (those only from the first key to the search's first slots).
    const Slicing slicings[] = {
        {.fixed = 10'000 * kMs},
        {.fixed = 1 * kMs},
        {.fixed = 3 * kMs},
        {.fixed = 777 * kUs},
        {.fixed = 50 * kMs},
        {.fixed = 13 * kUs},
        {.fixed = 37 * kUs},
        {.seed = 1, .longest = 5 * kMs},
        {.seed = 2, .longest = 40 * kUs},
        {.seed = 3, .longest = 900, .random_from = 300 * kMs, .random_to = 340 * kMs},
    };
    for (const Slicing &slicing : slicings) {
        const Outcome o = run(GetParam(), slicing);
        SCOPED_TRACE(::testing::Message() << "turns of " << slicing.fixed << " ns, seed " << slicing.seed);
        EXPECT_EQ(o.console, first.console);
        ASSERT_EQ(o.edges.size(), first.edges.size());
        const auto diff = std::mismatch(o.edges.begin(), o.edges.end(), first.edges.begin());
        EXPECT_TRUE(diff.first == o.edges.end()) << "edge " << (diff.first - o.edges.begin()) << " at "
                                                 << *diff.first << " ns, not " << *diff.second;
    }
}

INSTANTIATE_TEST_SUITE_P(Platforms, SlicingTest, ::testing::ValuesIn(available_platforms()),
                         [](const auto &info) { return std::string(to_string(info.param)); });

}  // namespace
}  // namespace kestrel::test
