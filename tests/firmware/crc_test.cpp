// The 1-Wire CRC-8 check: catalogue check value, the worked example, degenerate
// blocks, and that every single-bit error in a ROM code or scratchpad is caught.
#include <gtest/gtest.h>

#include <vector>

#include "sensbus.h"

namespace {

// Straightforward reference: the LSB-first form of x^8 + x^5 + x^4 + 1.
uint8_t reference_crc(const std::vector<uint8_t> &data) {
    // Bits are taken from the low end, so the register shifts right and the polynomial 0x31
    // appears mirrored as 0x8C. A single byte 0x01 runs through 8C, 46, 23, 9D, C2, 61, BC and
    // ends at 5E.
    uint8_t crc = 0;
    for (uint8_t byte : data) {
        for (int b = 0; b < 8; b++) {
            const bool mix = ((crc ^ byte) & 1u) != 0;
            crc = uint8_t(crc >> 1);
            if (mix) crc ^= 0x8C;
            byte = uint8_t(byte >> 1);
        }
    }
    return crc;
}

uint8_t check(const std::vector<uint8_t> &block) {
    // The length is passed as one byte, so blocks must stay under 256 bytes. The result is 0 for a
    // valid block and 1 for a bad one.
    return WIRE_Check_CRC(block.data(), uint8_t(block.size()));
}

std::vector<uint8_t> with_crc(std::vector<uint8_t> data) {
    // Running the CRC on over its own value leaves zero, which is what makes the extended block
    // valid.
    data.push_back(reference_crc(data));
    return data;
}

TEST(Crc8, CheckValueOfTheCatalogue) {
    const std::vector<uint8_t> digits{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(reference_crc(digits), 0xA1);
    EXPECT_EQ(check(with_crc(digits)), 0);
    // Without the appended CRC the last digit is taken for it, and the check fails.
    EXPECT_EQ(check(digits), 1);
}

TEST(Crc8, WorkedExample) {
    EXPECT_EQ(check({0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00}), 1);
    EXPECT_EQ(check({0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00, 0xA2}), 0);
    EXPECT_EQ(check({0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00, 0xA3}), 1);
}

// With a start value of zero, zero bytes never mix in the polynomial, so any all-zero block
// passes. Callers must reject such blocks by other means.
TEST(Crc8, DegenerateBlocks) {
    struct Case {
        std::vector<uint8_t> block;
        uint8_t result;
        const char *what;
    } cases[] = {
        {{}, 0, "empty block: no step made"},
        {std::vector<uint8_t>(8, 0x00), 0, "eight zero bytes carry a valid CRC (a line held low)"},
        {std::vector<uint8_t>(9, 0x00), 0, "nine zero bytes likewise"},
        {std::vector<uint8_t>(8, 0xFF), 1, "eight 0xFF (bus without devices) rejected"},
        {std::vector<uint8_t>(9, 0xFF), 1, "nine 0xFF rejected"},
    };
    for (const Case &c : cases) EXPECT_EQ(check(c.block), c.result) << c.what;
    // The remainders from the reference are not zero, which confirms independently that the 0xFF
    // blocks have to be rejected.
    EXPECT_EQ(reference_crc(std::vector<uint8_t>(8, 0xFF)), 0xC9);
    EXPECT_EQ(reference_crc(std::vector<uint8_t>(9, 0xFF)), 0x63);
}

TEST(Crc8, EverySingleBitFlipOfAValidBlockIsCaught) {
    const std::vector<std::vector<uint8_t>> blocks{
        with_crc({0x28, 0xFF, 0x4C, 0x81, 0x61, 0x16, 0x04}),        // ROM code
        with_crc({0x91, 0x01, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10}),  // scratchpad
    };
    for (const auto &valid : blocks) {
        // The flips prove nothing unless the untouched block passes first.
        ASSERT_EQ(check(valid), 0);
        // Runs over the CRC byte as well: 64 flips for the ROM code, 72 for the scratchpad.
        for (size_t bit = 0; bit < valid.size() * 8; bit++) {
            auto bad = valid;
            bad[bit / 8] ^= uint8_t(1u << (bit % 8));
            EXPECT_EQ(check(bad), 1) << valid.size() << "-byte block, bit " << bit;
        }
    }
}

}  // namespace
