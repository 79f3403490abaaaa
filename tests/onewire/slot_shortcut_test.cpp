// A released slot that nobody watches is decided without a timer of its own:
// the checker finds the same windows in the same order, and a reader sees
// the same findings at any moment, as with the timer, whatever else happens
// on the line around the moment the timer would have run.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "onewire/bus.h"
#include "onewire/ds18b20.h"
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

/* What may happen about the moment a part lets go of a read-0 that the line
 * holds for it (OneWireDevice::hold_low_until). */
enum class Act { Look, Short, Unplug, PowerOnReset, Attach, Subscribe, ShortcutOff, MasterFalls };

/* Tells the time of each level change it hears and the clock then. */
class Witness final : public OneWireDevice {
  public:
    Witness(Scheduler &clock, std::string &log) : clock_(clock), log_(log) {}
    std::string name() const override { return "witness"; }

  private:
    void on_power(bool, Nanos) override {}
    void on_level(bool level, Nanos t) override {
        log_ += "witness " + std::to_string(level) + " " + std::to_string(t) + " at " +
                std::to_string(clock_.now()) + "\n";
    }
    Scheduler &clock_;
    std::string &log_;
};

struct Probe {
    Act act;
    long offset;            // from the release, ns
    bool armed_before;      // the event was scheduled before the slot's fall (an earlier place)
    bool last_bit = false;  // the slot is the scratchpad's last bit: the part waits for a reset after it
    Nanos master_low = 2 * kUs;
    Nanos hold = 30 * kUs;
    int first = 0;      // which look at the line comes first (each applies a release that is due)
    bool both = false;  // SKIP ROM: the other part answers 0 too, for 45 us (the line holds one at a time)
};

struct HeldOutcome {
    std::string seen;
    std::size_t pending_after_fall = 0;  // events queued just after the slot's fall
};

/* A part answering 0 in one read slot, the probe about its release, then more
 * slots and a reset; what the master and a reader see all along. */
