// The ROM search against simulated DS18B20s: the worked examples pass by pass,
// the ring with more devices than rows, a large random bus, and every status.
#include <algorithm>
#include <random>
#include <set>

#include "faults/fault.h"
#include "support/bus_fixture.h"

namespace kestrel::test {
namespace {

struct PassEnd {
    uint8_t lastBranch, lastZero, items, possition;
    bool lastDevice;
};

class SearchTest : public BusFixture {
  protected:
    /* Searches, recording the list's search state at the end of every pass
     * (seen when the next pass's reset starts, and after the call). */
    uint8_t search_recording(std::vector<PassEnd> &passes) {
        line().recorder().on_transaction([&](const sim::Transaction &t) {
            if (t.rom_command == sim::ow::kSearchRom)
                passes.push_back(
                    {list.lastBranch, list.lastZero, list.items, list.possition, list.lastDevice});
        });
        const uint8_t status = WIRE_Search_ROM(&list);
        line().recorder().on_transaction(nullptr);
        passes.push_back({list.lastBranch, list.lastZero, list.items, list.possition, list.lastDevice});
        return status;
    }
    std::vector<const sim::Transaction *> search_passes() {
        std::vector<const sim::Transaction *> v;
        for (const auto &t : transactions())
            if (t.rom_command == sim::ow::kSearchRom) v.push_back(&t);
        return v;
    }
};

TEST_F(SearchTest, WorkedExampleOneTwoDevicesDifferingAtBitFive) {
    const auto a = rom_with_crc({0x08, 1, 2, 3, 4, 5, 6});  // bit 5 = 0
    const auto b = rom_with_crc({0x28, 1, 2, 3, 4, 5, 6});  // bit 5 = 1, bits 0-4 as A
    add_rom(b);
    add_rom(a);
    std::vector<PassEnd> passes;
    ASSERT_EQ(search_recording(passes), 0);
    ASSERT_EQ(passes.size(), 2u);  // end of pass 1 (seen at pass 2's reset), and after the return
    EXPECT_EQ(passes[0].lastBranch, 6);
    EXPECT_EQ(passes[0].lastZero, 6);
    EXPECT_FALSE(passes[0].lastDevice);
    EXPECT_EQ(passes[0].items, 1);
    EXPECT_EQ(passes[1].lastBranch, 0);
    EXPECT_EQ(passes[1].lastZero, 0);
    EXPECT_TRUE(passes[1].lastDevice);
    EXPECT_EQ(list.items, 2);
    EXPECT_EQ(list.possition, 2);
    EXPECT_EQ(row(0), a);
    EXPECT_EQ(row(1), b);
    const auto p = search_passes();
    ASSERT_EQ(p.size(), 2u);
    // At bit 5 both slots read 0 (a discrepancy); pass 1 takes 0, pass 2 takes 1.
    EXPECT_FALSE(p[0]->search[5].bit);
    EXPECT_FALSE(p[0]->search[5].complement);
    EXPECT_FALSE(p[0]->search[5].direction);
    EXPECT_TRUE(p[1]->search[5].direction);
}

TEST_F(SearchTest, WorkedExampleTwoThePreviousCodeDecides) {
    const auto a = rom_with_crc({0x28, 0x00, 0x00, 7, 7, 7, 7});  // bit 10 = 0, bit 20 = 0
    const auto b = rom_with_crc({0x28, 0x00, 0x10, 7, 7, 7, 7});  // bit 10 = 0, bit 20 = 1
    const auto c = rom_with_crc({0x28, 0x04, 0x00, 7, 7, 7, 7});  // bit 10 = 1
    add_rom(c);
    add_rom(a);
    add_rom(b);
    std::vector<PassEnd> passes;
    ASSERT_EQ(search_recording(passes), 0);
    ASSERT_EQ(passes.size(), 3u);
    const PassEnd expect[] = {{21, 21, 1, 1, false}, {11, 11, 2, 2, false}, {0, 0, 3, 3, true}};
    for (size_t i = 0; i < 3; i++) {
        const PassEnd &got = passes[i];
        EXPECT_EQ(got.lastBranch, expect[i].lastBranch) << "pass " << i + 1;
        EXPECT_EQ(got.lastZero, expect[i].lastZero) << "pass " << i + 1;
        EXPECT_EQ(got.items, expect[i].items) << "pass " << i + 1;
        EXPECT_EQ(got.lastDevice, expect[i].lastDevice) << "pass " << i + 1;
    }
    EXPECT_EQ(row(0), a);
    EXPECT_EQ(row(1), b);
    EXPECT_EQ(row(2), c);
    const auto p = search_passes();
    ASSERT_EQ(p.size(), 3u);
    // Pass 2 repeats pass 1's 0 at bit 10 (taken from row 0) and takes 1 at bit 20.
    EXPECT_FALSE(p[1]->search[10].direction);
    EXPECT_TRUE(p[1]->search[20].direction);
    EXPECT_TRUE(p[2]->search[10].direction);
}

// Codes that first differ at bit 0, in families of their own (the position
// counted from 1 makes a discrepancy at bit 0 the position 1, not "none"): every
// device is found, one pass each, in search order, whether bit 0 is the first
// pass's last discrepancy or a later pass's.
TEST_F(SearchTest, ALastDiscrepancyAtBitZeroFindsEveryDevice) {
    const std::vector<std::vector<sim::RomCode>> buses = {
        {rom_with_crc({0x28, 1, 2, 3, 4, 5, 6}), rom_with_crc({0x29, 1, 2, 3, 4, 5, 6})},
        {rom_with_crc({0x3A, 9, 9, 9, 9, 9, 9}), rom_with_crc({0x3B, 9, 9, 9, 9, 9, 9})},
        {rom_with_crc({0x28, 1, 0, 0, 0, 0, 7}), rom_with_crc({0x29, 1, 0, 0, 0, 0, 7}),
         rom_with_crc({0x28, 2, 0, 0, 0, 0, 7})},
        {rom_with_crc({0x10, 5, 0, 0, 0, 0, 1}), rom_with_crc({0x11, 5, 0, 0, 0, 0, 1}),
         rom_with_crc({0x01, 5, 0, 0, 0, 0, 1}), rom_with_crc({0x28, 5, 0, 0, 0, 0, 1})},
    };
    for (const auto &bus : buses) {
        sensors.clear();
        line().recorder().clear();
        for (const auto &rom : bus) add_rom(rom);
        std::vector<sim::RomCode> order = bus;
        std::sort(order.begin(), order.end(), search_before);
        ASSERT_EQ(WIRE_Search_ROM(&list), 0) << sim::to_hex(bus.front());
        ASSERT_EQ(list.items, bus.size()) << sim::to_hex(bus.front());
        EXPECT_EQ(search_passes().size(), bus.size());
        for (uint8_t r = 0; r < list.items; r++) EXPECT_EQ(row(r), order[r]) << "row " << int(r);
    }
}

TEST_F(SearchTest, SevenDevicesVisitAllAndKeepTheNewestFive) {
    std::vector<sim::RomCode> roms;
    for (uint64_t s = 1; s <= 7; s++) roms.push_back(add_seed(s * 7919).rom());
    std::sort(roms.begin(), roms.end(), search_before);
    ASSERT_EQ(WIRE_Search_ROM(&list), 0);
    EXPECT_EQ(search_passes().size(), 7u);
    EXPECT_EQ(list.items, 5);
    EXPECT_TRUE(list.full);
    EXPECT_EQ(list.possition, 2);
    const int found[] = {5, 6, 2, 3, 4};  // D6, D7, D3, D4, D5 in search order
    for (uint8_t r = 0; r < 5; r++) EXPECT_EQ(row(r), roms[size_t(found[r])]) << "row " << int(r);
}

TEST_F(SearchTest, RandomBusOfSixtyFourDevicesOnePassEachInAscendingBitOrder) {
    std::mt19937_64 rng(20261221);
    std::vector<sim::RomCode> roms;
    for (int i = 0; i < 64; i++) roms.push_back(add_seed(rng()).rom());
    ASSERT_EQ(std::set<sim::RomCode>(roms.begin(), roms.end()).size(), 64u);
    std::sort(roms.begin(), roms.end(), search_before);
    ASSERT_EQ(WIRE_Search_ROM(&list), 0);
    const auto p = search_passes();
    ASSERT_EQ(p.size(), 64u) << "one pass per device";
    for (size_t i = 0; i < 64; i++) {
        ASSERT_TRUE(p[i]->rom.has_value());
        EXPECT_EQ(*p[i]->rom, roms[i]) << "pass " << i;
    }
    // The list ends with the last five found, the ring having wrapped 12 times.
    EXPECT_EQ(list.items, 5);
    for (uint8_t k = 0; k < 5; k++) {
        const uint8_t r = uint8_t((list.possition - 1 - k + 5) % 5);
        EXPECT_EQ(row(r), roms[63 - k]);
    }
}

// The last-resort bound on the passes of one search: a bus of more devices than
// that shows it with still devices (a real bus never comes near it; a bus that
// keeps presenting new, later codes would otherwise hold the console).
TEST_F(SearchTest, SearchGivesUpAfterItsPassLimit) {
    for (uint64_t s = 0; s <= WIRE_SEARCH_PASSES_MAX; s++) add_seed(7000 + s);
    const sim::Nanos start = now();
    EXPECT_EQ(WIRE_Search_ROM(&list), 4);
    EXPECT_EQ(search_passes().size(), size_t(WIRE_SEARCH_PASSES_MAX));
    EXPECT_LT(now() - start, 6 * sim::kSec);
    EXPECT_EQ(list.items, MAX_ITEMS) << "the codes found so far stay";
    sensors.pop_back();
    EXPECT_EQ(WIRE_Search_ROM(&list), 0) << "exactly the limit still succeeds";
}

TEST_F(SearchTest, SecondSearchClearsTheSelectionAndFindsTheSameOrder) {
    add_seed(1);
    add_seed(2);
    add_seed(3);
    ASSERT_EQ(WIRE_Search_ROM(&list), 0);
    const sim::RomCode first[] = {row(0), row(1), row(2)};
    list.selected = 2;
    ASSERT_EQ(WIRE_Search_ROM(&list), 0);
    EXPECT_EQ(list.selected, 0);
    for (uint8_t r = 0; r < 3; r++) EXPECT_EQ(row(r), first[r]);
}

TEST_F(SearchTest, NullListAndEmptyBus) {
    EXPECT_EQ(WIRE_Search_ROM(nullptr), 5);
    EXPECT_EQ(transaction_count(), 0u) << "nothing on the bus for a null list";
    list.selected = 3;
    EXPECT_EQ(WIRE_Search_ROM(&list), 1);
    EXPECT_EQ(list.items, 0);
    EXPECT_EQ(list.selected, 0);
}

TEST_F(SearchTest, BadCrcInTheSecondPassKeepsTheFirstCode) {
    const auto good = rom_with_crc({0x28, 0, 0, 0, 0, 0, 1});
    auto bad = rom_with_crc({0x28, 0x80, 0, 0, 0, 0, 1});
    bad[7] ^= 0x01;
    add_rom(bad);
    add_rom(good);
    ASSERT_TRUE(search_before(good, bad));
    EXPECT_EQ(WIRE_Search_ROM(&list), 2);
    EXPECT_EQ(list.items, 1);
    EXPECT_EQ(row(0), good);
}

TEST_F(SearchTest, DeviceUnpluggedMidPassGivesStatusThreeAndKeepsEarlierCodes) {
    auto &a = add_rom(rom_with_crc({0x08, 1, 2, 3, 4, 5, 6}));
    auto &b = add_rom(rom_with_crc({0x28, 1, 2, 3, 4, 5, 6}));
    (void)a;
    ASSERT_EQ(WIRE_Search_ROM(&list), 0);
    const auto p = search_passes();
    const sim::Nanos pass = p[0]->end - p[0]->start;
    // The second pass runs with B alone after bit 5: unplug B in its middle.
    sim::FaultPlan plan(board.clock(), line());
    plan.at(now() + pass + pass / 2, sim::FaultKind::Unplug, &b);
    EXPECT_EQ(WIRE_Search_ROM(&list), 3);
    EXPECT_EQ(list.items, 1);
    EXPECT_EQ(row(0), a.rom());
}

TEST_F(SearchTest, ReadRomOnASingleDeviceAppendsWithoutDuplicateTest) {
    auto &s = add_seed(42);
    EXPECT_EQ(WIRE_Read_ROM(&list), 0);
    EXPECT_EQ(WIRE_Read_ROM(&list), 0);
    EXPECT_EQ(list.items, 2);
    EXPECT_EQ(row(0), s.rom());
    EXPECT_EQ(row(1), s.rom());
    EXPECT_EQ(WIRE_Read_ROM(nullptr), 5);
    // A list without storage: refused as the search refuses it, before the bus.
    AddressList bare = list;
    bare.adr64 = nullptr;
    line().recorder().clear();
    EXPECT_EQ(WIRE_Read_ROM(&bare), 5);
    EXPECT_EQ(WIRE_Search_ROM(&bare), 5);
    EXPECT_EQ(transaction_count(), 0u);
    s.unplug();
    EXPECT_EQ(WIRE_Read_ROM(&list), 1);
    EXPECT_EQ(list.items, 2);
}

TEST_F(SearchTest, ReadRomWithABadCrcLeavesTheListUnchanged) {
    auto rom = rom_with_crc({0x28, 9, 9, 9, 9, 9, 9});
    rom[7] ^= 0x80;
    add_rom(rom);
    EXPECT_EQ(WIRE_Read_ROM(&list), 2);
    EXPECT_EQ(list.items, 0);
}

}  // namespace
}  // namespace kestrel::test
