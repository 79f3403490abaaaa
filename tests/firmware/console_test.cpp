// Console transcripts in virtual time on a board without sensors: the keys that
// need no sensor, the silent ones, and the bus keys refusing an empty list.
#include <gtest/gtest.h>

#include "support/session.h"

namespace kestrel::test {
namespace {

class ConsoleTest : public ::testing::TestWithParam<Platform> {
  protected:
    void SetUp() override {
        session = std::make_unique<Session>(GetParam());
        ASSERT_EQ(session->boot(), menu_text());
    }
    std::unique_ptr<Session> session;
};

TEST_P(ConsoleTest, MenuOnceAfterResetThenNothingUntilAKey) {
    EXPECT_EQ(session->run_for(2 * sim::kSec), "");
    EXPECT_EQ(session->console().all(), menu_text());
}

TEST_P(ConsoleTest, StartUpReachesPeeWithTheWatchdogOffAndTheConsoleAt9615Baud) {
    auto &b = session->board();
    EXPECT_EQ(b.mcg_mode(), "PEE");
    EXPECT_EQ(b.core_hz(), 48000000u);
    EXPECT_EQ(b.bus_hz(), 24000000u);
    EXPECT_EQ(b.oscerclk_hz(), 8000000u);
    EXPECT_TRUE(b.watchdog_disabled());
    EXPECT_NEAR(b.uart0().bit_rate(), 9615.38, 0.01);
    EXPECT_TRUE(b.faults().empty());
    EXPECT_FALSE(b.primask()) << "interrupts enabled again after SystemInit";
}

TEST_P(ConsoleTest, BytesThatNameNoCommandAreSilent) {
    const std::string silent = std::string(
                                   "M\r\n \x80\xE9\xFF"
                                   "0:aZ") +
                               '\0';
    EXPECT_EQ(session->key(silent), "");
    // ... and changed nothing: the modes still switch on first.
    EXPECT_EQ(session->key("2"), crlf("Opakovany vypis - ON\n"));
}

TEST_P(ConsoleTest, MenuKeyReprintsTheMenu) {
    EXPECT_EQ(session->key("m"), menu_text());
}

TEST_P(ConsoleTest, RepeatedModeAndItsChoiceToggle) {
    struct Step {
        const char *key, *answer;
    } steps[] = {
        {"2", "Opakovany vypis - ON\n"}, {"2", "Opakovany vypis - OFF\n"}, {"6", "Mod - vsechny snimac\n"},
        {"6", "Mod - 1 snimac\n"},       {"6", "Mod - vsechny snimac\n"},  {"2", "Opakovany vypis - ON\n"},
    };
    for (const Step &s : steps) EXPECT_EQ(session->key(s.key), crlf(s.answer)) << "key " << s.key;
    // All-sensors mode with an empty list measures nothing; keys are still answered.
    EXPECT_EQ(session->run_for(500 * sim::kMs), "");
    EXPECT_EQ(session->key("6"), crlf("Mod - 1 snimac\n"));
    // Single-sensor mode on an empty list: each pass fails before any bus traffic, silently.
    EXPECT_EQ(session->run_for(500 * sim::kMs), "");
}

TEST_P(ConsoleTest, ListKeyOnTheEmptyListPrintsOnlyTheHeader) {
    EXPECT_EQ(session->key("5"), crlf("\nVypis ROM adres v 0x\n"));
}

TEST_P(ConsoleTest, SensorKeysRefuseAnEmptyList) {
    struct Step {
        const char *key, *answer;
    } steps[] = {
        {"1", "Chyba\n"},
        {"3", "Vybran snimac: 1\n"},
        {"7", "Nahrat nastaveni na EEPROM\nChyba\n"},
        {"8", "Nastavuji 12b rozliseni pro zvoleny citac\nChyba\n"},
        {"9", "Nastavuji 9b rozliseni pro zvoleny citac\nChyba\n"},
        {"4", "Nacitam snimace ...\nChyba\n"},  // no presence on a bus without devices
    };
    for (const Step &s : steps) EXPECT_EQ(session->key(s.key), crlf(s.answer)) << "key " << s.key;
}

INSTANTIATE_TEST_SUITE_P(Platforms, ConsoleTest, ::testing::ValuesIn(available_platforms()),
                         [](const auto &info) { return std::string(to_string(info.param)); });

}  // namespace
}  // namespace kestrel::test
