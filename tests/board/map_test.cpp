// The address map: rows that route, rows that name a block not modelled, a
// map that refuses rows overlapping each other, and the board's remembered
// routes, which must answer exactly as the full decoding does.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "board/peripheral.h"
#include "board_fixture.h"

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

// The board remembers how it reached a register; the gate is still decided by
// SIM as it is now, not as it was when the route was first taken.
TEST(BoardMap, ARegisterReachedBeforeFaultsOnceItsGateIsOffAndAnswersOnceItIsOn) {
    struct Case {
        std::uint32_t address;
        unsigned size;
        bool write;
        std::uint32_t gate_reg, gate;
        const char *message;
    };
    using namespace testing;
    for (const Case c :
         {Case{kPortD, 4, false, kScgc5, kGatePortD, "PORTD->PCR[0] read while SIM->SCGC5.PORTD is off"},
          Case{kPortA + 5, 1, true, kScgc5, kGatePortA,
               "PORTA->PCR[1] written while SIM->SCGC5.PORTA is off"},
          Case{kS1, 1, false, kScgc4, kGateUart0, "UART0->S1 read while SIM->SCGC4.UART0 is off"},
          Case{kUC2, 1, true, kScgc4, kGateUart0, "UART0->C2 written while SIM->SCGC4.UART0 is off"}}) {
        SCOPED_TRACE(c.message);
        Board b;
        const auto access = [&] {
            if (c.write) {
                b.write(c.address, c.size, 0);
            } else {
                b.read(c.address, c.size);
            }
        };
        const std::uint32_t gates = b.peek(c.gate_reg, 4);
        for (int round = 0; round < 2; round++) {
            b.write(c.gate_reg, 4, gates | c.gate);
            access();
            access();
            EXPECT_EQ(b.faults().size(), std::size_t(round));
            b.write(c.gate_reg + 3, 1, gates >> 24);  // another lane of SIM, no gate in it
            access();
            EXPECT_EQ(b.faults().size(), std::size_t(round));
            b.write(c.gate_reg, 4, gates);
            access();
            ASSERT_EQ(b.faults().size(), std::size_t(round) + 1);
            EXPECT_EQ(b.faults().back().kind, BoardFault::Kind::ClockGateOff);
            EXPECT_EQ(b.faults().back().message, c.message);
        }
    }
}

// Many registers of one block, each reached by every size and lane, more of
// them than the board keeps routes for: each access reads its own register.
TEST(BoardMap, EveryAccessReachesItsOwnRegisterAndLanes) {
    using namespace testing;
    Board b;
    b.write(kScgc5, 4, 0x3E00u);  // every PORT
    constexpr std::uint32_t kPortB = 0x4004A000u;
    const auto pcr = [](std::uint32_t port, unsigned n) {
        return ((n * 0x35u + port) & 0x757u) | (((n + port) & 0xFu) << 16);  // writable fields only
    };
    for (std::uint32_t port : {kPortB, kPortD}) {
        for (unsigned n = 0; n < 32; n++) b.write(port + 4 * n, 4, pcr(port, n));
    }
    for (int round = 0; round < 2; round++) {
        for (std::uint32_t port : {kPortB, kPortD}) {
            for (unsigned n = 0; n < 32; n++) {
                const std::uint32_t a = port + 4 * n, v = pcr(port, n);
                ASSERT_EQ(b.read(a, 4), v) << std::hex << a;
                for (unsigned lane = 0; lane < 4; lane += 2)
                    ASSERT_EQ(b.read(a + lane, 2), (v >> (8 * lane)) & 0xFFFFu) << std::hex << a + lane;
                for (unsigned lane = 0; lane < 4; lane++)
                    ASSERT_EQ(b.read(a + lane, 1), (v >> (8 * lane)) & 0xFFu) << std::hex << a + lane;
            }
        }
    }
    // A narrow write through a lane reaches that lane only, and the next wide read sees it.
    b.write(kPortD + 4 * 7 + 2, 1, 0x05);
    EXPECT_EQ(b.read(kPortD + 4 * 7, 4), (pcr(kPortD, 7) & 0xFF00FFFFu) | 0x00050000u);
    EXPECT_TRUE(b.faults().empty());
}

}  // namespace
}  // namespace kestrel::sim
