// A released slot that nobody watches is decided without a timer of its own:
// the checker finds the same windows in the same order, and a reader sees
// the same findings at any moment, as with the timer, whatever else happens
// on the line around the moment the timer would have run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "onewire/bus.h"
#include "test_master.h"

namespace kestrel::sim {
namespace {

using test::TestMaster;

/* Pulls the line low as a presence pulse whenever the test says. */
class Puller final : public OneWireDevice {
  public:
    std::string name() const override { return "puller"; }
    void pull(bool low) { pull_low(low, DriveCause::Presence); }

  private:
    void on_power(bool, Nanos) override {}
    void on_level(bool, Nanos) override {}
};

struct Rig {
    explicit Rig(bool shortcut, bool reading = true) : reading(reading) {
        line.set_slot_shortcut(shortcut);
        line.recorder().set_keep(Recorder::Keep::Timing);
        line.attach(dev);
    }
    Scheduler clock;
    OneWireLine line{clock};
    Puller dev;
    TestMaster m{clock, line};
    bool reading;
    std::string seen;  // what a reader saw after each step (if reading)

    std::string findings() const {
        std::string s;
        for (const auto &f : line.checker().violations()) s += f.describe() + "\n";
        for (const auto &f : line.checker().margins()) s += f.describe() + "\n";
        return s;
    }
    void look() {
        if (reading) seen += std::to_string(line.checker().violation_count()) + " ";
    }
    void wait(Nanos dt) {
        m.wait(dt);
        look();
    }
};

/* Slots breaking each window, with or without a reader after every step,
 * ended by the next fall, by a sample past the shortest slot, by a drive high
 * or by the run's end. */
std::string broken_slots(bool shortcut, bool reading) {
    Rig r(shortcut, reading);
    auto slot = [&](Nanos low, Nanos rest) {
        r.m.low();
        r.wait(low);
        r.m.release();
        r.look();
        for (Nanos done = 0; done < rest; done += 7 * kUs) r.wait(std::min<Nanos>(7 * kUs, rest - done));
    };
    r.m.reset();
    slot(300 * kUs, 200 * kUs);  // reset too short
    slot(40 * kUs, 62 * kUs);    // write-0 low
    slot(20 * kUs, 82 * kUs);    // write-1 low
    slot(20 * kUs, 40 * kUs);    // write-1 low, the next fall before the shortest slot is over
    slot(500, 100 * kUs);        // low too short
    slot(2 * kUs, 40 * kUs);     // slot too short
    slot(2 * kUs, 58 * kUs);     // the next fall exactly when the shortest slot is over
    slot(20 * kUs, 0);
    r.m.wait(40 * kUs);
    r.m.sample();  // past the shortest slot: not the slot's sample
    r.look();
    r.m.wait(40 * kUs);
    slot(100 * kUs, 500);                            // recovery too short
    for (const Nanos after : {5 * kUs, 50 * kUs}) {  // drives high before and after the decision
        r.m.low();
        r.m.wait(20 * kUs);
        r.m.release();
        r.m.wait(after);
        r.line.set_master_drive(PinDrive::High);
        r.look();
        r.m.wait(100 * kUs);
        r.m.release();
        r.m.wait(10 * kUs);
    }
    r.m.low();
    r.m.wait(20 * kUs);
    r.m.release();
    r.m.wait(10 * kUs);
    r.line.recorder().finish();  // ends a slot not yet decided
    return r.seen + "\n" + r.findings();
}

TEST(SlotShortcut, SlotsBreakingEachWindowAreJudgedAlike) {
    for (const bool reading : {true, false}) {
        SCOPED_TRACE(reading ? "read after every step" : "read at the end");
        const std::string exact = broken_slots(false, reading);
        EXPECT_NE(exact.find("write-1 low"), std::string::npos) << exact;
        EXPECT_NE(exact.find("recovery too short"), std::string::npos) << exact;
        EXPECT_NE(exact.find("drives the line high"), std::string::npos) << exact;
        EXPECT_EQ(broken_slots(true, reading), exact);
    }
}

/* A presence pulse (a finding of its own, inside a slot) starting about the
 * moment a released write-1 slot with a low too long is decided (another
 * finding): the two findings come in the same order either way. */
std::string presence_near_the_decision(bool shortcut, bool armed_before_release, long offset) {
    Rig r(shortcut);
    r.m.reset();
    const Nanos start = r.clock.now() + 10 * kUs;
    r.m.wait(10 * kUs);
    const Nanos at = static_cast<Nanos>(static_cast<long long>(start + 60 * kUs) + offset);
    auto pull = [&r] {
        r.dev.pull(true);
        r.look();
    };
    if (armed_before_release) r.clock.at(at, pull);
    r.m.low();
    r.m.wait(20 * kUs);
    r.m.release();
    if (!armed_before_release) r.clock.at(at, pull);
    r.m.wait(35 * kUs);
    r.look();  // before the decision: from here the timer decides, in its own place
    r.m.wait(15 * kUs);
    r.dev.pull(false);
    r.m.wait(50 * kUs);
    r.m.low();
    r.m.wait(2 * kUs);
    r.m.release();
    r.m.wait(100 * kUs);
    return r.seen + "\n" + r.findings();
}

TEST(SlotShortcut, AnEventAboutTheDecisionKeepsItsPlace) {
    for (const bool before : {true, false}) {
        for (const long offset : {-1000L, -1L, 0L, 1L, 1000L}) {
            SCOPED_TRACE(::testing::Message() << (before ? "armed before" : "armed after") << " the release, "
                                              << offset << " ns from the decision");
            const std::string exact = presence_near_the_decision(false, before, offset);
            EXPECT_NE(exact.find("slot during a presence pulse"), std::string::npos) << exact;
            EXPECT_NE(exact.find("write-1 low"), std::string::npos) << exact;
            EXPECT_EQ(presence_near_the_decision(true, before, offset), exact);
        }
    }
}

}  // namespace
}  // namespace kestrel::sim
