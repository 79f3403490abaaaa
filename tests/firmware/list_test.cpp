// The address list: the ring of the newest five ROM codes, its invariants, and a
// list whose storage could not be obtained.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "host/host_target.h"
#include "sensbus.h"

namespace {

using Code = std::array<uint8_t, 8>;

// Exercises the firmware's address list directly, without a bus: Init_List() obtains the storage,
// Add_Address() fills five rows as a ring, and Clear_List() empties it. Codes are made up from a
// number n, which shows in three of their eight bytes, so a row's content tells which addition
// wrote it. The fixture resets the firmware heap before each Init_List(), so heap figures start
// afresh per test. The last test makes the allocation fail and checks that the list then stays
// empty and the search and read calls refuse it.
Code code(uint8_t n) {
    return Code{0x28, n, uint8_t(n * 3), 0, 0, 0, 0, uint8_t(0xA0 + n)};
}

// Returns a copy of the eight bytes, so the comparison is by value and later additions do not
// alter it.
Code row(const AddressList &l, uint8_t r) {
    Code c;
    std::memcpy(c.data(), l.adr64[r], 8);
    return c;
}

class ListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        kestrel::host::FirmwareHeap::reset();
        ASSERT_TRUE(Init_List(&list));
    }
    void add(uint8_t n) {
        // The array is gone once add() returns, so the list has to copy the bytes and not keep the
        // pointer.
        Code c = code(n);
        Add_Address(&list, c.data());
    }
    AddressList list{};
};

TEST_F(ListTest, FreshListIsEmptyWithStorage) {
    EXPECT_EQ(list.maxItems, MAX_ITEMS);
    EXPECT_EQ(list.items, 0);
    EXPECT_EQ(list.possition, 0);
    EXPECT_FALSE(list.full);
    EXPECT_EQ(list.selected, 0);
    EXPECT_EQ(list.lastBranch, 0);
    EXPECT_EQ(list.lastZero, 0);
    EXPECT_EQ(list.searchDir, 0);
    EXPECT_FALSE(list.lastDevice);
    EXPECT_NE(list.adr64, nullptr);
    // Five rows of eight bytes.
    EXPECT_EQ(kestrel::host::FirmwareHeap::used(), 40u);
}

// The seven additions of C1..C7, step by step: possition, items and full after each.
TEST_F(ListTest, SevenAdditionsFollowTheRing) {
    struct Step {
        uint8_t possition, items;
        bool full;
    };
    // possition is one past the newest row and runs from 1 to 5, not back to 0. The fifth addition
    // leaves it at 5 with full still false; only the sixth wraps to row 0 and sets full.
    const Step after[] = {{1, 1, false}, {2, 2, false}, {3, 3, false}, {4, 4, false},
                          {5, 5, false}, {1, 5, true},  {2, 5, true}};
    for (uint8_t n = 1; n <= 7; n++) {
        add(n);
        const Step &s = after[n - 1];
        EXPECT_EQ(list.possition, s.possition) << "after C" << int(n);
        EXPECT_EQ(list.items, s.items) << "after C" << int(n);
        EXPECT_EQ(list.full, s.full) << "after C" << int(n);
        EXPECT_EQ(row(list, uint8_t(list.possition - 1)), code(n)) << "newest in row possition-1";
    }
    // C6 and C7 have replaced C1 and C2 in rows 0 and 1; the other rows keep their first codes.
    const uint8_t rows[] = {6, 7, 3, 4, 5};
    for (uint8_t r = 0; r < 5; r++) EXPECT_EQ(row(list, r), code(rows[r])) << "row " << int(r);
}

TEST_F(ListTest, TenAdditionsKeepTheNewestFiveAndTheEleventhWritesRowZero) {
    for (uint8_t n = 1; n <= 10; n++) add(n);
    // The second round has just ended: possition rests at 5 until the eleventh addition wraps it.
    EXPECT_EQ(list.possition, 5);
    EXPECT_TRUE(list.full);
    EXPECT_EQ(list.items, 5);
    for (uint8_t r = 0; r < 5; r++) EXPECT_EQ(row(list, r), code(uint8_t(6 + r)));
    add(11);
    EXPECT_EQ(row(list, 0), code(11));
    EXPECT_EQ(list.possition, 1);
}

