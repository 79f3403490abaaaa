// The firmware on a mixed bus, on both platforms: the search lists every
// family; keys 1, 7, 8, 9 and the repeated mode measure and set the parts of
// the DS18B20's format (DS18B20, DS1822) and refuse the others with "Chyba"
// (the repeated mode leaves them out), sending them no function command: a
// DS18S20's +25 C decoded as a DS18B20's would read 3.12 C, and a setting
// would change its alarm thresholds.
#include "onewire/families.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "onewire/bus.h"
#include "oracles/console_grammar.h"
#include "support/session.h"

namespace kestrel::test {
namespace {

constexpr sim::Nanos kMeasure = 1500 * sim::kMs;  // quiet long enough to outlast a conversion

struct Family {
    const char *part;
    double celsius;
    const char *reading;  // key 1's answer after "N.snimac: ", or nullptr: Chyba
};
const Family kFamilies[] = {
    {"ds18b20", 21.5, "21.50 C"},
    {"ds1822", -3.5, "-3.50 C"},
    {"ds18s20", 25.0, nullptr},
    {"ds2401", 25.0, nullptr},
};

class MixedBusTest : public ::testing::TestWithParam<Platform> {
  protected:
    void SetUp() override {
        std::vector<sim::PartConfig> parts;
        for (std::size_t i = 0; i < std::size(kFamilies); i++) {
            sim::PartConfig c;
            c.family = sim::part_family(kFamilies[i].part)->code;
            c.seed = 60 + i;
            c.temperature = kFamilies[i].celsius;
            parts.push_back(c);
        }
        session = std::make_unique<Session>(GetParam(), parts);
        ASSERT_EQ(session->boot(), menu_text());
        oracle::ConsoleRecogniser r;
        r.feed(session->key("4", kMeasure));
        ASSERT_TRUE(r.ok()) << r.error();
        for (const oracle::Message &m : r.messages()) {
            if (m.kind != oracle::MsgKind::ListLine) continue;
            for (std::size_t i = 0; i < session->sensor_count(); i++)
                if (sim::console_hex(session->part(i).rom()) == m.hex) rows.push_back(i);
        }
    }
    /* Function commands the part in row r was sent since the recorder was cleared. */
    std::size_t functions_to(std::size_t part) {
        std::size_t n = 0;
        for (const auto &t : session->board().onewire().recorder().transactions())
            n += t.rom == session->part(part).rom() && t.function_command ? 1 : 0;
        return n;
    }
    std::unique_ptr<Session> session;
    std::vector<std::size_t> rows;  // the part in each list row
};

TEST_P(MixedBusTest, TheSearchListsEveryFamily) {
    ASSERT_EQ(rows.size(), std::size(kFamilies));
    std::set<std::size_t> listed(rows.begin(), rows.end());
    EXPECT_EQ(listed.size(), std::size(kFamilies));
}

TEST_P(MixedBusTest, KeysMeasureAndSetTheDs18b20sFormatAndRefuseTheRest) {
    ASSERT_EQ(rows.size(), std::size(kFamilies));
    session->board().onewire().recorder().clear();
    for (std::size_t r = 0; r < rows.size(); r++) {
        const Family &f = kFamilies[rows[r]];
        SCOPED_TRACE(f.part);
        if (r > 0) {
            ASSERT_EQ(session->key("3"), crlf("Vybran snimac: " + std::to_string(r + 1) + "\n"));
        }
        const std::string n = std::to_string(r + 1);
        const char *verdict = f.reading ? "Hotovo\n" : "Chyba\n";
        EXPECT_EQ(session->key("1", kMeasure),
                  crlf(f.reading ? n + ".snimac: " + f.reading + "\n" : "Chyba\n"));
        EXPECT_EQ(session->key("9", kMeasure),
                  crlf(std::string("Nastavuji 9b rozliseni pro zvoleny citac\n") + verdict));
        EXPECT_EQ(session->key("7", kMeasure), crlf(std::string("Nahrat nastaveni na EEPROM\n") + verdict));
        EXPECT_EQ(session->key("8", kMeasure),
                  crlf(std::string("Nastavuji 12b rozliseni pro zvoleny citac\n") + verdict));
        if (!f.reading) {
            EXPECT_EQ(functions_to(rows[r]), 0u) << "refused before any function command";
        }
    }
    // The DS18S20 keeps the thresholds it came with.
    for (std::size_t i = 0; i < session->sensor_count(); i++) {
        if (std::string(kFamilies[i].part) != "ds18s20") continue;
        EXPECT_EQ(session->sensor(i).scratchpad()[2], 0x4B);
        EXPECT_EQ(session->sensor(i).scratchpad()[3], 0x46);
    }
}

TEST_P(MixedBusTest, TheRepeatedModeShowsTheDs18b20sFormatOnly) {
    ASSERT_EQ(rows.size(), std::size(kFamilies));
    ASSERT_EQ(session->key("6"), crlf("Mod - vsechny snimac\n"));
    ASSERT_EQ(session->key("2"), crlf("Opakovany vypis - ON\n"));
    oracle::ConsoleRecogniser r;
    r.feed(session->run_for(4 * sim::kSec));
    session->key("2", kMeasure);
    ASSERT_TRUE(r.ok()) << r.error();
    std::map<unsigned, int> shown;  // row -> readings
    for (const oracle::Message &m : r.messages()) {
        if (m.kind == oracle::MsgKind::Reading) shown[m.number]++;
    }
    for (std::size_t row = 0; row < rows.size(); row++) {
        const Family &f = kFamilies[rows[row]];
        SCOPED_TRACE(f.part);
        if (f.reading)
            EXPECT_GE(shown[unsigned(row + 1)], 2);
        else
            EXPECT_EQ(shown.count(unsigned(row + 1)), 0u) << "left out, as a failed measurement is";
    }
}

INSTANTIATE_TEST_SUITE_P(Platforms, MixedBusTest, ::testing::ValuesIn(available_platforms()),
                         [](const auto &info) { return std::string(to_string(info.param)); });

}  // namespace
}  // namespace kestrel::test
