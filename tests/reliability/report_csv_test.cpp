// The CSV beside the Markdown: the campaign's table and the soak's figures, the
// time-left estimate of the progress line, and a write that fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "reliability/report.h"
#include "support/temp_dir.h"

namespace kestrel::reliability {
namespace {

TEST(CampaignCsv, ARowPerCommandAndFaultAColumnPerOutcome) {
    CampaignResult r;
    auto add = [&](ConsoleCommand c, const CampaignFault &f, Outcome o) {
        r.cases.push_back({c, f, 0, 0, 0, "read", o, ""});
    };
    // One cell with three cases: its row must read 3 points, 1 Correct, 2 Chyba, in the order of
    // the Outcome values and not of the calls here.
    add(ConsoleCommand::Measure, kFaults[0], Outcome::Chyba);
    add(ConsoleCommand::Measure, kFaults[0], Outcome::Chyba);
    add(ConsoleCommand::Measure, kFaults[0], Outcome::Correct);
    add(ConsoleCommand::Search, kFaults[5], Outcome::Wrong);
    const std::string csv = campaign_csv(r);
    std::string head = "key,command,fault,points";
    for (std::size_t o = 0; o < kOutcomes; o++)
        head += std::string(",\"") + to_string(static_cast<Outcome>(o)) + "\"";
    const std::string measure = std::string("\"") + key_label(ConsoleCommand::Measure) + "\"," +
                                to_string(ConsoleCommand::Measure) + ",\"" + kFaults[0].label + "\",3,1,2,";
    EXPECT_EQ(csv.substr(0, head.size() + 1), head + "\n") << csv;
    EXPECT_NE(csv.find("\n" + measure), std::string::npos) << csv;
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3) << csv;  // the heading and two cells
}

TEST(SoakCsv, FigureValueRows) {
    SoakResult r;
    r.virtual_time = 90 * sim::kSec;
    r.measurements = 120;
    r.unaccounted = 0;
    const std::string csv = soak_csv(r);
    // rfind with position 0 matches only at the start, so 0 means that the CSV begins with this
    // text.
    EXPECT_EQ(csv.rfind("figure,value\nvirtual_s,90\n", 0), 0u) << csv;
    EXPECT_NE(csv.find("\nmeasurements,120\n"), std::string::npos) << csv;
    EXPECT_NE(csv.find("\npass_min_ms,\n"), std::string::npos) << csv;  // no clean pass: nothing to measure
    // Once a clean pass is counted, the same field carries a value: 1500 us is printed as 1.5 ms.
    r.clean_passes = 3;
    r.period_min = 1500 * sim::kUs;
    EXPECT_NE(soak_csv(r).find("\npass_min_ms,1.5\n"), std::string::npos) << soak_csv(r);
}

TEST(TimeLeft, FromTheShareDoneAndTheTimeItTook) {
    // The rest is elapsed * (1 - share) / share: 60 s at 0.25 gives 180 s, and 1000 s at 0.1 gives
    // 9000 s, or 2 h 30 min. A share of 0 would divide by zero, so it gets its own text.
    EXPECT_EQ(time_left(0.25, 60), "about 3 min 0 s left");
    EXPECT_EQ(time_left(0.5, 10), "about 10 s left");
    EXPECT_EQ(time_left(0.1, 1000), "about 2 h 30 min left");
    EXPECT_EQ(time_left(0, 5), "time left unknown yet");
}

TEST(WriteFile, AFullDiskIsAnError) {
    // /dev/full is a Linux device that refuses writes with ENOSPC; elsewhere there is nothing to
    // test with.
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    std::string error;
    EXPECT_FALSE(write_file("/dev/full", std::string(1 << 16, 'x'), &error));
    EXPECT_NE(error.find("cannot write /dev/full: No space left on device"), std::string::npos) << error;
}

TEST(DocSection, ReplacesItsBlockAndLeavesThePageWholeWhenTheWriteFails) {
    const test::TempDir dir("doc");
    const std::string page = (dir / "page.md").string();
    ASSERT_TRUE(write_file(page, "intro\n<!-- s:begin -->\nold\n<!-- s:end -->\ntail\n", nullptr));
    std::string error;
    ASSERT_TRUE(update_doc_section(page, "s", "new\n", &error)) << error;
    const auto read = [&] {
        std::ifstream in(page);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(read(), "intro\n<!-- s:begin -->\nnew\n<!-- s:end -->\ntail\n");

    // Nothing can be written beside the page: an error, and the page as it was.
    std::filesystem::create_directory(page + ".tmp");
    // The directory made above holds the name page.md.tmp, so no file can be opened for writing
    // there. The update has to fail before it touches the page.
    EXPECT_FALSE(update_doc_section(page, "s", "newer\n", &error));
    EXPECT_NE(error.find("cannot write " + page), std::string::npos) << error;
    EXPECT_EQ(read(), "intro\n<!-- s:begin -->\nnew\n<!-- s:end -->\ntail\n");
}

TEST(DocSection, ALinkIsWrittenThroughAndOnlyARegularFileReplaced) {
    const test::TempDir dir("doc-link");
    const auto page = dir / "page.md", link = dir / "link.md";
    ASSERT_TRUE(write_file(page.string(), "intro\n", nullptr));
    std::filesystem::create_symlink(page, link);
    std::string error;
    ASSERT_TRUE(update_doc_section(link.string(), "s", "new\n", &error)) << error;
    // Renaming a new file over the link's own path would leave a regular file here and the old
    // text in page.md.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    std::ifstream in(page);
    // Without markers in the page, the section is appended after a blank line together with its
    // begin and end lines.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              "intro\n\n<!-- s:begin -->\nnew\n<!-- s:end -->\n");
    // A device is no page: read nothing of it, replace nothing.
    EXPECT_FALSE(update_doc_section("/dev/null", "s", "new\n", &error));
    EXPECT_NE(error.find("/dev/null: is a device"), std::string::npos) << error;
    // A replacement by rename would turn the device into a regular file for the whole system.
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
}

}  // namespace
}  // namespace kestrel::reliability
