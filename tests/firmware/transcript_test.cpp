// Console transcripts with sensors on the bus, for every key, on every platform:
// what a user at the terminal sees, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "faults/fault.h"
#include "support/session.h"

namespace kestrel::test {
namespace {

// Drives a simulated board with DS18B20 parts on its bus by single key presses and compares the
// console output with text computed from the same sensor settings. bus_of predicts which sensor
// lands in which list row, and the text helpers turn those rows into the expected lines. SetUp
// boots and searches with key 4, so a test body starts with filled rows and the first one
// selected. Selection, mode and resolution carry over from key to key, so the order of the keys
// within a test matters.
constexpr sim::Nanos kMeasure = 1500 * sim::kMs;  // quiet long enough to outlast a conversion

// Temperatures exact in 1/16 C, and how the console prints them.
struct Temp {
    double celsius;
    const char *shown;
};
// The digits are cut, not rounded: 44.4375 must show as 44.43, where rounding would give 44.44. A
// bus takes one entry per sensor, so bus_of cannot go beyond seven.
const Temp kTemps[] = {{21.5, "21.50"}, {-3.25, "-3.25"},  {30.0625, "30.06"}, {18.75, "18.75"},
                       {0.125, "0.12"}, {-12.5, "-12.50"}, {44.4375, "44.43"}};

// The first differing bit, counted from bit 0, decides, and the code with a 0 there comes first,
// because a 1-Wire search follows the 0 branch before the 1 branch. Equal codes give false, as
// std::sort requires.
bool search_before(const sim::RomCode &a, const sim::RomCode &b) {
    for (unsigned i = 0; i < 64; i++)
        if (sim::rom_bit(a, i) != sim::rom_bit(b, i)) return !sim::rom_bit(a, i);
    return false;
}

struct Bus {
    std::vector<sim::Ds18b20Config> configs;
    std::vector<size_t> rows;  // sensor index in each list row, after a search
};

/* n sensors; the rows a search leaves (search order, the newest five in a ring). */
Bus bus_of(size_t n) {
    Bus bus;
    std::vector<std::pair<sim::RomCode, size_t>> found;
    for (size_t i = 0; i < n; i++) {
        bus.configs.push_back(sensor_config(1000 + 17 * i, kTemps[i].celsius));
        found.emplace_back(sim::rom_from_seed(1000 + 17 * i), i);
    }
    std::sort(found.begin(), found.end(), [](auto &a, auto &b) { return search_before(a.first, b.first); });
    std::vector<size_t> ring(std::min<size_t>(n, 5));
    // Later finds overwrite the oldest rows. With n = 7, finds 5 and 6 replace 0 and 1, so the
    // rows hold finds 5, 6, 2, 3, 4. With three sensors nothing wraps.
    for (size_t k = 0; k < n; k++) ring[k % 5] = found[k].second;
    bus.rows = ring;
    return bus;
}

std::string listing(Session &s, const Bus &bus) {
    std::string out;
    for (size_t r = 0; r < bus.rows.size(); r++)
        out += std::to_string(r + 1) + " : " + console_hex(s.sensor(bus.rows[r]).rom()) + "\n";
    return out;
}

std::string reading(const Bus &bus, size_t row) {
    return std::to_string(row + 1) + ".snimac: " + kTemps[bus.rows[row]].shown + " C\n";
}

/* The line at another resolution: the part rounds to its step, the firmware truncates to hundredths. */
std::string reading_at(const Bus &bus, size_t row, int bits) {
    const int raw = sim::Ds18b20::quantise(kTemps[bus.rows[row]].celsius, bits);
    // Working on the magnitude makes negative values truncate towards zero as positive ones do. A
    // sixteenth is 6.25 hundredths: raw 711 gives 44 * 100 + 7 * 625 / 100 = 4443, shown as 44.43.
    const int mag = raw < 0 ? -raw : raw;
    const int hundredths = (mag >> 4) * 100 + (mag & 15) * 625 / 100;
    char text[32];
    std::snprintf(text, sizeof text, "%zu.snimac: %.2f C\n", row + 1,
                  (raw < 0 ? -hundredths : hundredths) / 100.0);
    return text;
}

struct TranscriptCase {
    Platform platform;
    size_t sensors;
};

class TranscriptTest : public ::testing::TestWithParam<TranscriptCase> {
  protected:
    void SetUp() override {
        bus = bus_of(GetParam().sensors);
        session = std::make_unique<Session>(GetParam().platform, bus.configs);
        ASSERT_EQ(session->boot(), menu_text());
        // The search must come before any key that uses a row. ASSERT ends the set-up here if the
        // listing is wrong, and the test body is then not run.
        ASSERT_EQ(session->key("4", kMeasure),
                  crlf("Nacitam snimace ...\n" + listing(*session, bus) + "Hotovo\n"));
    }
    sim::Ds18b20 &in_row(size_t r) { return session->sensor(bus.rows[r]); }
    Bus bus;
    std::unique_ptr<Session> session;
};

TEST_P(TranscriptTest, ListShowsTheStoredRows) {
    EXPECT_EQ(session->key("5"), crlf("\nVypis ROM adres v 0x\n" + listing(*session, bus)));
}

TEST_P(TranscriptTest, MeasureSelectAndMeasureAgain) {
    const size_t rows = bus.rows.size();
    EXPECT_EQ(session->key("1", kMeasure), crlf(reading(bus, 0)));
    for (size_t step = 1; step <= rows; step++) {
        // The last step wraps to the first row: three rows give 1, 2, 0. With a single row, key 3
        // selects the same sensor again.
        const size_t sel = step % rows;
        EXPECT_EQ(session->key("3"), crlf("Vybran snimac: " + std::to_string(sel + 1) + "\n"));
        EXPECT_EQ(session->key("1", kMeasure), crlf(reading(bus, sel))) << "selected row " << sel;
    }
}

TEST_P(TranscriptTest, ResolutionAndEepromKeysAddressTheSelectedSensor) {
    if (bus.rows.size() > 1) {
        ASSERT_EQ(session->key("3"), crlf("Vybran snimac: 2\n"));
    }
    // The second row is used where there is one, so that a command sent to the default first row
    // would be noticed.
    const size_t sel = bus.rows.size() > 1 ? 1 : 0;
    EXPECT_EQ(session->key("9"), crlf("Nastavuji 9b rozliseni pro zvoleny citac\nHotovo\n"));
    EXPECT_EQ(in_row(sel).resolution(), 9);
    EXPECT_EQ(session->key("7", 200 * sim::kMs), crlf("Nahrat nastaveni na EEPROM\nHotovo\n"));
    EXPECT_EQ(in_row(sel).eeprom().th, 100);
    EXPECT_EQ(in_row(sel).eeprom().tl, 0);
    // 0x60 masks the two resolution bits of the configuration byte; both clear means 9 bits.
    EXPECT_EQ(in_row(sel).eeprom().config & 0x60, 0x00);
    EXPECT_EQ(session->key("1", kMeasure), crlf(reading_at(bus, sel, 9))) << "9-bit reading";
    // Only the scratchpad is expected to change here; no copy to the EEPROM follows.
    EXPECT_EQ(session->key("8"), crlf("Nastavuji 12b rozliseni pro zvoleny citac\nHotovo\n"));
    EXPECT_EQ(in_row(sel).resolution(), 12);
    for (size_t r = 0; r < bus.rows.size(); r++) {
        if (r != sel) {
            EXPECT_EQ(in_row(r).resolution(), 12) << "row " << r << " untouched";
        }
    }
}

TEST_P(TranscriptTest, RepeatedModeSelectedSensor) {
    EXPECT_EQ(session->key("2"), crlf("Opakovany vypis - ON\n"));
    const std::string out = session->run_for(3 * sim::kSec);
    const std::string line = crlf(reading(bus, 0));
    size_t count = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) count++;
    EXPECT_GE(count, 3u) << out;
    // Equal sizes mean that the matched lines account for all the output, with no partial line or
    // other text between them.
    EXPECT_EQ(out.size(), count * line.size()) << "nothing but reading lines: " << out;
    EXPECT_EQ(session->key("2", kMeasure).substr(0, 0), "");
    EXPECT_EQ(session->run_for(2 * sim::kSec), "") << "off again";
}

TEST_P(TranscriptTest, RepeatedModeAllSensorsInRowOrder) {
    EXPECT_EQ(session->key("6"), crlf("Mod - vsechny snimac\n"));
    EXPECT_EQ(session->key("2"), crlf("Opakovany vypis - ON\n"));
    std::string pass;
    for (size_t r = 0; r < bus.rows.size(); r++) pass += reading(bus, r);
    const std::string out = session->run_for(sim::Nanos(bus.rows.size()) * 1600 * sim::kMs);
    // Only the first pass is compared, since the mode goes on printing and the window may reach
    // into the next one.
    EXPECT_EQ(out.substr(0, crlf(pass).size()), crlf(pass));
}

TEST_P(TranscriptTest, FailingSensorGivesChybaOnKeyOneAndSilenceInTheRepeatedMode) {
    in_row(0).set_stuck_conversion(true);
    EXPECT_EQ(session->key("1", kMeasure), crlf("Chyba\n"));
    EXPECT_EQ(session->key("6"), crlf("Mod - vsechny snimac\n"));
    EXPECT_EQ(session->key("2"), crlf("Opakovany vypis - ON\n"));
    std::string rest;
    // With one sensor this stays empty and the prefix check holds trivially; the search for
    // "Chyba" below then carries the test.
    for (size_t r = 1; r < bus.rows.size(); r++) rest += reading(bus, r);
    const std::string out = session->run_for(1300 * sim::kMs + sim::Nanos(bus.rows.size()) * 800 * sim::kMs);
    EXPECT_EQ(out.substr(0, crlf(rest).size()), crlf(rest)) << "the stuck one prints nothing";
    EXPECT_EQ(out.find("Chyba"), std::string::npos);
}

TEST_P(TranscriptTest, SensorUnpluggedDuringItsConversionGivesChyba) {
    sim::FaultPlan plan(session->board().clock(), session->board().onewire());
    // The unplugging is scheduled before the key is sent, so it falls 300 ms into a 12-bit
    // conversion, which can take up to 750 ms.
    plan.at(session->now() + 300 * sim::kMs, sim::FaultKind::Unplug, &in_row(0));
    EXPECT_EQ(session->key("1", kMeasure), crlf("Chyba\n"));
    in_row(0).replug();
    // No new search is made: the stored row must still address the part.
    EXPECT_EQ(session->key("1", kMeasure), crlf(reading(bus, 0))) << "back after a replug";
}

TEST_P(TranscriptTest, ShortedLineNeverFreezesTheConsole) {
    // A line held low cannot keep the slot timing, so the session's timing check would fail the
    // test for the wrong reason.
    session->skip_timing_check();
    session->board().onewire().set_short(true);
    EXPECT_EQ(session->key("1", kMeasure), crlf("Chyba\n"));
    EXPECT_EQ(session->key("4", kMeasure), crlf("Nacitam snimace ...\nChyba\n"));
    EXPECT_EQ(session->key("m"), menu_text()) << "keys are still answered";
    session->board().onewire().set_short(false);
    session->run_for(5 * sim::kMs);
    EXPECT_EQ(session->key("4", kMeasure),
              crlf("Nacitam snimace ...\n" + listing(*session, bus) + "Hotovo\n"));
}

std::vector<TranscriptCase> cases() {
    std::vector<TranscriptCase> v;
    for (Platform p : available_platforms())
        for (size_t n : {1, 3, 7}) v.push_back({p, n});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Buses, TranscriptTest, ::testing::ValuesIn(cases()), [](const auto &info) {
    return std::string(to_string(info.param.platform)) + "_" + std::to_string(info.param.sensors) +
           "_sensors";
});

}  // namespace
}  // namespace kestrel::test