HeldOutcome held_release(bool shortcut, const Probe &p) {
    Scheduler clock;
    OneWireLine line{clock};
    line.set_slot_shortcut(shortcut);
    line.recorder().set_keep(Recorder::Keep::Timing);
    // A power-on scratchpad whose last bit (the CRC's top bit) is a 0.
    PartConfig cfg;
    cfg.seed = 11;
    cfg.read0_hold = p.hold;
    for (cfg.eeprom_th = 0; Ds18b20(clock, cfg).scratchpad()[8] & 0x80; ++cfg.eeprom_th) {
    }
    Ds18b20 part(clock, cfg);
    PartConfig other_cfg;
    other_cfg.seed = 12;
    other_cfg.read0_hold = 45 * kUs;
    Ds18b20 other(clock, other_cfg);  // asleep through it all
    PartConfig late_cfg;
    late_cfg.seed = 13;
    Ds18b20 late(clock, late_cfg);
    std::string seen;
    Witness witness(clock, seen);
    line.attach(part);
    line.attach(other);
    TestMaster m{clock, line};
    std::vector<std::string> told;
    LineSubscription sub;
    auto look = [&](const char *when) {
        const std::function<std::string()> looks[] = {
            [&] { return " level=" + std::to_string(line.level()); },
            [&] {
                const auto d = line.drivers();
                return std::string(" drive=") + to_string(d[kFirstDeviceId].drive) + "," +
                       to_string(d[kFirstDeviceId + 1].drive);
            },
            [&] { return " last=" + std::to_string(line.last_event_at()); },
            [&] { return " asleep=" + std::to_string(part.asleep()); },
            [&] { return " quiet=" + std::to_string(part.quiet()); },
        };
        seen += std::string(when) + " t=" + std::to_string(clock.now());
        for (std::size_t i = 0; i < std::size(looks); ++i)
            seen += looks[(i + static_cast<std::size_t>(p.first)) % std::size(looks)]();
        seen += "\n";
    };
    auto act = [&] {
        if (p.act == Act::Look) look("before");  // else the act is the first look
        switch (p.act) {
            case Act::Look:
                break;
            case Act::Short:
                line.set_short(true);
                clock.at(clock.now() + 5 * kUs, [&] { line.set_short(false); });
                break;
            case Act::Unplug:
                part.unplug();
                clock.at(clock.now() + 200 * kUs, [&] { part.replug(); });
                break;
            case Act::PowerOnReset:
                part.power_on_reset();
                break;
            case Act::Attach:
                line.attach(late);
                line.attach(witness);
                break;
            case Act::Subscribe:
                sub = line.subscribe([&](const LineEvent &e) {
                    told.push_back(std::to_string(e.t) + " " + std::to_string(static_cast<int>(e.kind)) +
                                   " " + std::to_string(e.who) + " " + std::to_string(e.level) + " at " +
                                   std::to_string(clock.now()));
                });
                break;
            case Act::ShortcutOff:
                line.set_slot_shortcut(false);
                break;
            case Act::MasterFalls:
                m.low();
                clock.at(clock.now() + 2 * kUs, [&] { m.release(); });
                break;
        }
        look("after");
    };
    if (p.both) {
        m.reset();
        m.write_byte(ow::kSkipRom);
    } else {
        m.select(part.rom());
    }
    if (p.last_bit) {
        m.write_byte(ow::kReadScratchpad);
        for (int i = 0; i < 71; ++i) m.read_bit();
    } else {
        m.write_byte(ow::kConvertT);
        m.read_bit();
    }
    const Nanos fall = clock.now();
    const Nanos at = static_cast<Nanos>(static_cast<long long>(fall + p.hold) + p.offset);
    if (p.armed_before) clock.at(at, act);
    m.low();
    HeldOutcome out;
    out.pending_after_fall = clock.pending();
    if (!p.armed_before) clock.at(at, act);
    m.wait(p.master_low);
    m.release();
    m.wait(8 * kUs);
    seen += "sample " + std::to_string(m.sample()) + "\n";
    for (Nanos t = 0; t < 120 * kUs; t += 7 * kUs) {
        m.wait(7 * kUs);
        seen += std::to_string(line.level());
    }
    seen += "\nbits";
    for (int i = 0; i < 4; ++i) seen += " " + std::to_string(m.read_bit());
    seen += "\npresence " + std::to_string(m.reset()) + " " + std::to_string(part.resets_seen()) + "\n";
    look("end");
    for (const auto &f : line.checker().violations()) seen += f.describe() + "\n";
    for (const auto &f : line.checker().margins()) seen += f.describe() + "\n";
    for (const std::string &e : told) seen += e + "\n";
    out.seen = seen;
    return out;
}

TEST(HeldRelease, WhateverHappensAboutTheReleaseTheRunIsTheSame) {
    const Act acts[] = {Act::Look,   Act::Short,     Act::Unplug,      Act::PowerOnReset,
                        Act::Attach, Act::Subscribe, Act::ShortcutOff, Act::MasterFalls};
    for (const Act a : acts) {
        for (const bool before : {true, false}) {
            for (const long offset : {-1000L, -1L, 0L, 1L, 1000L}) {
                Probe p{a, offset, before};
                p.first = static_cast<int>(a) % 5;
                SCOPED_TRACE(::testing::Message()
                             << "act " << static_cast<int>(a) << (before ? ", armed before" : ", armed after")
                             << " the fall, " << offset << " ns from the release");
                const HeldOutcome exact = held_release(false, p);
                const HeldOutcome held = held_release(true, p);
                EXPECT_EQ(held.seen, exact.seen);
                // The release is no event of its own: the line makes it.
                EXPECT_EQ(held.pending_after_fall + 1, exact.pending_after_fall);
            }
        }
    }
}

/* The part's read-0 held anywhere in its window, by a master still low at the
 * release (no rise then), and in the last bit of a scratchpad, after which the
 * part waits for a reset. */
