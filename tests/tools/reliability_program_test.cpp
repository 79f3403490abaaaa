// kestrel-reliability's emulator campaign over several threads: the cases are
// shared out among workers and merged again, so the table must be the one a
// single thread writes (and, under ThreadSanitizer, the workers must share
// nothing unguarded).
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "subprocess.h"

namespace kestrel::test {
namespace {

/* The campaign's section without what differs between runs by design: the
 * command line that it echoes and the wall time. */
std::string without_run_details(const std::string &out) {
    std::string s = std::regex_replace(out, std::regex("--jobs [0-9]+"), "--jobs N");
    return std::regex_replace(s, std::regex("in [0-9.]+ s of wall time"), "in T s of wall time");
}

TEST(ReliabilityProgram, CampaignOverThreadsWritesTheTableOfOneThread) {
    if (!std::filesystem::exists(KESTREL_ELF_PATH)) GTEST_SKIP() << "no " KESTREL_ELF_PATH;
    std::vector<std::string> outs;
    for (const char *jobs : {"1", "3"}) {
        const ProcessResult r =
            run_process({KESTREL_RELIABILITY_PATH, "campaign", "--platform", "emu", "--points", "1",
                         "--command", "1", "--command", "4", "--jobs", jobs},
                        "", 120);
        ASSERT_EQ(r.exit_code, 0) << "--jobs " << jobs << ": " << r.err;
        outs.push_back(without_run_details(r.out));
    }
    EXPECT_NE(outs[0].find("| 4 | search | unplug | 1 |"), std::string::npos) << outs[0];
    EXPECT_EQ(outs[1], outs[0]);
}

}  // namespace
}  // namespace kestrel::test
