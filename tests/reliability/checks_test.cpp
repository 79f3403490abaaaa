// No failure reported as success, on both platforms: keys 8 and 9 read the
// setting back, key 7 awaits the copy and reads the EEPROM back, a search
// stores no code of eight zeros, and any bus size is searched (readings no part
// can send: tests/fuzz/findings_test.cpp, which has the fuzzers' bus device).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "board/uart0.h"
#include "support/session.h"

namespace kestrel::test {
namespace {

constexpr sim::Nanos kMeasure = 1500 * sim::kMs;
// Key 7 is silent for about 60 ms between its two lines: two reads, the copy and the recall.
constexpr sim::Nanos kSetting = 200 * sim::kMs;
const char *const kRes12 = "Nastavuji 12b rozliseni pro zvoleny citac\n";
const char *const kRes9 = "Nastavuji 9b rozliseni pro zvoleny citac\n";
const char *const kCopy = "Nahrat nastaveni na EEPROM\n";

/* Calls fn at `offset` after the n-th falling edge the master makes from now on (1 = the first). */
void at_master_edge(Session &s, unsigned n, sim::Nanos offset, std::function<void()> fn) {
    auto count = std::make_shared<unsigned>(0);
    auto id = std::make_shared<sim::LineSubscription>();
    *id = s.board().onewire().subscribe([&s, n, offset, fn, count, id](const sim::LineEvent &e) {
        if (e.kind != sim::LineEvent::Kind::Drive || e.who != sim::kMasterId || e.drive != sim::PinDrive::Low)
            return;
        if (++*count != n) return;
        s.board().clock().at(e.t + offset, fn);
    });
}

/* A session with one sensor, searched. */
std::unique_ptr<Session> searched(Platform p, sim::Ds18b20Config cfg = sensor_config(61, 20.0)) {
    auto s = std::make_unique<Session>(p, std::vector<sim::Ds18b20Config>{cfg});
    s->boot();
    EXPECT_NE(s->key("4", kMeasure).find("Hotovo"), std::string::npos);
    return s;
}

class Checks : public ::testing::TestWithParam<Platform> {};

// A part that answers the reset and then leaves the bus: no setting is
// confirmed. Edges count from the key: for 8 and 9 the write's reset is 1 and
// the read-back's 106; for 7 the first read's reset is 1, the copy's 154 (its
// command 227-234, then 10 ms of rest), the recall's 235, and its status polls
// begin at 316. A part that leaves during the copy keeps its old EEPROM; one
// that leaves after it holds the copy, which key 7 could not confirm.
TEST_P(Checks, APartThatLeavesAfterItsPresenceGivesChyba) {
    struct Case {
        const char *key;
        const char *first;
        unsigned edge;
        sim::Nanos offset;
        bool copied;
    } cases[] = {
        {"8", kRes12, 2, 5 * sim::kUs, false},  {"8", kRes12, 107, 5 * sim::kUs, false},
        {"9", kRes9, 2, 5 * sim::kUs, false},   {"9", kRes9, 107, 5 * sim::kUs, false},
        {"7", kCopy, 2, 5 * sim::kUs, false},   {"7", kCopy, 155, 5 * sim::kUs, false},
        {"7", kCopy, 234, 2 * sim::kMs, false}, {"7", kCopy, 317, 5 * sim::kUs, true},
    };
    auto s = searched(GetParam());
    ASSERT_EQ(s->key("9"), crlf(std::string(kRes9) + "Hotovo\n")) << "settings the EEPROM does not hold";
    for (const auto &c : cases) {
        sim::Ds18b20 &part = s->sensor(0);
        const auto eeprom = part.eeprom();
        at_master_edge(*s, c.edge, c.offset, [&part] { part.unplug(); });
        EXPECT_EQ(s->key(c.key, kSetting), crlf(std::string(c.first) + "Chyba\n"))
            << "key " << c.key << " edge " << c.edge;
        EXPECT_EQ(part.eeprom().th, c.copied ? 100 : eeprom.th) << "key " << c.key << " edge " << c.edge;
        part.replug();
        s->run_for(5 * sim::kMs);
        ASSERT_EQ(s->key("9"), crlf(std::string(kRes9) + "Hotovo\n")) << "back after the replug";
    }
}

// A write-1 slot of TH held low past the part's sample point: the part takes
// 0x60 for 0x64, and the read-back shows it. A bit flipped in the read-back
// fails its CRC: "Chyba" too, although the part holds the setting.
TEST_P(Checks, AMisreceivedBitOfThIsNoSuccess) {
    auto s = searched(GetParam());
    s->skip_timing_check();  // the glitch hides the master's own edge
    sim::OneWireLine &line = s->board().onewire();
    // TH is sent in the slots of edges 82-89; its bit 2 (a 1 in 0x64) is edge 84.
    at_master_edge(*s, 84, 5 * sim::kUs, [&] {
        line.set_short(true);
        s->board().clock().after(40 * sim::kUs, [&] { line.set_short(false); });
    });
    EXPECT_EQ(s->key("8"), crlf(std::string(kRes12) + "Chyba\n"));
    EXPECT_EQ(s->sensor(0).scratchpad()[2], 0x60) << "the part holds what it heard";
    // The read-back's TH byte: edge 106 is its reset, 80 write slots, then bytes 0 and 1.
    at_master_edge(*s, 106 + 80 + 17, 0, [&] { s->sensor(0).flip_read_bit(0); });
    EXPECT_EQ(s->key("9"), crlf(std::string(kRes9) + "Chyba\n"));
    EXPECT_EQ(s->sensor(0).resolution(), 9) << "it took the setting; the answer could not tell";
    EXPECT_EQ(s->key("8"), crlf(std::string(kRes12) + "Hotovo\n"));
    EXPECT_EQ(s->sensor(0).scratchpad()[2], 100);
}

// A part that copies for the data sheet's full 10 ms, with or without holding
// read slots low meanwhile (the data sheet gives the copy no status on the
// bus): no reset comes before the copy is done, and the EEPROM holds it.
TEST_P(Checks, APartCopyingForTheFullTenMillisecondsSeesNoResetBeforeItIsDone) {
    for (const bool status : {false, true}) {
        sim::Ds18b20Config cfg = sensor_config(62, 20.0);
        cfg.copy_time = 10 * sim::kMs;
        cfg.copy_status = status;
        auto s = searched(GetParam(), cfg);
        ASSERT_EQ(s->key("9"), crlf(std::string(kRes9) + "Hotovo\n"));
        sim::Ds18b20 &part = s->sensor(0);
        unsigned resets_into_copy = 0;
        bool copied = false;
        sim::Nanos fell = 0;
        bool copying_at_fall = false;
        sim::LineSubscription sub = s->board().onewire().subscribe([&](const sim::LineEvent &e) {
            if (e.kind != sim::LineEvent::Kind::Drive || e.who != sim::kMasterId) return;
            if (e.drive == sim::PinDrive::Low) {
                fell = e.t;
                copying_at_fall = part.copying();
            } else {
                copied = copied || part.copying();
                if (e.t - fell >= 480 * sim::kUs && copying_at_fall) resets_into_copy++;
            }
        });
        EXPECT_EQ(s->key("7", kSetting), crlf(std::string(kCopy) + "Hotovo\n")) << "copy status " << status;
        EXPECT_TRUE(copied);
        EXPECT_EQ(resets_into_copy, 0u) << "copy status " << status;
        EXPECT_EQ(part.eeprom().th, 100);
        EXPECT_EQ(part.eeprom().config & 0x60, 0x00) << "copy status " << status;
        // Typed at once after it, a second key finds the copy done as well.
        EXPECT_EQ(s->key("87", kSetting), crlf(std::string(kRes12) + "Hotovo\n" + kCopy + "Hotovo\n"));
        EXPECT_EQ(resets_into_copy, 0u);
        EXPECT_EQ(part.eeprom().config & 0x60, 0x60) << "copy status " << status;
    }
}

// A copy the part never heard (a write-1 slot of COPY SCRATCHPAD held low: 0x48
// becomes 0x40, no command): the recall loads the old EEPROM, key 7 answers
// "Chyba", and the part goes on with the settings it held, so that the next
// key 7 stores them.
TEST_P(Checks, AFailedCopyLeavesThePartOnItsSettings) {
    auto s = searched(GetParam());
    s->skip_timing_check();  // the glitch hides the master's own edge
    sim::OneWireLine &line = s->board().onewire();
    sim::Ds18b20 &part = s->sensor(0);
    ASSERT_EQ(s->key("9"), crlf(std::string(kRes9) + "Hotovo\n"));
    // The copy's command is sent in the slots of edges 227-234; its bit 3 is edge 230.
    at_master_edge(*s, 230, 5 * sim::kUs, [&] {
        line.set_short(true);
        s->board().clock().after(40 * sim::kUs, [&] { line.set_short(false); });
    });
    EXPECT_EQ(s->key("7", kSetting), crlf(std::string(kCopy) + "Chyba\n"));
    EXPECT_EQ(part.eeprom().th, 0x4B) << "no copy";
    EXPECT_EQ(part.resolution(), 9) << "the settings of key 9 stay";
    EXPECT_EQ(part.scratchpad()[2], 100);
    EXPECT_EQ(part.scratchpad()[3], 0);
    EXPECT_EQ(s->key("7", kSetting), crlf(std::string(kCopy) + "Hotovo\n"));
    EXPECT_EQ(part.eeprom().th, 100);
    EXPECT_EQ(part.eeprom().config & 0x60, 0x00);
}

// A measurement shows only the value of a conversion it saw run. A part that
// never heard CONVERT T (a write-1 slot of MATCH ROM or of the command held
// low) is idle at the first poll: "Chyba", not the previous reading. So is a
// part whose line was held low for a reset's length: over the command's last
// bits it heard no command (the polls in the low are no answers), in the
// middle of the conversion it stops answering busy while it converts on.
TEST_P(Checks, AReadingComesFromItsOwnConversion) {
    auto s = searched(GetParam());
    s->skip_timing_check();
    sim::OneWireLine &line = s->board().onewire();
    sim::Ds18b20 &part = s->sensor(0);
    ASSERT_EQ(s->key("1", kMeasure), crlf("1.snimac: 20.00 C\n"));
    // Edges from key 1: the reset 1, MATCH ROM 2-9 (0x55: bit 0 a 1), the code 10-73, CONVERT T 74-81
    // (bit 2 a 1, bit 4 a 0), the polls from 82 on.
    struct Case {
        const char *what;
        unsigned edge;
        sim::Nanos low;
        unsigned started;  // conversions the part began
        double celsius;
    } unheard[] = {
        {"MATCH ROM", 2, 40 * sim::kUs, 0, 30.0},
        {"CONVERT T", 76, 40 * sim::kUs, 0, 40.0},
        {"CONVERT T and the first polls, 600 us", 78, 600 * sim::kUs, 0, 35.0},
        {"CONVERT T and the first polls, 5 ms", 78, 5 * sim::kMs, 0, 36.0},
        {"a poll mid-conversion, 600 us", 82 + 100, 600 * sim::kUs, 1, 45.0},
    };
    for (const auto &c : unheard) {
        s->run_for(800 * sim::kMs);  // a conversion given up on has ended
        part.set_temperature(c.celsius);
        const unsigned before = part.conversions_started();
        at_master_edge(*s, c.edge, 5 * sim::kUs, [&s, &line, low = c.low] {
            line.set_short(true);
            s->board().clock().after(low, [&line] { line.set_short(false); });
        });
        EXPECT_EQ(s->key("1", kMeasure), crlf("Chyba\n")) << c.what;
        EXPECT_EQ(part.conversions_started(), before + c.started) << c.what;
        char want[40];
        std::snprintf(want, sizeof want, "1.snimac: %.2f C\n", c.celsius);
        EXPECT_EQ(s->key("1", kMeasure), crlf(want)) << c.what << ": the next measurement";
    }
    // The polls are the slots of edges 82 on; a flip asked 20 us into the slot before lands on the poll.
    struct Misread {
        unsigned poll;
        double celsius;
        const char *shown;
    } misread[] = {
        // the first ten: a part not seen busy in ten polls in a row is taken for one that heard
        // nothing, and no old value is shown
        {0, 21.0, "Chyba\n"},
        {9, 22.0, "Chyba\n"},
        {10, 22.5, "1.snimac: 22.50 C\n"},
        {100, 23.0, "1.snimac: 23.00 C\n"},
        {5000, 24.0, "1.snimac: 24.00 C\n"},
    };
    for (const auto &c : misread) {
        s->run_for(800 * sim::kMs);  // a conversion given up on has ended
        part.set_temperature(c.celsius);
        at_master_edge(*s, 81 + c.poll, 20 * sim::kUs, [&part] { part.flip_read_bit(0); });
        EXPECT_EQ(s->key("1", kMeasure), crlf(c.shown)) << "busy poll " << c.poll << " misread";
    }
}

// The reading in the scratchpad stays from the conversion that made it while
// keys 8, 9 and 7 change the configuration byte beside it. A part at +125 C
// that sent 0x07D7 at 9 bit (its undefined bits set) holds it under a 12-bit
// byte after key 8: the read-back of the setting must still be a success.
TEST_P(Checks, ASettingIsReadBackOverAReadingOfAnotherResolution) {
    sim::Ds18b20Config cfg = sensor_config(61, 125.0);
    cfg.undefined_bits = sim::UndefinedBits::Set;
    auto s = searched(GetParam(), cfg);
    ASSERT_EQ(s->key("9"), crlf(std::string(kRes9) + "Hotovo\n"));
    ASSERT_EQ(s->key("1", kMeasure), crlf("1.snimac: 125.43 C\n"));
    EXPECT_EQ(s->key("8"), crlf(std::string(kRes12) + "Hotovo\n"));
    EXPECT_EQ(s->key("7", kSetting), crlf(std::string(kCopy) + "Hotovo\n"));
    EXPECT_EQ(s->key("1", kMeasure), crlf("1.snimac: 125.00 C\n"));
    EXPECT_EQ(s->key("9"), crlf(std::string(kRes9) + "Hotovo\n"));
}

INSTANTIATE_TEST_SUITE_P(Platforms, Checks, ::testing::ValuesIn(available_platforms()),
                         [](const auto &info) { return std::string(to_string(info.param)); });

}  // namespace
}  // namespace kestrel::test
