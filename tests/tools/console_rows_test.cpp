// Sensor numbers a user can follow: the bus's sensor N and the console's row
// differ after a search, and every fault message names the code and the row.
#include "frontend/console_rows.h"

#include <gtest/gtest.h>

#include <cctype>

#include "frontend/rig.h"
#include "onewire/rom.h"
#include "testbench/testbench.h"

namespace kestrel::tools {
namespace {

using sim::kMs;
using sim::kSec;

// One call per byte, so ConsoleRows has to remember where it is in a line and in a listing from
// one call to the next.
void feed(ConsoleRows &rows, const std::string &text) {
    for (char c : text) rows.feed(static_cast<std::uint8_t>(c), 0);
}

const sim::RomCode kA = sim::rom_from_seed(1), kB = sim::rom_from_seed(2), kC = sim::rom_from_seed(3);

// Numbers the codes from 1 in the order given: {kB, kA} gives the heading, "1 : " with kB, "2 : "
// with kA, then the verdict, so the row expected for kA is 2.
std::string search_listing(const std::vector<sim::RomCode> &codes, const char *verdict = "Hotovo") {
    std::string s = "Nacitam snimace ...\r\n";
    for (std::size_t i = 0; i < codes.size(); ++i)
        s += std::to_string(i + 1) + " : " + sim::console_hex(codes[i]) + "\r\n";
    return s + verdict + "\r\n";
}

struct RowsCase {
    const char *what;
    std::string console;
    // Empty in two different situations, which known tells apart: no list can be relied on, or
    // there is a list and kA is not in it.
    std::optional<unsigned> row_a;  // kA's row
    bool known;
};

class Rows : public ::testing::TestWithParam<RowsCase> {};

TEST_P(Rows, FollowWhatTheConsoleListedLast) {
    ConsoleRows rows;
    feed(rows, GetParam().console);
    EXPECT_EQ(rows.known(), GetParam().known) << GetParam().what;
    EXPECT_EQ(rows.row_of(kA), GetParam().row_a) << GetParam().what;
}

// The last row walks through three states: the first search puts kA in row 1, the failed search
// makes the rows unknown, and the listing of key 5, which has a heading of its own and no verdict,
// makes them known again with kA in row 2.
INSTANTIATE_TEST_SUITE_P(
    Table, Rows,
    ::testing::Values(RowsCase{"nothing listed yet", "Opakovany vypis - ON\r\n", std::nullopt, false},
                      RowsCase{"a search", search_listing({kB, kA}), 2, true},
                      RowsCase{"a later search replaces it", search_listing({kB, kA}) + search_listing({kA}),
                               1, true},
                      RowsCase{"a listing without the code", search_listing({kB, kC}), std::nullopt, true},
                      // The list a failed search leaves is not shown: no row is sure.
                      RowsCase{"a failed search", search_listing({kA}) + "Nacitam snimace ...\r\nChyba\r\n",
                               std::nullopt, false},
                      RowsCase{"key 5 after it",
                               search_listing({kA}) + "Nacitam snimace ...\r\nChyba\r\n" +
                                   "\r\nVypis ROM adres v 0x\r\n1 : " + sim::console_hex(kC) +
                                   "\r\n2 : " + sim::console_hex(kA) + "\r\n",
                               2, true}),
    [](const ::testing::TestParamInfo<RowsCase> &info) {
        std::string n;
        // GoogleTest takes only letters, digits and underscores in a case name, so "key 5 after
        // it" becomes key_5_after_it.
        for (const char *c = info.param.what; *c; ++c)
            n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return n;
    });

TEST(DescribeSensor, NamesTheCodeAndTheRowWhenKnown) {
    ConsoleRows rows;
    const std::string hex = sim::to_hex(kA);
    EXPECT_EQ(describe_sensor(1, kA, nullptr), "sensor 1 (" + hex + ")");
    // Rows that have seen no listing read the same as no rows at all: the text must not claim that
    // the code is missing from a list nobody has shown.
    EXPECT_EQ(describe_sensor(1, kA, &rows), "sensor 1 (" + hex + ")");
    feed(rows, search_listing({kB, kA}));
    EXPECT_EQ(describe_sensor(1, kA, &rows), "sensor 1 (" + hex + ", console row 2)");
    feed(rows, search_listing({kB}));
    EXPECT_EQ(describe_sensor(1, kA, &rows), "sensor 1 (" + hex + ", not in the console's list)");
}

// The firmware's own search on the default bus lists bus sensor 1 second: the
// fault message for "u 1" says it is the console's row 2.
TEST(RigWho, NamesTheConsoleRowTheFirmwareListed) {
    testbench::Bench bench(testbench::Platform::Host);
    Rig rig(bench, default_rig(3));
    // Attached before the bench starts, so that it is already listening when the board sends its
    // first byte.
    ConsoleRows rows(bench.board().uart0());
    rig.set_console_rows(&rows);
    bench.start();
    const std::string one = sim::to_hex(rig.sensor(0).rom());
    EXPECT_EQ(rig.who(1), "sensor 1 (" + one + ")");
    bench.run_for(500 * kMs);
    bench.type("4");
    ASSERT_TRUE(bench.run_while_not([&] { return bench.output().find("Hotovo\r\n") != std::string::npos; },
                                    3 * kSec));
    const std::size_t listed = bench.output().find(" : " + sim::console_hex(rig.sensor(0).rom()));
    ASSERT_NE(listed, std::string::npos) << bench.output();

    // The character just before " : " is the row number's last digit, which is the whole number as
    // long as the rows stay below 10.
    const char row = bench.output()[listed - 1];
    EXPECT_EQ(rig.who(1), "sensor 1 (" + one + ", console row " + row + ")");
    EXPECT_EQ(rig.console_row(1), static_cast<unsigned>(row - '0'));
    // If both numbers were 1, a message that printed the bus number as the row would pass
    // unnoticed.
    EXPECT_NE(row, '1') << "the default bus lists sensor 1 elsewhere: the case this guards is gone";
    EXPECT_EQ(rig.who(0), "every sensor");
}

}  // namespace
}  // namespace kestrel::tools