TEST(HeldRelease, HoldsMasterLowsAndTheLastBit) {
    const Probe probes[] = {
        {Act::Look, 0, false, false, 2 * kUs, 15 * kUs},
        {Act::Look, 1, true, false, 2 * kUs, 60 * kUs},
        {Act::Look, -1, false, false, 40 * kUs},
        {Act::Look, 0, true, false, 30 * kUs},
        {Act::Look, 1, false, false, 70 * kUs},
        {Act::Look, 0, true, true},
        {Act::Look, 1, false, true},
        {Act::Look, -1, true, true},
        {Act::MasterFalls, 1, false, true},
        {Act::Unplug, 0, false, true, 45 * kUs},
        {Act::Look, 0, true, false, 2 * kUs, 30 * kUs, 0, true},
        {Act::Look, 1, false, false, 2 * kUs, 30 * kUs, 0, true},
        {Act::Look, 15'000, true, false, 2 * kUs, 30 * kUs, 0, true},
        {Act::Look, 15'001, false, false, 2 * kUs, 30 * kUs, 0, true},
        {Act::Short, 14'999, false, false, 2 * kUs, 30 * kUs, 0, true},
        {Act::Unplug, 1, true, false, 2 * kUs, 30 * kUs, 0, true},
        {Act::Look, 1, true, false, 50 * kUs, 30 * kUs, 0, true},
    };
    for (Probe p : probes) {
        for (p.first = 0; p.first < 5; ++p.first) {
            SCOPED_TRACE(::testing::Message()
                         << "hold " << p.hold << ", master low " << p.master_low << ", last bit "
                         << p.last_bit << ", both " << p.both << ", " << p.offset << " ns from the release");
            const HeldOutcome exact = held_release(false, p);
            const HeldOutcome held = held_release(true, p);
            EXPECT_EQ(held.seen, exact.seen);
            EXPECT_EQ(held.pending_after_fall + 1, exact.pending_after_fall);
            if (p.last_bit && p.act == Act::Look && p.offset > 0) {
                EXPECT_NE(exact.seen.find("after t="), std::string::npos);
                EXPECT_NE(exact.seen.find("asleep=1"), std::string::npos) << exact.seen;
            }
        }
    }
}

/* Holds the line low from each fall for 20 us, and promises that its on_level
 * at an early rise only forgets the fall (set_quiet_rise with a flag). */
class Forgetter final : public OneWireDevice {
  public:
    explicit Forgetter(std::string &log) : log_(log) { set_quiet_rise(100 * kUs, &fell_); }
    std::string name() const override { return "forgetter"; }
    bool fell_ = false;

  private:
    void on_power(bool, Nanos) override {}
    void on_level(bool level, Nanos t) override {
        log_ += "on_level " + std::to_string(level) + " " + std::to_string(t) + "\n";
        fell_ = !level;
        if (!level) {
            EXPECT_TRUE(hold_low_until(t + 20 * kUs, DriveCause::ReadZero));
        }
    }
    std::string &log_;
};

/* The line makes a held release's rise by clearing the holder's flag, and
 * calls on_level where the rise comes from a timer (someone watches it). */
TEST(HeldRelease, AQuietRiseClearsTheFlagInPlaceOfTheCall) {
    for (const bool watched : {false, true}) {
        SCOPED_TRACE(watched ? "watched" : "unwatched");
        Scheduler clock;
        OneWireLine line{clock};
        line.recorder().set_keep(Recorder::Keep::Timing);
        std::string log;
        Forgetter dev(log);
        line.attach(dev);
        TestMaster m{clock, line};
        m.low();
        LineSubscription sub;  // the release goes back to a timer
        if (watched) sub = line.subscribe([](const LineEvent &) {});
        m.wait(2 * kUs);
        m.release();
        m.wait(10 * kUs);
        EXPECT_FALSE(m.sample());
        EXPECT_TRUE(dev.fell_);
        m.wait(10 * kUs);
        EXPECT_TRUE(line.level());
        EXPECT_FALSE(dev.fell_);
        EXPECT_EQ(log, watched ? "on_level 0 0\non_level 1 20000\n" : "on_level 0 0\n");
    }
}

}  // namespace
}  // namespace kestrel::sim
