// The references the fuzzers compare the firmware with: right on the known
// cases, and in agreement with the firmware's CRC over every single-bit flip.
#include "oracles/reference.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "sensbus.h"

namespace kestrel::oracle {
namespace {

TEST(Reference, CrcKnownValues) {
    const std::string digits = "123456789";
    EXPECT_EQ(ref_crc8(reinterpret_cast<const std::uint8_t *>(digits.data()), digits.size()), 0xA1);
    const std::uint8_t example[] = {0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00, 0xA2};
    // after[n - 1] is the CRC of the first n bytes of example. Its last entry, 0xA2, is also
    // example's eighth byte, so the CRC over all eight comes to 0.
    const std::uint8_t after[] = {0xBC, 0xAF, 0x1E, 0xDC, 0xF4, 0x15, 0xA2};
    for (std::size_t n = 1; n <= 7; n++) EXPECT_EQ(ref_crc8(example, n), after[n - 1]) << n << " bytes";
    EXPECT_EQ(ref_crc8(example, 8), 0);
    const std::vector<std::uint8_t> ff(9, 0xFF);
    EXPECT_EQ(ref_crc8(ff.data(), 8), 0xC9);
    EXPECT_EQ(ref_crc8(ff.data(), 9), 0x63);
    // No bytes leave the start value 0, and the null pointer must not be read.
    EXPECT_EQ(ref_crc8(nullptr, 0), 0);
}

TEST(Reference, AgreesWithTheFirmwareOnFlippedBlocks) {
    std::mt19937 rng(5);
    for (int round = 0; round < 40; round++) {
        // Odd rounds take 8 bytes, the length of a ROM code, and even rounds 9, that of a
        // scratchpad; the last byte holds the CRC of the others.
        std::vector<std::uint8_t> block(round % 2 ? 8 : 9);
        for (std::size_t i = 0; i + 1 < block.size(); i++) block[i] = std::uint8_t(rng());
        block.back() = ref_crc8(block.data(), block.size() - 1);
        ASSERT_EQ(WIRE_Check_CRC(block.data(), std::uint8_t(block.size())), 0);
        for (std::size_t bit = 0; bit < block.size() * 8; bit++) {
            // A CRC catches every single-bit error, so each flip must make both sides object: the
            // reference with a non-zero remainder, the firmware with 1. The same XOR afterwards
            // restores the block for the next bit.
            block[bit / 8] ^= std::uint8_t(1u << (bit % 8));
            EXPECT_NE(ref_crc8(block.data(), block.size()), 0);
            EXPECT_EQ(WIRE_Check_CRC(block.data(), std::uint8_t(block.size())), 1);
            block[bit / 8] ^= std::uint8_t(1u << (bit % 8));
        }
    }
}

// The raw value counts sixteenths of a degree, and the hundredths are cut towards zero: 0xFF5E is
// -162, and -162 * 100 / 16 = -1012.5 gives -1012. Results beyond 16 bits wrap: 0x8000 would be
// -204800, which becomes -8192.
TEST(Reference, DecodingOfTheDataSheetValues) {
    struct Case {
        std::uint16_t raw;
        std::int16_t hundredths;
        const char *shown;
    } cases[] = {
        {0x0191, 2506, "25.06"},   {0x0550, 8500, "85.00"},   {0x019F, 2593, "25.93"},
        {0x07D0, 12500, "125.00"}, {0x0001, 6, "0.06"},       {0xFFF8, -50, "-0.50"},
        {0xFFFF, -6, "-0.06"},     {0xFF5E, -1012, "-10.12"}, {0xFC90, -5500, "-55.00"},
        {0x0000, 0, "0.00"},       {0x8000, -8192, "-81.92"},  // wraps: -2048 C
        {0x7FFF, 8185, "81.85"},                               // wraps: +2047.94 C
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ref_hundredths(std::uint8_t(c.raw & 0xFF), std::uint8_t(c.raw >> 8)), c.hundredths)
            << c.raw;
        EXPECT_EQ(ref_shown(c.hundredths), c.shown) << c.raw;
    }
    // The sixteen fraction patterns, truncated.
    const int fraction[16] = {0, 6, 12, 18, 25, 31, 37, 43, 50, 56, 62, 68, 75, 81, 87, 93};
    for (int f = 0; f < 16; f++) EXPECT_EQ(ref_hundredths(std::uint8_t(f), 0), fraction[f]);
}

}  // namespace
}  // namespace kestrel::oracle
