// No failure reported as success, on both platforms: keys 8 and 9 read the
// setting back, key 7 awaits the copy and reads the EEPROM back, a search
// stores no code of eight zeros, and any bus size is searched (readings no part
// can send: tests/fuzz/findings_test.cpp, which has the fuzzers' bus device).
#include <gtest/gtest.h>

#include <algorithm>

#include "board/uart0.h"
#include "session.h"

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

// A part that answers the reset and then leaves the bus took no setting: the
// read-back (or, for key 7, the read before the copy or the RECALL E2 after it)
// finds nobody. Edges count from the key: for 8 and 9 the write's reset is 1 and
// the read-back's 106; for 7 the first read's reset is 1, the copy's 154, and its
// status polls begin at 235.
TEST_P(Checks, APartThatLeavesAfterItsPresenceGivesChyba) {
    struct Case {
        const char *key;
        const char *first;
        unsigned edge;
    } cases[] = {
        {"8", kRes12, 2}, {"8", kRes12, 107}, {"9", kRes9, 2},   {"9", kRes9, 107},
        {"7", kCopy, 2},  {"7", kCopy, 155},  {"7", kCopy, 240},
    };
    auto s = searched(GetParam());
    ASSERT_EQ(s->key("9"), crlf(std::string(kRes9) + "Hotovo\n")) << "settings the EEPROM does not hold";
    for (const auto &c : cases) {
        sim::Ds18b20 &part = s->sensor(0);
        const auto eeprom = part.eeprom();
        at_master_edge(*s, c.edge, 5 * sim::kUs, [&part] { part.unplug(); });
        EXPECT_EQ(s->key(c.key, kSetting), crlf(std::string(c.first) + "Chyba\n"))
            << "key " << c.key << " edge " << c.edge;
        EXPECT_EQ(part.eeprom().th, eeprom.th) << "no copy";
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

// A part that copies for the data sheet's full 10 ms: the console polls read
// slots until it is done, and sends no reset into the copy.
TEST_P(Checks, APartCopyingForTheFullTenMillisecondsSeesNoResetBeforeItIsDone) {
    sim::Ds18b20Config cfg = sensor_config(62, 20.0);
    cfg.copy_time = 10 * sim::kMs;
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
            copied = copied || part.copying();
        } else if (e.t - fell >= 480 * sim::kUs && copying_at_fall) {
            resets_into_copy++;
        }
    });
    EXPECT_EQ(s->key("7", kSetting), crlf(std::string(kCopy) + "Hotovo\n"));
    sub.reset();
    EXPECT_TRUE(copied);
    EXPECT_EQ(resets_into_copy, 0u);
    EXPECT_EQ(part.eeprom().th, 100);
    EXPECT_EQ(part.eeprom().config & 0x60, 0x00);
    // Typed at once after it, a second key finds the copy done as well.
    EXPECT_EQ(s->key("87", kSetting), crlf(std::string(kRes12) + "Hotovo\n" + kCopy + "Hotovo\n"));
    EXPECT_EQ(resets_into_copy, 0u);
    EXPECT_EQ(part.eeprom().config & 0x60, 0x60);
}

// A line shorted to ground after the presence of the search's first pass reads
// as eight zero bytes, whose CRC is valid: no part has that code, and nothing is
// stored.
TEST_P(Checks, ASearchShortedAfterItsPresenceStoresNothing) {
    Session s(GetParam(), {sensor_config(63, 20.0)});
    s.skip_timing_check();
    s.boot();
    at_master_edge(s, 2, 5 * sim::kUs, [&] { s.board().onewire().set_short(true); });
    EXPECT_EQ(s.key("4", kMeasure), crlf("Nacitam snimace ...\nChyba\n"));
    EXPECT_EQ(s.key("5"), crlf("\nVypis ROM adres v 0x\n"));
    s.board().onewire().set_short(false);
    s.run_for(5 * sim::kMs);
    EXPECT_EQ(s.key("4", kMeasure),
              crlf("Nacitam snimace ...\n1 : " + console_hex(s.sensor(0).rom()) + "\nHotovo\n"));
}

// 128 sensors, more than the old pass limit: every one is visited, and the
// list holds the five found last.
TEST_P(Checks, ASearchOf128SensorsListsTheNewestFive) {
    std::vector<sim::Ds18b20Config> configs;
    std::vector<sim::RomCode> order;
    for (unsigned i = 0; i < 128; i++) {
        configs.push_back(sensor_config(5000 + i, 20.0));
        order.push_back(sim::rom_from_seed(5000 + i));
    }
    std::sort(order.begin(), order.end(), [](const sim::RomCode &a, const sim::RomCode &b) {
        for (unsigned i = 0; i < 64; i++)
            if (sim::rom_bit(a, i) != sim::rom_bit(b, i)) return !sim::rom_bit(a, i);
        return false;
    });
    Session s(GetParam(), configs);
    s.boot();
    // 128 passes leave the ring at row 3 (128 = 25 * 5 + 3): rows 0-2 hold the
    // last three found, rows 3-4 the two before them.
    std::string list;
    const unsigned found[5] = {125, 126, 127, 123, 124};
    for (unsigned r = 0; r < 5; r++)
        list += std::to_string(r + 1) + " : " + console_hex(order[found[r]]) + "\n";
    EXPECT_EQ(s.key("4", 4 * sim::kSec, 30 * sim::kSec), crlf("Nacitam snimace ...\n" + list + "Hotovo\n"));
}

INSTANTIATE_TEST_SUITE_P(Platforms, Checks, ::testing::ValuesIn(available_platforms()),
                         [](const auto &info) { return std::string(to_string(info.param)); });

}  // namespace
}  // namespace kestrel::test
