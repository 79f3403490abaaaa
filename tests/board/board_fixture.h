// Register-level access to a fresh board, as the firmware would make it.
#ifndef KESTREL_TESTS_BOARD_FIXTURE_H
#define KESTREL_TESTS_BOARD_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>

#include "board/board.h"

namespace kestrel::sim::testing {

// Addresses, from the memory map.
constexpr std::uint32_t kSopt2 = 0x40048004u, kScgc4 = 0x40048034u, kScgc5 = 0x40048038u,
                        kClkdiv1 = 0x40048044u, kCopc = 0x40048100u, kSrvcop = 0x40048104u;
constexpr std::uint32_t kMcgC1 = 0x40064000u, kMcgC2 = 0x40064001u, kMcgC5 = 0x40064004u,
                        kMcgC6 = 0x40064005u, kMcgS = 0x40064006u, kOsc0Cr = 0x40065000u;
constexpr std::uint32_t kPortA = 0x40049000u, kPortD = 0x4004C000u;
constexpr std::uint32_t kGpioD = 0x400FF0C0u;
constexpr std::uint32_t kPdor = 0x00, kPsor = 0x04, kPcor = 0x08, kPtor = 0x0C, kPdir = 0x10, kPddr = 0x14;
constexpr std::uint32_t kUart0 = 0x4006A000u;
constexpr std::uint32_t kBdh = kUart0 + 0, kBdl = kUart0 + 1, kUC2 = kUart0 + 3, kS1 = kUart0 + 4,
                        kD = kUart0 + 7, kUC4 = kUart0 + 10;

constexpr std::uint32_t kGatePortA = 0x200u, kGatePortD = 0x1000u, kGateUart0 = 0x400u;
constexpr std::uint8_t kTdre = 0x80, kTc = 0x40, kRdrf = 0x20, kIdle = 0x10, kOr = 0x08, kFe = 0x02;

class BoardTest : public ::testing::Test {
  protected:
    Board b;

    std::uint32_t r32(std::uint32_t a) { return b.read(a, 4); }
    std::uint8_t r8(std::uint32_t a) { return static_cast<std::uint8_t>(b.read(a, 1)); }
    void w32(std::uint32_t a, std::uint32_t v) { b.write(a, 4, v); }
    void w8(std::uint32_t a, std::uint8_t v) { b.write(a, 1, v); }
    void set32(std::uint32_t a, std::uint32_t bits) { w32(a, r32(a) | bits); }
    void after(Nanos dt) { b.advance_to(b.now() + dt); }

    /* Polls an MCG status condition as firmware does, 1 us per poll; false after `limit`. */
    template <typename Cond>
    bool wait_for(Cond cond, Nanos limit = 10 * kMs) {
        const Nanos end = b.now() + limit;
        while (!cond(r8(kMcgS))) {
            if (b.now() >= end) return false;
            after(kUs);
        }
        return true;
    }

    /* The clock set-up of the firmware: watchdog off, FEI -> FBE -> PBE -> PEE. */
    void clock_setup() {
        w32(kCopc, 0);
        w32(kClkdiv1, (1u << 28) | (1u << 16));
        w8(kMcgC2, 0x14);  // RANGE0 1, EREFS0
        w8(kMcgC1, 0x98);  // CLKS 2, FRDIV 3, IREFS 0
        ASSERT_TRUE(wait_for([](std::uint8_t s) { return s & 0x02; }));
        ASSERT_TRUE(wait_for([](std::uint8_t s) { return !(s & 0x10); }));
        ASSERT_TRUE(wait_for([](std::uint8_t s) { return (s & 0x0C) == 0x08; }));
        w8(kMcgC5, 0x01);  // PRDIV0 1: 4 MHz reference
        w8(kMcgC6, 0x40);  // PLLS, VDIV0 0: x24
        ASSERT_TRUE(wait_for([](std::uint8_t s) { return s & 0x20; }));
        ASSERT_TRUE(wait_for([](std::uint8_t s) { return s & 0x40; }));
        w8(kMcgC1, r8(kMcgC1) & 0x3F);
        ASSERT_TRUE(wait_for([](std::uint8_t s) { return (s & 0x0C) == 0x0C; }));
        w8(kOsc0Cr, r8(kOsc0Cr) | 0x80);
    }
};

}  // namespace kestrel::sim::testing

#endif
