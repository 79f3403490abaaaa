// What the recorder keeps: with only the timing checker's judgement it finds
// exactly what the full recorder finds; with nothing it takes no event and the
// devices answer as before.
#include <gtest/gtest.h>

#include <vector>

#include "onewire/bus.h"
#include "onewire/ds18b20.h"
#include "test_master.h"

namespace kestrel::sim {
namespace {

using test::TestMaster;

struct Rig {
    explicit Rig(Recorder::Keep keep) {
        line.recorder().set_keep(keep);
        line.attach(dev);
        line.recorder().on_transaction([this](const Transaction &) { ++closed; });
    }
    Scheduler clock;
    OneWireLine line{clock};
    Ds18b20 dev{clock};
    TestMaster m{clock, line};
    unsigned closed = 0;
    std::vector<std::uint8_t> read;

    /* Good transactions, then a slot breaking each window, a slot inside a
     * presence pulse and a search step. */
    void play() {
        auto slot = [&](Nanos low, Nanos rest) {
            m.low();
            m.wait(low);
            m.release();
            m.wait(rest);
        };
        m.select(dev.rom());
        m.write_byte(ow::kReadScratchpad);
        read = m.read(9);
        m.reset();
        m.write_byte(ow::kReadRom);
        for (std::uint8_t b : m.read(8)) read.push_back(b);
        m.reset();
        m.write_byte(ow::kSkipRom);
        slot(300 * kUs, 200 * kUs);  // reset too short
        slot(40 * kUs, 62 * kUs);    // write-0 low
        slot(20 * kUs, 82 * kUs);    // write-1 low
        slot(500, 100 * kUs);        // low too short
        slot(2 * kUs, 40 * kUs);     // slot too short
        slot(2 * kUs, 18 * kUs);     // sampled late
        m.sample();
        m.wait(90 * kUs);
        m.low();  // sampled while low
        m.wait(5 * kUs);
        m.sample();
        m.wait(1 * kUs);
        m.release();
        m.wait(100 * kUs);
        slot(100 * kUs, 500);  // recovery too short
        slot(2 * kUs, 100 * kUs);
        line.set_master_drive(PinDrive::High);
        m.wait(10 * kUs);
        m.release();
        m.wait(100 * kUs);
        m.low();  // a reset, then a slot inside the presence pulse
        m.wait(500 * kUs);
        m.release();
        m.wait(40 * kUs);
        m.write_bit(false);
        m.wait(200 * kUs);
        m.reset();
        m.write_byte(ow::kSearchRom);
        read.push_back(m.read_bit());
        read.push_back(m.read_bit());
        m.write_bit(false);
        line.recorder().finish();
    }
};

bool same(const std::vector<Finding> &a, const std::vector<Finding> &b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].window != b[i].window || a[i].when != b[i].when || a[i].figure != b[i].figure ||
            a[i].min != b[i].min || a[i].max != b[i].max)
            return false;
    }
    return true;
}

TEST(RecorderKeep, TimingOnlyFindsWhatTheFullRecorderFinds) {
    Rig full(Recorder::Keep::Everything), timing(Recorder::Keep::Timing);
    full.play();
    timing.play();
    const TimingChecker &a = full.line.checker(), &b = timing.line.checker();
    // every window of the list broken once (the slot in the pulse too), the margins of the resets
    EXPECT_EQ(a.violation_count(), 10u);
    EXPECT_GE(a.margin_count(), 3u);
    EXPECT_TRUE(same(a.violations(), b.violations()));
    EXPECT_TRUE(same(a.margins(), b.margins()));
    EXPECT_EQ(full.read, timing.read);
    // and none of the lists, transactions or listeners
    EXPECT_FALSE(full.line.recorder().transactions().empty());
    EXPECT_TRUE(timing.line.recorder().transactions().empty());
    EXPECT_TRUE(timing.line.recorder().bits().empty());
    EXPECT_TRUE(timing.line.recorder().bytes().empty());
    EXPECT_TRUE(timing.line.recorder().edges().empty());
    EXPECT_EQ(timing.line.recorder().current(), nullptr);
    EXPECT_GT(full.closed, 0u);
    EXPECT_EQ(timing.closed, 0u);
}

TEST(RecorderKeep, NothingKeptTakesNoEventAndChangesNoAnswer) {
    Rig full(Recorder::Keep::Everything), none(Recorder::Keep::Nothing);
    full.play();
    none.play();
    EXPECT_EQ(full.read, none.read);
    EXPECT_EQ(full.clock.now(), none.clock.now());
    EXPECT_EQ(none.line.checker().violation_count() + none.line.checker().margin_count(), 0u);
    EXPECT_TRUE(none.line.recorder().transactions().empty());
    EXPECT_TRUE(none.line.recorder().edges().empty());
    EXPECT_EQ(none.closed, 0u);
}

}  // namespace
}  // namespace kestrel::sim
