// The short fault campaign: every command under every fault at a few points of
// its traffic, on the host build and on the real image. The full campaign is
// `kestrel-reliability campaign` (docs/reliability.md).
#include "reliability/campaign.h"

#include <gtest/gtest.h>

#include "support/test_name.h"

namespace kestrel::reliability {
namespace {

struct Case {
    Platform platform;
    ConsoleCommand command;
};

class ShortCampaign : public ::testing::TestWithParam<Case> {};

TEST_P(ShortCampaign, EveryOutcomeIsTheTruthOrAClearFailure) {
    CampaignConfig cfg;
    cfg.platform = GetParam().platform;
    cfg.commands = {GetParam().command};
    // The image runs at a few times real time: fewer points there.
    cfg.points = cfg.platform == Platform::Host ? 10 : 5;
    const CampaignResult r = run_campaign(cfg);
    ASSERT_FALSE(r.cases.empty());
    std::size_t correct = 0;
    for (const CaseResult &c : r.cases) {
        EXPECT_TRUE(acceptable(c.outcome))
            << to_string(c.fault) << " at edge " << c.edge << " (" << c.edge_kind
            << "): " << to_string(c.outcome) << ", " << c.detail;
        correct += c.outcome == Outcome::Correct;
    }
    // Faults late in the traffic (the last slots, after the conversion) change nothing.
    EXPECT_GT(correct, 0u);
    EXPECT_TRUE(r.worst.within()) << "stack " << r.worst.stack_used << " heap " << r.worst.heap_used;
    if (r.worst.stack_known) {
        EXPECT_GT(r.worst.stack_used, 0u);
    }
}

std::vector<Case> cases() {
    std::vector<Case> v;
    for (Platform p : testbench::available_platforms())
        for (ConsoleCommand c : kConsoleCommands) v.push_back({p, c});
    return v;
}

std::string name(const ::testing::TestParamInfo<Case> &info) {
    return ::kestrel::test::case_name(std::string(to_string(info.param.platform)) + "_" +
                                      to_string(info.param.command));
}

INSTANTIATE_TEST_SUITE_P(Commands, ShortCampaign, ::testing::ValuesIn(cases()), name);

}  // namespace
}  // namespace kestrel::reliability
