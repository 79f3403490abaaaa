// The command table that the models, the recorder and the trace read: a code
// names one command per layer, and a family's codes are its own.
#include "onewire/protocol.h"

#include <gtest/gtest.h>

#include <set>

namespace kestrel::sim::ow {
namespace {

TEST(CommandTable, EachCodeIsOneCommandOfItsLayer) {
    std::set<std::uint8_t> rom;
    for (const Command &c : kRomCommands) EXPECT_TRUE(rom.insert(c.code).second) << c.name;
    std::set<std::uint8_t> families;
    for (const Family &f : ow::families()) {
        EXPECT_TRUE(families.insert(f.code).second) << f.name;
        std::set<std::uint8_t> codes;
        for (const Command &c : f.functions) {
            EXPECT_TRUE(codes.insert(c.code).second) << f.name << " " << c.name;
            EXPECT_EQ(function_command(f.code, c.code), &c);
        }
    }
}

TEST(CommandTable, AFunctionCodeMeansWhatItsFamilySays) {
    // 0xF0 is SEARCH ROM on the ROM layer and READ MEMORY to a DS2431.
    ASSERT_NE(rom_command(kSearchRom), nullptr);
    EXPECT_STREQ(rom_command(kSearchRom)->name, "SEARCH ROM");
    EXPECT_STREQ(function_command(kFamilyDs2431, kDs2431ReadMemory)->name, "READ MEMORY");
    EXPECT_EQ(function_command(kFamilyDs18b20, kDs2431ReadMemory), nullptr);
    EXPECT_EQ(function_command(0x3A, kConvertT), nullptr);  // a family the table does not hold
    // Without a code (SKIP ROM): the one family that has the command.
    EXPECT_EQ(only_family_with(kConvertT)->code, kFamilyDs18b20);
    EXPECT_EQ(only_family_with(kDs2431ReadScratchpad)->code, kFamilyDs2431);
    EXPECT_EQ(only_family_with(0x00), nullptr);
    // What the models take from it.
    EXPECT_EQ(function(kDs18b20Functions, kWriteScratchpad).written, 3);
    EXPECT_EQ(function(kDs18b20Functions, kReadScratchpad).read, 9);
}

}  // namespace
}  // namespace kestrel::sim::ow
