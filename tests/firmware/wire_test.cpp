// The 1-Wire master's slots as the line sees them: kinds, bit order, lengths
// in virtual time, the presence poll, and the rest state after every operation.
#include "support/bus_fixture.h"

namespace kestrel::test {
namespace {

constexpr uint32_t kPdor = 0x400FF0C0u, kPddr = 0x400FF0D4u;

class WireTest : public BusFixture {
  protected:
    std::vector<sim::BitRecord> bits() {
        transactions();  // classifies the last slot
        const auto &b = line().recorder().bits();
        return {b.begin(), b.end()};
    }
    void expect_rest_state(const char *after) {
        EXPECT_EQ(board.peek(kPddr, 4) & 1u, 0u) << "line released after " << after;
        EXPECT_EQ(board.peek(kPdor, 4) & 1u, 0u) << "latch 0 after " << after;
    }
};

TEST_F(WireTest, AnyNonZeroValueIsAWriteOneSlot) {
    for (uint8_t v : {0, 1, 2, 0x80, 0xFF}) WIRE_Write_bit(v);
    const auto b = bits();
    ASSERT_EQ(b.size(), 5u);
    EXPECT_EQ(b[0].kind, sim::BitKind::Write0);
    for (size_t i = 1; i < 5; i++) EXPECT_EQ(b[i].kind, sim::BitKind::Write1) << i;
    expect_rest_state("write slots");
}

TEST_F(WireTest, BytesGoLeastSignificantBitFirstWithNominalSlotLengths) {
    WIRE_Write_byte(0xA5);
    WIRE_Write_byte(0x00);
    auto b = bits();
    ASSERT_EQ(b.size(), 16u);
    const bool a5[8] = {1, 0, 1, 0, 0, 1, 0, 1};
    for (size_t i = 0; i < 8; i++) EXPECT_EQ(b[i].value, a5[i]) << "bit " << i;
    for (size_t i = 0; i < 16; i++) {
        const auto &s = b[i];
        // Nominal lows: 100 us for a 0, 2 us for a 1; register accesses add a little.
        const sim::Nanos nominal = s.value ? 2 * sim::kUs : 100 * sim::kUs;
        EXPECT_GE(s.master_low, nominal) << "slot " << i;
        EXPECT_LE(s.master_low, nominal + 1 * sim::kUs) << "slot " << i;
        if (s.slot) {
            EXPECT_GE(*s.slot, 102 * sim::kUs) << "slot " << i;
            EXPECT_LE(*s.slot, 104 * sim::kUs) << "slot " << i;
        }
    }
    expect_rest_state("WIRE_Write_byte");
}

TEST_F(WireTest, ReadByteAssemblesFirstBitAsBitZeroAndSamplesNearTenMicroseconds) {
    EXPECT_EQ(WIRE_Read_byte(), 0xFF) << "bus without devices: the pull-up reads 1";
    for (const auto &s : bits()) {
        EXPECT_EQ(s.kind, sim::BitKind::Read);
        ASSERT_TRUE(s.sample.has_value());
        EXPECT_GE(*s.sample, 10 * sim::kUs);
        EXPECT_LT(*s.sample, 11 * sim::kUs);
        EXPECT_EQ(s.samples, 1u) << "one sample per read slot";
    }
    // A device answering 1,0,1,0,0,1,0,1: READ ROM of a code whose byte 0 is 0xA5.
    add_rom(rom_with_crc({0xA5, 1, 2, 3, 4, 5, 6}));
    ASSERT_EQ(WIRE_Reset(), 0);
    WIRE_Write_byte(DS18B20_CMD_READ_ROM);
    EXPECT_EQ(WIRE_Read_byte(), 0xA5);
    expect_rest_state("WIRE_Read_byte");
}

TEST_F(WireTest, ResetWithoutDevicesTakesAll501SamplesAndReturnsOne) {
    const sim::Nanos start = now();
    EXPECT_EQ(WIRE_Reset(), 1);
    const sim::Nanos took = now() - start;
    const auto &t = transactions();
    ASSERT_FALSE(t.empty());
    ASSERT_TRUE(t.back().reset.has_value());
    EXPECT_EQ(t.back().reset->samples, 501u);
    EXPECT_GE(took, 1416 * sim::kUs);
    EXPECT_LE(took, 1416 * sim::kUs + 100 * sim::kUs);
    EXPECT_GE(t.back().reset->low, 500 * sim::kUs);
    expect_rest_state("WIRE_Reset");
}

TEST_F(WireTest, ResetSeesThePresencePulseAndStopsPollingAtItsFirstLowSample) {
    struct Case {
        sim::Nanos delay;
    } cases[] = {{15 * sim::kUs}, {30 * sim::kUs}, {60 * sim::kUs}};
    for (const auto &c : cases) {
        sensors.clear();
        sim::Ds18b20Config cfg;
        cfg.presence_delay = c.delay;
        add(cfg);
        line().recorder().clear();
        const sim::Nanos start = now();
        EXPECT_EQ(WIRE_Reset(), 0) << "delay " << c.delay;
        const auto &t = transactions();
        const auto &r = *t.back().reset;
        ASSERT_TRUE(r.first_low_sample.has_value());
        // First sample 15 us after the release; one sample per microsecond until the pulse.
        const unsigned expected = unsigned((c.delay - 15 * sim::kUs) / sim::kUs) + 1;
        EXPECT_NEAR(double(r.samples), double(expected), 1.0) << "delay " << c.delay;
        EXPECT_GE(now() - start, 915 * sim::kUs);
        idle(1 * sim::kMs);
    }
}

// A line held low reads low at the first presence sample, as a presence pulse
// would; but a presence pulse is over before the recovery is, and the short is
// not: the reset reports no presence, after the time of a reset with one.
TEST_F(WireTest, ALineHeldLowIsNoPresence) {
    check_timing = false;
    add();
    line().set_short(true);
    const sim::Nanos start = now();
    EXPECT_EQ(WIRE_Reset(), 1);
    EXPECT_NEAR(double(now() - start) / sim::kUs, 915.0, 20.0) << "one presence sample, then the recovery";
    EXPECT_EQ(WIRE_Read_bit(), 0);
    EXPECT_EQ(WIRE_Read_byte(), 0x00);
    line().set_short(false);
    expect_rest_state("a shorted line");
    idle(1 * sim::kMs);
    EXPECT_EQ(WIRE_Reset(), 0) << "the part answers once the short is gone";
}

// A short that ends within the recovery leaves the presence standing; one that
// begins in it (after the presence pulse) does not.
TEST_F(WireTest, TheLineMustBeHighAgainWhenTheResetEnds) {
    check_timing = false;
    add();
    struct Case {
        sim::Nanos from, to;  // after the release, relative to the reset's start + 500 us
        uint8_t expect;
    } cases[] = {
        {320 * sim::kUs, 380 * sim::kUs, 0},
        {320 * sim::kUs, 900 * sim::kUs, 1},
    };
    for (const auto &c : cases) {
        const sim::Nanos release = now() + 500 * sim::kUs;
        board.clock().at(release + c.from, [&] { line().set_short(true); });
        board.clock().at(release + c.to, [&] { line().set_short(false); });
        EXPECT_EQ(WIRE_Reset(), c.expect) << "short until " << c.to / sim::kUs << " us after the release";
        idle(2 * sim::kMs);
    }
}

TEST_F(WireTest, TheResetHighTimeIsBelowTheDataSheetMinimumByDesignAndOnlyAMargin) {
    add();
    ASSERT_EQ(WIRE_Reset(), 0);
    WIRE_Write_byte(DS18B20_CMD_SKIP_ROM);
    transactions();
    EXPECT_EQ(line().checker().violation_count(), 0u);
    EXPECT_EQ(line().checker().count(sim::Window::ResetHighShort), 1u);
}

}  // namespace
}  // namespace kestrel::test
