// Faults the fuzzers and the campaign found in the firmware, as the tests that
// show them mended (the one that needs the fuzzers' bus device on the line is
// in tests/fuzz/findings_test.cpp).
#include <gtest/gtest.h>

#include "board/uart0.h"
#include "faults/fault.h"
#include "support/session.h"

namespace kestrel::test {
namespace {

constexpr sim::Nanos kMeasure = 1500 * sim::kMs;

sim::RomCode code(std::uint8_t second) {
    sim::RomCode c{0x28, second, 0, 0, 0, 0, 0, 0};
    c[7] = sim::crc8(c.data(), 7);
    return c;
}

class Findings : public ::testing::TestWithParam<Platform> {};

// A line held low reads as a presence and as all-zero bits, and the all-zero
// code passes the CRC: the search stored 00 00 00 00 00 00 00 00 before failing
// in its second pass. The reset now tells the short from a presence.
TEST_P(Findings, ShortedLineLeavesNoCodeInTheList) {
    Session s(GetParam(), {sensor_config(41, 20.0)});
    s.skip_timing_check();
    s.boot();
    s.board().onewire().set_short(true);
    EXPECT_EQ(s.key("4", kMeasure), crlf("Nacitam snimace ...\nChyba\n"));
    EXPECT_EQ(s.key("5"), crlf("\nVypis ROM adres v 0x\n")) << "no code of no part";
}

// With the line held low, keys 8, 9 and 7 reported success: the reset took the
// short for a presence and nothing is read back.
TEST_P(Findings, ShortedLineIsNoSuccessForSettings) {
    Session s(GetParam(), {sensor_config(42, 20.0)});
    s.skip_timing_check();
    s.boot();
    ASSERT_NE(s.key("4", kMeasure).find("Hotovo"), std::string::npos);
    s.board().onewire().set_short(true);
    EXPECT_EQ(s.key("8"), crlf("Nastavuji 12b rozliseni pro zvoleny citac\nChyba\n"));
    EXPECT_EQ(s.key("9"), crlf("Nastavuji 9b rozliseni pro zvoleny citac\nChyba\n"));
    EXPECT_EQ(s.key("7"), crlf("Nahrat nastaveni na EEPROM\nChyba\n"));
    s.board().onewire().set_short(false);
    s.run_for(5 * sim::kMs);
    EXPECT_EQ(s.key("8"), crlf("Nastavuji 12b rozliseni pro zvoleny citac\nHotovo\n"));
}

// A part that loses its power between CONVERT T and READ SCRATCHPAD (brown-out,
// bad contact) sends its power-on scratchpad, 85.00 C, and the console shows it
// as the reading it is: one conversion and one read per key, no second
// measurement, whether the part lost its power or really is at 85 C.
TEST_P(Findings, BrownOutDuringAConversionShows85WithOneConversionPerKey) {
    Session s(GetParam(), {sensor_config(43, 20.0)});
    s.boot();
    ASSERT_NE(s.key("4", kMeasure).find("Hotovo"), std::string::npos);
    ASSERT_EQ(s.key("1", kMeasure), crlf("1.snimac: 20.00 C\n"));
    unsigned converts = 0, reads = 0;
    s.board().onewire().recorder().on_transaction([&](const sim::Transaction &tx) {
        if (tx.function_command == std::uint8_t{0x44}) converts++;
        if (tx.function_command == std::uint8_t{0xBE}) reads++;
    });
    sim::FaultPlan plan(s.board().clock(), s.board().onewire());
    plan.at(s.now() + 300 * sim::kMs, sim::FaultKind::PowerOnReset, &s.sensor(0));
    EXPECT_EQ(s.key("1", kMeasure), crlf("1.snimac: 85.00 C\n"));
    EXPECT_EQ(converts, 1u);
    EXPECT_EQ(reads, 1u);
    s.sensor(0).set_temperature(85.0);
    EXPECT_EQ(s.key("1", kMeasure), crlf("1.snimac: 85.00 C\n"));
    EXPECT_EQ(converts, 2u);
    EXPECT_EQ(reads, 2u);
    s.board().onewire().recorder().on_transaction(nullptr);
    EXPECT_EQ(s.key("1", kMeasure), crlf("1.snimac: 85.00 C\n"));
}

// Parts A and B first differ at bit 8. B vanishes once the first pass has found
// A: the second pass, sent down B's branch, sees A's bits alone and comes back
// with A, which the search stored a second time and reported as success.
TEST_P(Findings, SearchThatComesBackToACodeFailsAndListsEachPartOnce) {
    sim::Ds18b20Config a = sensor_config(44, 20.0), b = sensor_config(45, 21.0);
    a.rom = code(0x00);
    b.rom = code(0x01);
    Session s(GetParam(), {a, b});
    s.boot();
    unsigned passes = 0;
    s.board().onewire().recorder().on_transaction([&](const sim::Transaction &tx) {
        if (tx.rom_command == std::uint8_t{0xF0} && ++passes == 1)
            s.board().clock().after(1 * sim::kMs, [&] { s.sensor(1).unplug(); });
    });
    EXPECT_EQ(s.key("4", kMeasure), crlf("Nacitam snimace ...\nChyba\n"));
    s.board().onewire().recorder().on_transaction(nullptr);
    EXPECT_EQ(s.key("5"), crlf("\nVypis ROM adres v 0x\n1 : " + console_hex(*a.rom) + "\n")) << "A once";
    s.sensor(1).replug();
    s.run_for(5 * sim::kMs);
    EXPECT_EQ(s.key("4", kMeasure), crlf("Nacitam snimace ...\n1 : " + console_hex(*a.rom) +
                                         "\n2 : " + console_hex(*b.rom) + "\nHotovo\n"));
}

INSTANTIATE_TEST_SUITE_P(Platforms, Findings, ::testing::ValuesIn(available_platforms()),
                         [](const auto &info) { return std::string(to_string(info.param)); });

}  // namespace
}  // namespace kestrel::test
