// The address map: rows that route, rows that name a block not modelled, and
// a map that refuses rows overlapping each other.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "board.h"
#include "peripheral.h"

namespace kestrel::sim {
namespace {

TEST(BoardMap, AnAccessToABlockNotModelledNamesTheBlock) {
    struct Case {
        std::uint32_t address;
        const char *says;
    };
    for (const Case c : {Case{0x40038000u, "TPM0 is not modelled"}, Case{0x40037100u, "PIT is not modelled"},
                         Case{0x4006B004u, "UART1 is not modelled"},
                         Case{0x40047008u, "no register of the chip's model answers there"},  // a gap in SIM
                         Case{0x400F0000u, "no register of the chip's model answers there"}}) {
        Board b;
        EXPECT_FALSE(b.maps(c.address));
        b.read(c.address, 4);
        ASSERT_EQ(b.faults().size(), 1u);
        EXPECT_EQ(b.faults()[0].kind, BoardFault::Kind::Unmapped);
        EXPECT_NE(b.faults()[0].message.find(c.says), std::string::npos) << b.faults()[0].message;
    }
}

TEST(BoardMap, FindsTheRowOfEachAddressAndNothingBetween) {
    const AddressMap map(
        {{0x3000, 0x100, nullptr, "c"}, {0x1000, 0x1000, nullptr, "a"}, {0x2000, 0x40, nullptr, "b"}});
    struct Case {
        std::uint32_t address;
        const char *row;  // null: none
    };
    for (const Case c :
         {Case{0x0FFF, nullptr}, Case{0x1000, "a"}, Case{0x1FFF, "a"}, Case{0x2000, "b"}, Case{0x203F, "b"},
          Case{0x2040, nullptr}, Case{0x30FF, "c"}, Case{0x3100, nullptr}, Case{0xFFFFFFFF, nullptr}}) {
        const MapRow *r = map.find(c.address);
        if (c.row == nullptr) {
            EXPECT_EQ(r, nullptr) << std::hex << c.address;
        } else {
            ASSERT_NE(r, nullptr) << std::hex << c.address;
            EXPECT_STREQ(r->name, c.row);
        }
    }
}

TEST(BoardMap, RowsThatOverlapAreRefused) {
    EXPECT_THROW(AddressMap({{0x1000, 0x1000, nullptr, "a"}, {0x1FFC, 0x4, nullptr, "b"}}), std::logic_error);
    EXPECT_NO_THROW(AddressMap({{0x1000, 0x1000, nullptr, "a"}, {0x2000, 0x4, nullptr, "b"}}));
}

}  // namespace
}  // namespace kestrel::sim