TEST_F(ListTest, ClearOnAWrappedListEmptiesItButKeepsSearchStateAndStorage) {
    // Six additions put C6 in row 0 and leave C2 in row 1, which the stale-row check at the end
    // relies on.
    for (uint8_t n = 1; n <= 6; n++) add(n);
    // Nonzero values, so that a field reset by Clear_List() can be told from one it leaves alone.
    list.selected = 3;
    list.lastBranch = 17;
    list.lastZero = 9;
    list.searchDir = 1;
    list.lastDevice = true;
    auto *storage = list.adr64;
    ASSERT_TRUE(Clear_List(&list));
    EXPECT_EQ(list.items, 0);
    EXPECT_EQ(list.possition, 0);
    EXPECT_EQ(list.selected, 0);
    EXPECT_FALSE(list.full);
    EXPECT_EQ(list.lastBranch, 17);
    EXPECT_EQ(list.lastZero, 9);
    EXPECT_EQ(list.searchDir, 1);
    EXPECT_TRUE(list.lastDevice);
    EXPECT_EQ(list.maxItems, MAX_ITEMS);
    EXPECT_EQ(list.adr64, storage);
    add(20);
    EXPECT_EQ(list.items, 1);
    EXPECT_EQ(row(list, 0), code(20));
    EXPECT_EQ(row(list, 1), code(2)) << "stale rows are left, only no longer counted";
}

TEST_F(ListTest, NullArgumentsChangeNothing) {
    add(1);
    const AddressList before = list;
    Add_Address(&list, nullptr);
    Add_Address(nullptr, code(2).data());
    // Compares the fields and the adr64 pointer, not the rows it points to.
    EXPECT_EQ(std::memcmp(&before, &list, sizeof list), 0);
    EXPECT_FALSE(Init_List(nullptr));
    EXPECT_FALSE(Clear_List(nullptr));
}

TEST_F(ListTest, ClearOnAFreshListChangesNothingVisible) {
    const AddressList before = list;
    EXPECT_TRUE(Clear_List(&list));
    EXPECT_EQ(std::memcmp(&before, &list, sizeof list), 0);
}

// A failed storage request: every field set, adr64 null, and nothing reads or
// writes through it (the list holds nothing).
TEST(ListWithoutStorage, FailedAllocationLeavesAnEmptyListThatTakesNothing) {
    kestrel::host::FirmwareHeap::reset();
    kestrel::host::FirmwareHeap::fail_next(1);
    AddressList list;
    // A filler pattern, so that a field Init_List() fails to set on the error path shows up
    // instead of passing as zero.
    std::memset(&list, 0xEE, sizeof list);
    EXPECT_FALSE(Init_List(&list));
    EXPECT_EQ(list.adr64, nullptr);
    EXPECT_EQ(list.maxItems, MAX_ITEMS);
    EXPECT_EQ(list.items, 0);
    EXPECT_EQ(list.possition, 0);
    EXPECT_FALSE(list.full);
    EXPECT_EQ(list.selected, 0);
    EXPECT_FALSE(list.lastDevice);
    Code c = code(1);
    // Seven is more than the five rows, so the point where the ring would wrap is covered too.
    for (int i = 0; i < 7; i++) Add_Address(&list, c.data());
    EXPECT_EQ(list.items, 0);
    EXPECT_EQ(list.possition, 0);
    EXPECT_EQ(WIRE_Search_ROM(&list), 5) << "a search cannot keep codes it has no room for";
    int16_t t = 1234;
    // With items at 0 even row 0 is out of range, so the id test answers 3 before adr64 is needed.
    EXPECT_EQ(DS18B20_Read_Temperature(&list, &t, 0), 3);
    EXPECT_EQ(t, 1234);
}

}  // namespace
