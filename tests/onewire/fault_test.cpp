// Faults switched on at any virtual time: unplug and replug, a shorted line, a
// conversion that never ends, a flipped read bit, a power-on reset, a CONVERT T
// not heard.
#include "faults/fault.h"

#include <gtest/gtest.h>

#include "onewire/bus.h"
#include "onewire/ds18b20.h"
#include "test_master.h"

namespace kestrel::sim {
namespace {

using test::TestMaster;
using Bytes = std::vector<std::uint8_t>;

struct Faults : ::testing::Test {
    Scheduler clock;
    OneWireLine line{clock};
    TestMaster m{clock, line};
    Ds18b20 dev{clock, Ds18b20Config{.seed = 42, .temperature = 21.5}};
    void SetUp() override { line.attach(dev); }

    void convert() {
        ASSERT_TRUE(m.select(dev.rom()));
        m.write_byte(ow::kConvertT);
    }
    Bytes read_scratchpad() {
        m.select(dev.rom());
        m.write_byte(ow::kReadScratchpad);
        return m.read(9);
    }
    /* Read slots answered 0 for the whole of this time. */
    bool busy_for(Nanos t) {
        const Nanos end = clock.now() + t;
        while (clock.now() < end) {
            if (m.read_bit()) return false;
        }
        return true;
    }
};

TEST_F(Faults, UnplugBetweenConversionAndRead) {
    convert();
    m.wait(800 * kMs);
    dev.unplug();
    EXPECT_FALSE(m.reset());
    EXPECT_EQ(read_scratchpad(), Bytes(9, 0xFF));  // the pull-up alone
    EXPECT_FALSE(line.recorder().transactions().back().presence());
    dev.replug();  // power-on: 85 C until the next conversion
    const Bytes sp = read_scratchpad();
    EXPECT_EQ(sp[0] | sp[1] << 8, 0x0550);
    EXPECT_EQ(crc8(sp.data(), 9), 0);
}

TEST_F(Faults, ShortedLineReadsZerosAndLooksLikeAPresence) {
    line.set_short(true);
    EXPECT_TRUE(m.reset());
    const Transaction &tx = line.recorder().transactions().back();
    EXPECT_TRUE(tx.presence());
    EXPECT_TRUE(tx.reset->presences.empty());  // nobody pulsed: the line never rose
    m.write_byte(ow::kSkipRom);
    EXPECT_EQ(m.read(9), Bytes(9, 0x00));
    EXPECT_EQ(crc8(Bytes(9, 0).data(), 9), 0);  // all zeros pass the CRC
    line.set_short(false);
    // The long low is a reset to the part: it answers with a presence pulse.
    m.wait(1 * kMs);
    EXPECT_EQ(dev.resets_seen(), 1u);
    EXPECT_TRUE(m.reset());
    EXPECT_EQ(read_scratchpad()[2], 0x4B);
}

TEST_F(Faults, ConversionThatNeverEnds) {
    dev.set_stuck_conversion(true);
    convert();
    EXPECT_TRUE(busy_for(1500 * kMs));
    EXPECT_TRUE(m.reset());  // still answers the reset
    EXPECT_TRUE(dev.converting());
    dev.set_stuck_conversion(false);  // a new conversion ends again...
    convert();
    EXPECT_FALSE(busy_for(800 * kMs));
    EXPECT_EQ(dev.conversions_done(), 1u);
    dev.set_stuck_conversion(true);  // ...and a power-on reset clears a stuck one
    convert();
    dev.power_on_reset();
    EXPECT_FALSE(dev.converting());
}

TEST_F(Faults, FlippedReadBit) {
    struct Case {
        unsigned n;
        unsigned byte;
        std::uint8_t mask;
        unsigned first = 0;  // bytes read before the flip is set: it counts from the slot after them
    };
    for (const Case c :
         {Case{0, 0, 0x01}, Case{3, 0, 0x08}, Case{17, 2, 0x02}, Case{3, 2, 0x08, 2}, Case{10, 5, 0x04, 4}}) {
        SCOPED_TRACE(c.n);
        const Bytes good = read_scratchpad();
        m.select(dev.rom());
        m.write_byte(ow::kReadScratchpad);
        Bytes bad = m.read(c.first);
        dev.flip_read_bit(c.n);
        const Bytes rest = m.read(9 - c.first);
        bad.insert(bad.end(), rest.begin(), rest.end());
        EXPECT_NE(crc8(bad.data(), 9), 0);
        bad[c.byte] ^= c.mask;
        EXPECT_EQ(bad, good);
        EXPECT_EQ(read_scratchpad(), good);  // once only
    }
}

// A part that did not hear its CONVERT T starts nothing: the released line
// reads done at once and the scratchpad holds the conversion before, which the
// part's history tells apart from a new one.
TEST_F(Faults, ConvertNotHeardStartsNoConversion) {
    convert();
    m.wait(800 * kMs);
    const Bytes before = read_scratchpad();
    dev.set_temperature(30.0);
    apply(FaultKind::Deaf, line, &dev);
    const Nanos key = clock.now();
    convert();
    EXPECT_TRUE(m.read_bit()) << "idle at the first poll";
    EXPECT_EQ(dev.conversions_started(), 1u);
    EXPECT_EQ(read_scratchpad(), before);
    EXPECT_FALSE(dev.conversion_started_in(key, clock.now() + 1));
    ASSERT_TRUE(dev.read_in(key, clock.now() + 1));
    EXPECT_EQ(dev.read_in(key, clock.now() + 1)->conversion, 1u) << "the old conversion's value";
    ASSERT_TRUE(dev.read_in(0, key));
    EXPECT_EQ(dev.read_in(0, key)->conversion, 1u) << "the read before: the same conversion";
    convert();  // once only
    EXPECT_FALSE(m.read_bit());
    EXPECT_EQ(dev.conversion_started_in(key, clock.now() + 1)->number, 2u);
}

TEST_F(Faults, PowerOnResetRestoresEepromAndEightyFive) {
    convert();
    m.wait(800 * kMs);
    m.select(dev.rom());
    m.write({ow::kWriteScratchpad, 1, 2, 0x1F});
    EXPECT_NE(read_scratchpad()[0], 0x50);
    dev.power_on_reset();
    const Bytes sp = read_scratchpad();
    EXPECT_EQ(Bytes(sp.begin(), sp.begin() + 5), (Bytes{0x50, 0x05, 0x4B, 0x46, 0x7F}));
}

TEST_F(Faults, ScheduledFaultsHappenAtTheirTime) {
    FaultPlan plan(clock, line);
    plan.at(5 * kMs, FaultKind::Unplug, &dev);
    plan.at(10 * kMs, FaultKind::Replug, &dev);
    plan.lasting(15 * kMs, 1 * kMs, FaultKind::Short);
    struct Step {
        Nanos at;
        bool presence;
        bool level_after;
    };
    // a reset at 4 ms ends after 5 ms: the part was there for its pulse
    for (const Step s : {Step{4 * kMs, true, true}, Step{6 * kMs, false, true}, Step{11 * kMs, true, true},
                         Step{15 * kMs + 200 * kUs, true, false}, Step{20 * kMs, true, true}}) {
        m.wait(s.at - clock.now());
        EXPECT_EQ(m.reset(), s.presence) << s.at;
        EXPECT_EQ(line.level(), s.level_after) << s.at;
    }
    EXPECT_THROW(plan.at(1 * kMs, FaultKind::Unplug, &dev), std::invalid_argument);
    EXPECT_THROW(plan.at(1 * kMs, FaultKind::Short), std::invalid_argument);
    EXPECT_THROW(plan.at(30 * kMs, FaultKind::Unplug), std::invalid_argument)
        << "a sensor fault names its sensor";
    // a fault pending when its plan goes away (before the part it names) is dropped with it
    auto gone = std::make_unique<Ds18b20>(clock, Ds18b20Config{.seed = 1});
    line.attach(*gone);
    {
        FaultPlan doomed(clock, line);
        doomed.at(30 * kMs, FaultKind::PowerOnReset, gone.get());
        doomed.at(30 * kMs, FaultKind::Short);
    }
    gone.reset();
    m.wait(20 * kMs);
    EXPECT_FALSE(line.shorted());
}

// The names the command line and scenario files use, each kind's own, and what mends a lasting fault.
TEST(FaultKinds, NamesRoundTripAndLastingFaultsHaveAMend) {
    for (FaultKind k : kFaultKinds) {
        EXPECT_EQ(parse_fault_kind(to_string(k)), k) << to_string(k);
        if (const auto mend = mend_of(k)) {
            EXPECT_EQ(is_line_fault(*mend), is_line_fault(k)) << to_string(k);
            EXPECT_FALSE(mend_of(*mend)) << to_string(k);
        }
    }
    EXPECT_EQ(parse_fault_kind("melt"), std::nullopt);
    EXPECT_EQ(parse_fault_kind("Unplug"), std::nullopt);
    EXPECT_STREQ(fault_kind_names(), "unplug, replug, short, unshort, stuck, unstuck, flip, por, deaf");
}

TEST_F(Faults, ScheduledStuckConversionAndBitFlip) {
    FaultPlan plan(clock, line);
    plan.at(2 * kMs, FaultKind::Stuck, &dev);
    plan.at(3 * kMs, FaultKind::Flip, &dev, 0);
    m.wait(3 * kMs);
    ASSERT_TRUE(m.reset());
    m.write_byte(ow::kReadRom);
    const Bytes rom = m.read(8);
    EXPECT_EQ(rom[0], 0x29);  // family bit 0 flipped
    convert();
    EXPECT_TRUE(busy_for(1 * kSec));
    plan.at(clock.now(), FaultKind::Unstuck, &dev);
    convert();
    EXPECT_FALSE(busy_for(800 * kMs));
}

}  // namespace
}  // namespace kestrel::sim
