// Parts of other families beside the DS18B20: the factory makes each by its
// family code, a search finds them all, and each answers its own function
// layer: the DS18S20's half-degree scratchpad, the DS1822's DS18B20 format, the
// DS2401's code and nothing more.
#include "onewire/families.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "onewire/bus.h"
#include "onewire/ds18s20.h"
#include "onewire/ds2401.h"
#include "test_master.h"

namespace kestrel::sim {
namespace {

using test::TestMaster;
using Bytes = std::vector<std::uint8_t>;

// Members are destroyed in reverse order, so the parts go before the line and the clock they were
// built on. The vector holds pointers, so a reference from add() stays valid as more parts are
// added.
struct MixedBus : ::testing::Test {
    Scheduler clock;
    OneWireLine line{clock};
    TestMaster m{clock, line};
    std::vector<std::unique_ptr<Part>> parts;

    // The name must be one that has a model: part_family() gives null for others, and the result
    // is dereferenced unchecked.
    Part &add(const char *part, std::uint64_t seed, double celsius = 25.0) {
        PartConfig cfg;
        cfg.family = part_family(part)->code;
        cfg.seed = seed;
        cfg.temperature = celsius;
        parts.push_back(make_part(clock, cfg));
        line.attach(*parts.back());
        return *parts.back();
    }
    // Runs one whole measurement: select, CONVERT T, wait, select again, read. The second select
    // is needed because a part takes one function command per reset and ROM selection. The checks
    // are EXPECT because ASSERT returns void and would not compile here.
    Bytes scratchpad_after_conversion(const Part &p) {
        EXPECT_TRUE(m.select(p.rom()));
        m.write_byte(ow::kConvertT);
        // Longer than the 750 ms a 12-bit conversion may take, so the read gets the new value.
        m.wait(800 * kMs);
        EXPECT_TRUE(m.select(p.rom()));
        m.write_byte(ow::kReadScratchpad);
        return m.read(9);
    }
};

TEST_F(MixedBus, TheFactoryMakesEachFamilyByItsCodeAndNamesIt) {
    struct Case {
        const char *part;
        std::uint8_t code;
        const char *name;
    };
    for (const Case &c : {Case{"ds18b20", 0x28, "DS18B20"}, Case{"ds18s20", 0x10, "DS18S20"},
                          Case{"ds1822", 0x22, "DS1822"}, Case{"ds2401", 0x01, "DS2401"}}) {
        SCOPED_TRACE(c.part);
        const Part &p = add(c.part, 40 + c.code);
        EXPECT_EQ(p.rom()[0], c.code);
        EXPECT_TRUE(rom_crc_ok(p.rom()));
        EXPECT_EQ(p.name(), std::string(c.name) + " " + to_hex(p.rom()));
    }
    // A part without a model is refused on both paths: looking up its name gives null, and making
    // it from its code throws.
    EXPECT_EQ(part_family("ds2431"), nullptr) << "known to the log, but without a model";
    PartConfig no_model;
    no_model.family = ow::kFamilyDs2431;
    EXPECT_THROW(make_part(clock, no_model), std::invalid_argument);
    EXPECT_EQ(part_names(), "ds18b20, ds18s20, ds1822, ds2401");
}

TEST_F(MixedBus, ASearchFindsEveryFamily) {
    // One seed for all four: the ROM codes still differ, since the first byte is the family code.
    for (const char *p : {"ds18b20", "ds18s20", "ds1822", "ds2401"}) add(p, 7);
    const std::vector<RomCode> found = m.search();
    ASSERT_EQ(found.size(), 4u);
    // With exactly four codes found and four different parts each among them, the search returned
    // no duplicate and no stranger.
    for (const auto &p : parts) EXPECT_NE(std::find(found.begin(), found.end(), p->rom()), found.end());
}

TEST_F(MixedBus, ADs18s20ReadsInHalfDegreesWithItsCounts) {
    struct Case {
        double celsius;
        // Two's complement in half degrees: 25.4 gives 0x0033, or 51 halves, which is 25.5.
        std::uint16_t raw;
        // Restores the sixteenths that raw rounds away: for 25.4, 25 - 0.25 + (16 - 6) / 16 =
        // 25.375. Below zero the whole degrees round down: for -0.5, -1 - 0.25 + (16 - 4) / 16 =
        // -0.5.
        std::uint8_t count_remain;
    };
    // T = TEMP_READ - 0.25 + (16 - COUNT_REMAIN) / 16, TEMP_READ the whole degrees.
    for (const Case &c : {Case{25.0, 0x0032, 12}, Case{25.4, 0x0033, 6}, Case{-0.5, 0xFFFF, 4},
                          Case{-10.2, 0xFFEC, 15}, Case{125.0, 0x00FA, 12}, Case{-55.0, 0xFF92, 12}}) {
        SCOPED_TRACE(c.celsius);
        Part &p = add("ds18s20", 3);
        EXPECT_EQ(p.resolution(), 9);
        // Read before any conversion, so the pad still holds its power-on value. Each case needs a
        // fresh part for this.
        const Bytes before = [&] {
            EXPECT_TRUE(m.select(p.rom()));
            m.write_byte(ow::kReadScratchpad);
            return m.read(9);
        }();
        EXPECT_EQ(before[0] | before[1] << 8, 0x00AA) << "power-on: +85 C in half degrees";
        p.set_temperature(c.celsius);
        const Bytes pad = scratchpad_after_conversion(p);
        EXPECT_EQ(pad[0] | pad[1] << 8, c.raw);
        EXPECT_EQ(pad[4], 0xFF) << "no configuration register";
        EXPECT_EQ(pad[6], c.count_remain);
        EXPECT_EQ(pad[7], 0x10);
        EXPECT_EQ(crc8(pad.data(), 8), pad[8]);
        // The next case adds a part with the same seed, so this one must leave the line first or
        // both would answer.
        p.unplug();
    }
}

TEST_F(MixedBus, ADs18s20TakesThAndTlOnlyAndConvertsFor750Ms) {
    // The unchecked cast relies on the factory making a Ds18s20 for this name.
    auto &p = static_cast<Ds18s20 &>(add("ds18s20", 5));
    ASSERT_TRUE(m.select(p.rom()));
    m.write({ow::kWriteScratchpad, 0x64, 0x00,
             0x1F});  // a DS18B20's nine-bit setting: the third byte is no setting
    EXPECT_EQ(p.scratchpad()[2], 0x64);
    EXPECT_EQ(p.scratchpad()[3], 0x00);
    EXPECT_EQ(p.scratchpad()[4], 0xFF);
    EXPECT_EQ(p.resolution(), 9);
    ASSERT_TRUE(m.select(p.rom()));
    m.write_byte(ow::kConvertT);
    // A converting part answers read slots with 0, so the first 1 marks the end. The slots advance
    // the virtual clock, so the 1 s limit stops the loop if that never comes.
    const Nanos start = clock.now();
    while (!m.read_bit()) ASSERT_LT(clock.now() - start, 1 * kSec);
    EXPECT_GT(clock.now() - start, 740 * kMs) << "a DS18B20 at 9 bits would be done in 94 ms";
}

TEST_F(MixedBus, ADs1822HasTheDs18b20sFormat) {
    Part &p = add("ds1822", 9, 21.5);
    const Bytes pad = scratchpad_after_conversion(p);
    // 21.5 * 16 = 344 = 0x0158, sixteenths of a degree; in the DS18S20's half degrees it would be
    // 43, or 0x002B.
    EXPECT_EQ(pad[0] | pad[1] << 8, 0x0158);
    EXPECT_EQ(pad[4], 0x7F);
}

TEST_F(MixedBus, ADs2401AnswersItsCodeAndNoFunctionCommand) {
    Part &p = add("ds2401", 2);
    ASSERT_TRUE(m.reset());
    // READ ROM carries no address, so it works only because this is the sole part on the line.
    m.write_byte(ow::kReadRom);
    const Bytes code = m.read(8);
    EXPECT_EQ(code, Bytes(p.rom().begin(), p.rom().end()));
    EXPECT_EQ(p.resolution(), 0);
    ASSERT_TRUE(m.select(p.rom()));
    m.write_byte(ow::kConvertT);
    EXPECT_TRUE(m.read_bit()) << "no conversion to poll: the line stays high";
    ASSERT_TRUE(m.select(p.rom()));
    m.write_byte(ow::kReadScratchpad);
    // Nobody drives the read slots, so the pull-up makes every bit a 1.
    EXPECT_EQ(m.read(9), Bytes(9, 0xFF));
    // Faults act on it as on any part.
    p.unplug();
    EXPECT_FALSE(m.reset());
    p.replug();
    EXPECT_TRUE(m.reset());
}

TEST(FamilyTable, ACommandWithoutAFamilyIsNamedOnlyWhereTheFamiliesAgree) {
    // CONVERT T means one thing to every thermometer; WRITE SCRATCHPAD takes three bytes from a
    // DS18B20 and two from a DS18S20, so after SKIP ROM nothing can be said of its data.
    ASSERT_NE(ow::only_family_with(ow::kConvertT), nullptr);
    // Several families share CONVERT T, and the DS18B20's entry stands for them all.
    EXPECT_STREQ(ow::only_family_with(ow::kConvertT)->name, "DS18B20");
    EXPECT_EQ(ow::only_family_with(ow::kWriteScratchpad), nullptr);
    EXPECT_STREQ(ow::function_command(ow::kFamilyDs18s20, ow::kWriteScratchpad)->name, "WRITE SCRATCHPAD");
    // Counts the data bytes after the command: TH and TL, with no configuration byte.
    EXPECT_EQ(ow::function_command(ow::kFamilyDs18s20, ow::kWriteScratchpad)->written, 2);
    EXPECT_EQ(ow::function_command(ow::kFamilyDs2401, ow::kConvertT), nullptr);
}

}  // namespace
}  // namespace kestrel::sim
