// SEARCH ROM and ALARM SEARCH with several parts answering at once: the wired
// AND of the line is all that makes the search work.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "onewire/bus.h"
#include "onewire/ds18b20.h"
#include "test_master.h"

namespace kestrel::sim {
namespace {

using test::rom_with;
using test::TestMaster;

std::uint64_t bits_of(const RomCode &r) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | r[i];
    return v;
}

/* Search order: bit 0 first, 0 before 1. */
bool search_before(const RomCode &a, const RomCode &b) {
    const std::uint64_t x = bits_of(a), y = bits_of(b);
    for (int i = 0; i < 64; ++i) {
        const bool p = (x >> i) & 1, q = (y >> i) & 1;
        if (p != q) return !p;
    }
    return false;
}

struct Search : ::testing::Test {
    Scheduler clock;
    OneWireLine line{clock};
    TestMaster m{clock, line};
    std::vector<std::unique_ptr<Ds18b20>> parts;
    void add(const Ds18b20Config &c) {
        parts.push_back(std::make_unique<Ds18b20>(clock, c));
        line.attach(*parts.back());
    }
};

TEST_F(Search, FindsEveryPartInSearchOrder) {
    struct Case {
        const char *what;
        std::vector<RomCode> roms;
    };
    // serial bit k is code bit 8 + k
    const Case cases[] = {
        {"one", {rom_with(0x123)}},
        {"two differing at code bit 13", {rom_with(0x00), rom_with(0x20)}},
        {"three: bits 18 and 28", {rom_with(0x000), rom_with(0x100000), rom_with(0x400)}},
        {"eight seeded", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        parts.clear();
        std::vector<RomCode> roms = c.roms;
        if (roms.empty()) {
            for (std::uint64_t s = 0; s < 8; ++s) roms.push_back(rom_from_seed(s));
        }
        for (const auto &r : roms) add(Ds18b20Config{.rom = r});
        line.recorder().clear();
        const auto found = m.search();
        std::sort(roms.begin(), roms.end(), search_before);
        EXPECT_EQ(found, roms);
        // the recorder's view of each pass: the path is the code, discrepancies where parts differ
        const auto &txs = line.recorder().transactions();
        ASSERT_EQ(txs.size(), roms.size());
        for (std::size_t i = 0; i < roms.size(); ++i) {
            EXPECT_EQ(txs[i].rom_command, ow::kSearchRom);
            ASSERT_EQ(txs[i].search.size(), 64u);
            EXPECT_EQ(txs[i].rom, roms[i]);
            for (unsigned b = 0; b < 64; ++b) {
                const SearchStep &s = txs[i].search[b];
                EXPECT_EQ(s.direction, rom_bit(roms[i], b));
                EXPECT_FALSE(s.bit && s.complement);
            }
        }
        EXPECT_TRUE(line.checker().clean());
    }
}

TEST_F(Search, DiscrepancyAndDropOut) {
    // A and B share bits 0-12; at bit 13 the wired AND reads 0, 0.
    add(Ds18b20Config{.rom = rom_with(0x00)});
    add(Ds18b20Config{.rom = rom_with(0x20)});
    m.search();
    const auto &first = line.recorder().transactions()[0];
    EXPECT_FALSE(first.search[13].bit);
    EXPECT_FALSE(first.search[13].complement);
    EXPECT_FALSE(first.search[13].direction);
    // after bit 13 only A answers: no discrepancy left
    for (unsigned b = 14; b < 64; ++b) EXPECT_NE(first.search[b].bit, first.search[b].complement) << b;
    // a part that went off the path stays silent until the next reset
    ASSERT_TRUE(m.reset());
    m.write_byte(ow::kSearchRom);
    EXPECT_FALSE(m.read_bit());
    EXPECT_TRUE(m.read_bit());
    m.write_bit(true);  // bit 0 of both is 0: everybody drops out
    EXPECT_TRUE(m.read_bit());
    EXPECT_TRUE(m.read_bit());
}

TEST_F(Search, AlarmSearchFindsPartsOutsideTheirThresholds) {
    struct Case {
        double celsius;
        std::uint8_t th, tl;
        bool alarm;
    };
    const Case cases[] = {
        {25.0, 25, 15, true},       // at TH
        {24.9375, 25, 15, false},   // whole degrees 24
        {15.5, 25, 15, true},       // whole degrees 15: at TL
        {16.0, 25, 15, false},      //
        {-0.5, 25, 0xFF, true},     // whole degrees -1, TL -1: signed
        {-0.5, 25, 0xFE, false},    // TL -2
        {100.0, 0x80, 0x7F, true},  // TH -128 and TL 127: always
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        add(Ds18b20Config{
            .seed = i, .temperature = cases[i].celsius, .eeprom_th = cases[i].th, .eeprom_tl = cases[i].tl});
    }
    EXPECT_TRUE(m.search(ow::kAlarmSearch).empty());  // no conversion yet: no alarm
    ASSERT_TRUE(m.reset());
    m.write({ow::kSkipRom, ow::kConvertT});
    m.wait(800 * kMs);
    std::vector<RomCode> want;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(parts[i]->alarm(), cases[i].alarm) << i;
        if (cases[i].alarm) want.push_back(parts[i]->rom());
    }
    std::sort(want.begin(), want.end(), search_before);
    EXPECT_EQ(m.search(ow::kAlarmSearch), want);
    EXPECT_EQ(line.recorder().transactions().back().rom_command, ow::kAlarmSearch);
}

}  // namespace
}  // namespace kestrel::sim
