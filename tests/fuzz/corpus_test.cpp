// The committed corpus of every fuzzer, replayed through its target: the seeds
// and the inputs that once found a fault stay passing in every build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz/harness/targets.h"

namespace kestrel::fuzz {
namespace {

// Feeds each regular file of a fuzzer's corpus directory to that fuzzer's target function, which
// returns an empty string on success and otherwise the reason for the failure.
struct Target {
    const char *name;
    std::string (*run)(const std::uint8_t *, std::size_t);
};

class Corpus : public ::testing::TestWithParam<Target> {};

TEST_P(Corpus, EveryInputKeepsTheInvariants) {
    const std::filesystem::path dir = std::filesystem::path(KESTREL_FUZZ_CORPUS) / GetParam().name;
    // Checked first, because iterating over a missing directory would throw.
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    std::size_t inputs = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream f(entry.path(), std::ios::binary);
        const std::vector<char> data{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
        const std::string why =
            GetParam().run(reinterpret_cast<const std::uint8_t *>(data.data()), data.size());
        // EXPECT lets the remaining inputs run after a failure, so one pass names every bad file.
        EXPECT_EQ(why, "") << entry.path().filename();
        inputs++;
    }
    // An empty directory would otherwise pass without testing anything.
    EXPECT_GT(inputs, 0u);
}

// Each name serves as both corpus subdirectory and test name.
INSTANTIATE_TEST_SUITE_P(Targets, Corpus,
                         ::testing::Values(Target{"console", run_console}, Target{"bus", run_bus},
                                           Target{"crc", run_crc}, Target{"decode", run_decode}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrel::fuzz
