// The repeated mode's judge: a reading line is judged against the part of the
// row it names and the measurement it ended, whatever the count of the
// measurements before it.
#include "reliability/repeated_judge.h"

#include <gtest/gtest.h>

namespace kestrel::reliability {
namespace {

using sim::kMs;
using sim::Nanos;

// One printed reading: the temperature in hundredths of a degree, so -350 is -3.50 C, and the time
// the line ended.
struct Line {
    unsigned row;
    int hundredths;
    Nanos end;
};

TEST(RepeatedJudge, ALineIsJudgedByTheRowItNames) {
    struct Case {
        const char *what;
        unsigned per_pass;
        // Start times of the measurements counted on the bus. A failed one may be absent, so a
        // line can name row 2 while its measurement is the first entry here.
        std::vector<Nanos> began;  // as counted from the bus
        std::vector<Line> lines;
        Outcome outcome;
        bool lost_power = false;
        // Lines number the rows from 1, so 0 marks none as stale.
        unsigned stale_row = 0;  // its part's reading came from an older conversion
    } cases[] = {
        {"a pass of five, every line sound",
         5,
         {0, 200 * kMs, 400 * kMs},
         {{1, 2150, 190 * kMs}, {2, -350, 390 * kMs}, {3, 3000, 590 * kMs}},
         Outcome::Correct},
        {"a sound line of row 2 after a failed measurement of row 1 that the count missed",
         5,
         {200 * kMs},
         {{2, -350, 390 * kMs}},
         Outcome::Correct},
        {"... and the rest of the pass, one place behind the count",
         5,
         {200 * kMs, 400 * kMs, 600 * kMs},
         {{2, -350, 390 * kMs}, {3, 3000, 590 * kMs}, {4, 1850, 790 * kMs}},
         Outcome::Correct},
        {"a line under another row's number", 5, {0}, {{3, 2150, 190 * kMs}}, Outcome::Wrong},
        {"a row the selected-sensor mode does not measure", 1, {0}, {{2, -350, 190 * kMs}}, Outcome::Wrong},
        {"the right value, from an older conversion",
         5,
         {0},
         {{1, 2150, 190 * kMs}},
         Outcome::Stale,
         false,
         1},
        {"85.00 C after the part lost its power", 5, {0}, {{1, 8500, 190 * kMs}}, Outcome::PowerOn85, true},
        {"85.00 C of a part that kept it", 5, {0}, {{1, 8500, 190 * kMs}}, Outcome::Wrong},
        {"a measurement that showed no line", 5, {0, 200 * kMs}, {{1, 2150, 190 * kMs}}, Outcome::Chyba},
    };
    for (const auto &c : cases) {
        RepeatedRows rows;
        rows.per_pass = c.per_pass;
        // Row 1 is the first entry: row 3 should read 30.00 C, and 2150 under row 3 is Wrong
        // although it is row 1's value.
        rows.shown = {2150, -350, 3000, 1850, 4400};
        // The two 85.00 C cases differ in this flag alone: set, 8500 gives PowerOn85; clear, the
        // same line is Wrong.
        rows.lost_power = c.lost_power;
        rows.fresh = [&c](std::size_t row, Nanos, Nanos) { return row != c.stale_row; };
        std::vector<oracle::Message> messages;
        for (const Line &l : c.lines) {
            oracle::Message m;
            m.kind = oracle::MsgKind::Reading;
            m.number = l.row;
            m.hundredths = l.hundredths;
            m.end = l.end;
            messages.push_back(m);
        }
        std::string detail;
        // Both times of 3 s lie past the last line's end at 790 ms. The outcomes are compared as
        // names so that a failure shows them, and detail is streamed only after the judge has
        // filled it.
        EXPECT_STREQ(
            to_string(judge_repeated_lines(messages, c.began, 3 * sim::kSec, 3 * sim::kSec, rows, detail)),
            to_string(c.outcome))
            << c.what << ": " << detail;
    }
}

}  // namespace
}  // namespace kestrel::reliability
