// The ELF reader: segments by load address, symbols (plain, Thumb, C++), and
// clear errors for files that are not usable images.
#include "emu/elf.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "support.h"
#include "support/test_name.h"

namespace kestrel::emu::test {
namespace {

std::vector<std::uint8_t> file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Elf, LoadsSegmentsAndSymbols) {
    const ElfImage img = test_image("cycles");
    ASSERT_FALSE(img.segments().empty());
    EXPECT_EQ(img.segments().front().paddr, 0u);  // the vector table
    const ElfSymbol *reset = img.find("reset");
    ASSERT_NE(reset, nullptr);
    EXPECT_TRUE(reset->is_function());
    EXPECT_EQ(reset->value & 1u, 1u);                        // Thumb bit as in the file
    EXPECT_EQ(img.address_of("reset"), reset->value & ~1u);  // cleared for use as an address
    // A label (no type) keeps its value.
    const auto begin = img.address_of("nops_begin");
    ASSERT_TRUE(begin);
    EXPECT_EQ(*begin & 1u, 0u);
    EXPECT_FALSE(img.address_of("no_such_symbol"));
    // The reset vector is the Thumb address of reset.
    const auto &seg = img.segments().front();
    const std::uint32_t vector1 = seg.data[4] | seg.data[5] << 8 | seg.data[6] << 16 | seg.data[7] << 24;
    EXPECT_EQ(vector1, reset->value);
}

TEST(Elf, FindsCxxFunctionsByPlainName) {
    const ElfImage img = test_image("cycles");
    const auto mangled = img.address_of("_Z7Wait1usv");
    ASSERT_TRUE(mangled);
    EXPECT_EQ(img.address_of("Wait1us"), mangled);
    EXPECT_EQ(img.address_of("Wait1us()"), mangled);
    EXPECT_NE(img.describe(*mangled).find("Wait1us()"), std::string::npos);
}

TEST(Elf, DescribesAddressesByFunction) {
    const ElfImage img = test_image("cycles");
    const std::uint32_t delay = img.address_of("delay").value();
    EXPECT_NE(img.describe(delay + 2).find("<delay+0x2>"), std::string::npos) << img.describe(delay + 2);
    EXPECT_EQ(img.describe(0x40000000u), "0x40000000");
}

TEST(Elf, SegmentsOutsideFlashAndRamAreRefused) {
    // A flash image moved to an address the chip does not have.
    std::vector<std::uint8_t> bytes = file_bytes(test_image_path("cycles"));
    const std::uint32_t phoff = bytes[28] | bytes[29] << 8 | bytes[30] << 16 | bytes[31] << 24;
    bytes[phoff + 12 + 3] = 0x30;  // p_paddr of the first segment: 0x30000000
    ElfImage moved = ElfImage::parse(bytes, "moved.elf");
    sim::Board board;
    try {
        Emulator emu(board, std::move(moved));
        FAIL() << "loaded a segment at 0x30000000";
    } catch (const ElfError &e) {
        EXPECT_NE(std::string(e.what()).find("outside flash and RAM"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("moved.elf"), std::string::npos) << e.what();
    }
}

struct BadFile {
    const char *what;
    std::size_t offset;  // byte to change (or the size to cut to, for truncation)
    int value;           // -1: truncate at offset
    const char *message;
};

class ElfBadFile : public ::testing::TestWithParam<BadFile> {};

TEST_P(ElfBadFile, IsRejectedWithItsReason) {
    const BadFile &c = GetParam();
    std::vector<std::uint8_t> bytes = file_bytes(test_image_path("cycles"));
    ASSERT_GT(bytes.size(), 64u);
    if (c.value < 0) {
        bytes.resize(c.offset);
    } else {
        bytes[c.offset] = static_cast<std::uint8_t>(c.value);
    }
    try {
        ElfImage::parse(bytes, "bad.elf");
        FAIL() << c.what << " was accepted";
    } catch (const ElfError &e) {
        const std::string msg = e.what();
        EXPECT_EQ(msg.rfind("bad.elf: ", 0), 0u) << msg;
        EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ElfBadFile,
    ::testing::Values(BadFile{"empty", 0, -1, "outside the file"}, BadFile{"no magic", 1, 'X', "not an ELF"},
                      BadFile{"64-bit", 4, 2, "not a 32-bit"},
                      BadFile{"big-endian", 5, 2, "not a little-endian"}, BadFile{"x86", 18, 3, "not an ARM"},
                      BadFile{"object file", 16, 1, "not an executable"},
                      BadFile{"header only", 52, -1, "program header table lies outside"},
                      BadFile{"no segments", 44, 0, "no program headers"}),
    [](const auto &info) { return ::kestrel::test::case_name(info.param.what); });

TEST(Elf, MissingFileNamesThePath) {
    try {
        ElfImage::load("/nonexistent/kestrel.elf");
        FAIL();
    } catch (const ElfError &e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/kestrel.elf"), std::string::npos);
    }
}

}  // namespace
}  // namespace kestrel::emu::test
