// The open-drain line: wired AND, who drives what, observers, and the
// recorder's figures for the firmware's own slot timing.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "onewire/bus.h"
#include "onewire/ds18b20.h"
#include "test_master.h"

namespace kestrel::sim {
namespace {

using test::TestMaster;

/* A device that pulls when told to. */
class Puller final : public OneWireDevice {
  public:
    explicit Puller(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }
    void pull(bool low) { pull_low(low); }
    int edges = 0;
    int powered = 0;

  protected:
    void on_power(bool on, Nanos) override { powered += on ? 1 : -1; }
    void on_level(bool, Nanos) override { ++edges; }

  private:
    std::string name_;
};

struct Bus : ::testing::Test {
    Scheduler clock;
    OneWireLine line{clock};
    TestMaster m{clock, line};
};

TEST_F(Bus, LevelIsTheAndOfEveryDriver) {
    Puller a("a"), b("b");
    line.attach(a);
    line.attach(b);
    struct Case {
        PinDrive master;
        bool a, b, shorted, level;
    };
    const Case cases[] = {
        {PinDrive::Released, false, false, false, true}, {PinDrive::Low, false, false, false, false},
        {PinDrive::Released, true, false, false, false}, {PinDrive::Released, false, true, false, false},
        {PinDrive::Released, true, true, false, false},  {PinDrive::Released, false, false, true, false},
        {PinDrive::High, false, false, false, true},     {PinDrive::High, true, false, false, false},
    };
    for (const auto &c : cases) {
        line.set_master_drive(c.master);
        a.pull(c.a);
        b.pull(c.b);
        line.set_short(c.shorted);
        EXPECT_EQ(line.level(), c.level) << to_string(c.master) << c.a << c.b << c.shorted;
        line.set_master_drive(PinDrive::Released);
        a.pull(false);
        b.pull(false);
        line.set_short(false);
        EXPECT_TRUE(line.level());
    }
}

TEST_F(Bus, TheLineStaysLowWhileAnyDriverHoldsIt) {
    Puller a("a"), b("b");
    line.attach(a);
    line.attach(b);
    // One driver changes at each step; the others keep what they did.
    struct Step {
        const char *what;
        std::function<void()> change;
        bool level;
    };
    const Step steps[] = {
        {"a pulls", [&] { a.pull(true); }, false},
        {"b pulls too", [&] { b.pull(true); }, false},
        {"a lets go: b still holds it", [&] { a.pull(false); }, false},
        {"the master pulls", [&] { line.set_master_drive(PinDrive::Low); }, false},
        {"b lets go: the master still holds it", [&] { b.pull(false); }, false},
        {"a pulls again", [&] { a.pull(true); }, false},
        {"the master lets go: a still holds it", [&] { line.set_master_drive(PinDrive::Released); }, false},
        {"a lets go: nobody holds it", [&] { a.pull(false); }, true},
        {"a short", [&] { line.set_short(true); }, false},
        {"b pulls", [&] { b.pull(true); }, false},
        {"the short opens: b still holds it", [&] { line.set_short(false); }, false},
        {"b lets go", [&] { b.pull(false); }, true},
    };
    for (const Step &s : steps) {
        s.change();
        EXPECT_EQ(line.level(), s.level) << s.what;
    }
}

// Nothing to call before going: a device unplugs itself, a subscription ends
// itself, and whichever of them and the line goes first, nothing dangles.
TEST(LineLifetimes, DevicesAndSubscriptionsMayGoInAnyOrder) {
    Scheduler clock;
    using K = LineEvent::Kind;
    std::vector<K> seen;
    int brief_events = 0;
    LineSubscription outlives;
    {
        OneWireLine line(clock);
        LineSubscription sub = line.subscribe([&](const LineEvent &e) { seen.push_back(e.kind); });
        outlives = std::move(sub);
        EXPECT_FALSE(sub.active());
        {
            Puller p("p");
            line.attach(p);
            p.pull(true);
            auto brief = line.subscribe([&](const LineEvent &) { ++brief_events; });
        }  // destroyed while pulling low: it lets go and is unplugged without a call back into it
        EXPECT_TRUE(line.level());
        EXPECT_EQ(line.attached_count(), 0u);
        line.set_master_drive(PinDrive::Low);
        EXPECT_TRUE(outlives.active());
    }
    EXPECT_FALSE(outlives.active());  // the line went first
    outlives.reset();
    EXPECT_EQ(brief_events, 0);
    EXPECT_EQ(seen, (std::vector<K>{K::Attach, K::Drive, K::Level, K::Drive, K::Level, K::Detach, K::Drive,
                                    K::Level}));
}

TEST_F(Bus, ObserversSeeWhoDroveWhatAndWhen) {
    Puller a("a");
    const DriverId id = line.attach(a);
    std::vector<LineEvent> seen;
    auto sub = line.subscribe([&](const LineEvent &e) { seen.push_back(e); });
    m.wait(5 * kUs);
    m.low();  // master: drive, then the level
    m.wait(2 * kUs);
    a.pull(true);  // line already low: a drive event, no level event
    m.release();
    m.wait(3 * kUs);
    a.pull(false);  // the line rises because of a
    m.sample();
    sub.reset();
    m.low();
    using K = LineEvent::Kind;
    ASSERT_EQ(seen.size(), 7u);
    const struct {
        K kind;
        Nanos t;
        DriverId who;
        bool level;
    } want[] = {
        {K::Drive, 5 * kUs, kMasterId, false},  {K::Level, 5 * kUs, kMasterId, false},
        {K::Drive, 7 * kUs, id, false},         {K::Drive, 7 * kUs, kMasterId, false},
        {K::Drive, 10 * kUs, id, true},         {K::Level, 10 * kUs, id, true},
        {K::Sample, 10 * kUs, kMasterId, true},
    };
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].kind, want[i].kind) << i;
        EXPECT_EQ(seen[i].t, want[i].t) << i;
        EXPECT_EQ(seen[i].who, want[i].who) << i;
        EXPECT_EQ(seen[i].level, want[i].level) << i;
    }
    EXPECT_EQ(a.edges, 3);  // fall, rise, fall: devices see every level change
    const auto drivers = line.drivers();
    ASSERT_EQ(drivers.size(), 3u);
    EXPECT_EQ(drivers[0].name, "master");
    EXPECT_EQ(drivers[1].name, "short");
    EXPECT_EQ(drivers[2].name, "a");
    EXPECT_EQ(drivers[2].id, id);
}

// The bus fuzzer's observer: the master's own drives and samples, nothing a
// device does, while the recorder and its timing checker still see every slot.
TEST_F(Bus, AMasterSinkHearsOnlyTheMastersActions) {
    struct Sink final : OneWireLine::MasterSink {
        std::vector<std::string> heard;
        void drove(Nanos t, PinDrive d) override { heard.push_back(std::to_string(t) + " " + to_string(d)); }
        void sampled(Nanos t, bool level) override {
            heard.push_back(std::to_string(t) + (level ? " read 1" : " read 0"));
        }
    } sink;
    line.recorder().set_keep(Recorder::Keep::Timing);  // as the fuzzers keep it: the line's typed calls
    Puller a("a");
    line.attach(a);
    line.set_master_sink(&sink);
    m.wait(5 * kUs);
    m.low();
    m.wait(2 * kUs);
    a.pull(true);
    m.release();
    m.sample();
    m.wait(3 * kUs);
    a.pull(false);
    m.sample();
    // A reset 100 us short of the data sheet's 480 us: the checker still judges it.
    m.low();
    m.wait(380 * kUs);
    m.release();
    m.wait(500 * kUs);
    line.set_master_sink(nullptr);
    m.low();
    line.recorder().flush();
    EXPECT_EQ(sink.heard, (std::vector<std::string>{"5000 low", "7000 released", "7000 read 0",
                                                    "10000 read 1", "10000 low", "390000 released"}));
    EXPECT_FALSE(line.checker().clean());
}

TEST_F(Bus, AttachIsPowerAndDetachLetsGo) {
    auto a = std::make_unique<Puller>("a");
    const DriverId id = line.attach(*a);
    EXPECT_EQ(line.attach(*a), id);  // again: no-op
    EXPECT_EQ(a->powered, 1);
    a->pull(true);
    EXPECT_FALSE(line.level());
    line.detach(*a);
    EXPECT_TRUE(line.level());  // unplugged: its low goes with it
    EXPECT_EQ(a->powered, 0);
    a->pull(true);  // no line: no effect
    EXPECT_TRUE(line.level());
    EXPECT_EQ(line.attach(*a), id);  // same wire as before
    OneWireLine other(clock);
    EXPECT_THROW(other.attach(*a), std::logic_error);
    a->pull(true);
    a.reset();  // destroyed while pulling low: the line is released
    EXPECT_TRUE(line.level());
    EXPECT_EQ(line.attached_count(), 0u);
    EXPECT_FALSE(line.drivers()[2].attached);
}

TEST(BusLifetime, LineMayGoBeforeItsDevices) {
    Scheduler clock;
    Puller a("a");
    {
        OneWireLine line(clock);
        line.attach(a);
    }
    EXPECT_FALSE(a.attached());
    EXPECT_EQ(a.home(), nullptr);
}

// Firmware timing: every figure of every slot kind, with a DS18B20 answering.
/* A device that sleeps until a reset when told to, and logs what it hears. */
class Sleeper final : public OneWireDevice {
  public:
    Sleeper(Nanos threshold, bool master_only) : threshold_(threshold), master_only_(master_only) {}
    std::string name() const override { return "sleeper"; }
    void sleep(bool low, Nanos fell_at) { sleep_until_reset(threshold_, master_only_, low, fell_at); }
    using OneWireDevice::wake;
    std::vector<bool> levels;
    std::vector<std::pair<bool, Nanos>> wakes;

  protected:
    void on_power(bool, Nanos) override {}
    void on_level(bool level, Nanos) override { levels.push_back(level); }
    void woken(bool low, Nanos fell_at) override { wakes.emplace_back(low, fell_at); }

  private:
    Nanos threshold_;
    bool master_only_;
};

TEST_F(Bus, ASleepingDeviceWakesAtTheRiseAfterALongEnoughLow) {
    // Lows by the master (m) or another device (d), each of `low`, 100 us apart.
    struct Low {
        char who;
        Nanos low;
    };
    struct Case {
        const char *what;
        bool master_only;
        bool asleep_low;  // the line fell before it went to sleep, 300 us ago
        std::vector<Low> lows;
        int woke_after;  // index of the low it woke at the end of, or -1
    };
    const Nanos th = 480 * kUs;
    const Case cases[] = {
        {"slots, then a reset", false, false, {{'m', 60 * kUs}, {'m', 2 * kUs}, {'m', th}}, 2},
        {"one tick short", false, false, {{'m', th - 1}, {'m', th - 1}}, -1},
        {"another device's long low", false, false, {{'d', th}}, 0},
        {"... which a master-only part ignores", true, false, {{'d', th}, {'m', 10 * kUs}}, -1},
        {"a low under way when it fell asleep", false, true, {}, -2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Sleeper s(th, c.master_only);
        Puller other("other");
        line.attach(s);
        line.attach(other);
        const Nanos t0 = clock.now();
        if (c.asleep_low) {
            m.low();
            m.wait(300 * kUs);
            s.sleep(true, t0);
            m.wait(th - 300 * kUs);
            m.release();
            ASSERT_EQ(s.wakes.size(), 1u);
            EXPECT_EQ(s.wakes[0], std::make_pair(true, t0));
            EXPECT_EQ(s.levels, (std::vector<bool>{false, true}));  // the fall awake, then the rise
            line.detach(other);
            line.detach(s);
            continue;
        }
        s.sleep(false, 0);
        Nanos woken_fall = 0;
        for (std::size_t i = 0; i < c.lows.size(); ++i) {
            const Nanos fall = clock.now();
            c.lows[i].who == 'm' ? m.low() : other.pull(true);
            m.wait(c.lows[i].low);
            c.lows[i].who == 'm' ? m.release() : other.pull(false);
            if (static_cast<int>(i) == c.woke_after) woken_fall = fall;
            EXPECT_EQ(s.wakes.size(), static_cast<int>(i) >= c.woke_after && c.woke_after >= 0 ? 1u : 0u)
                << i;
            m.wait(100 * kUs);
        }
        if (c.woke_after >= 0) {
            ASSERT_EQ(s.wakes.size(), 1u);
            EXPECT_EQ(s.wakes[0], std::make_pair(true, woken_fall));
            // Awake from the rise on: it heard that rise and every change after it.
            const std::size_t after = 2 * (c.lows.size() - 1 - static_cast<std::size_t>(c.woke_after));
            EXPECT_EQ(s.levels.size(), 1 + after);
        } else {
            EXPECT_TRUE(s.levels.empty());
            // wake() hands back what it kept: the last low has risen.
            s.wake();
            ASSERT_EQ(s.wakes.size(), 1u);
            EXPECT_FALSE(s.wakes[0].first);
        }
        EXPECT_FALSE(s.asleep());
        line.detach(other);
        line.detach(s);
    }
}

/* A device that does something the moment it hears a level. */
class Reactor final : public OneWireDevice {
  public:
    std::string name() const override { return "reactor"; }
    void pull(bool low) { pull_low(low); }
    std::function<void(bool level)> react;

  protected:
    void on_power(bool, Nanos) override {}
    void on_level(bool level, Nanos) override {
        if (react) react(level);
    }
};

TEST_F(Bus, SleepersAfterADeviceThatChangesTheLineAtOnceHearOnlyTheNewChange) {
    const Nanos th = 480 * kUs;
    // In the order of attachment: a sleeper, the reactor, a sleeper.
    Sleeper before(th, false), after(th, false);
    Reactor r;
    line.attach(before);
    line.attach(r);
    line.attach(after);
    before.sleep(false, 0);
    after.sleep(false, 0);

    // A slot (a short low): the reactor wakes the later sleeper when it
    // hears the fall, which then hears that fall awake.
    r.react = [&](bool level) {
        if (!level) after.wake();
    };
    const Nanos slot = clock.now();
    m.low();
    m.wait(10 * kUs);
    m.release();
    ASSERT_EQ(after.wakes.size(), 1u);
    EXPECT_FALSE(after.wakes[0].first);  // the line was high until this fall
    EXPECT_EQ(after.levels, (std::vector<bool>{false, true}));
    EXPECT_TRUE(before.wakes.empty());

    // A reset: the reactor pulls the line low again the moment it hears it
    // rise. The earlier sleeper heard the rise and woke; the later one never
    // did, only the new fall, so the reactor's short low wakes nobody.
    after.levels.clear();
    after.sleep(false, slot);
    r.react = [&](bool level) {
        if (level) r.pull(true);
    };
    m.wait(100 * kUs);
    m.low();
    m.wait(th);
    const Nanos rise = clock.now();
    m.release();
    r.react = nullptr;
    ASSERT_EQ(before.wakes.size(), 1u);
    EXPECT_TRUE(before.wakes[0].first);
    EXPECT_EQ(before.levels, (std::vector<bool>{true, false}));
    m.wait(20 * kUs);
    r.pull(false);
    EXPECT_TRUE(after.asleep());
    EXPECT_TRUE(after.levels.empty());
    after.wake();
    ASSERT_EQ(after.wakes.size(), 2u);
    EXPECT_EQ(after.wakes[1], std::make_pair(false, rise));  // fell at the reactor's pull, then rose
}

TEST_F(Bus, RecorderFiguresOfTheFirmwareSlots) {
    Ds18b20 dev(clock, Ds18b20Config{.rom = test::rom_with(0x0123456789AB)});
    line.attach(dev);
    ASSERT_TRUE(m.reset());
    m.write_byte(ow::kReadRom);  // READ ROM: bits 1,1,0,0,1,1,0,0
    // family 0x28 = bits 0,0,0,1: the part holds the first three read slots low
    bool got[4];
    for (bool &b : got) b = m.read_bit();
    EXPECT_FALSE(got[0]);
    EXPECT_TRUE(got[3]);
    m.reset();
    const auto &bits = line.recorder().bits();
    ASSERT_EQ(bits.size(), 12u);
    struct Want {
        std::size_t index;
        BitKind kind;
        bool value;
        Nanos master_low, line_low;
        std::optional<Nanos> sample;
        Nanos slot, recovery;
    };
    const Want want[] = {
        {0, BitKind::Write1, true, 2 * kUs, 2 * kUs, std::nullopt, 102 * kUs, 100 * kUs},
        {2, BitKind::Write0, false, 100 * kUs, 100 * kUs, std::nullopt, 102 * kUs, 2 * kUs},
        {8, BitKind::Read, false, 2 * kUs, 30 * kUs, 10 * kUs, 110 * kUs, 80 * kUs},
        {11, BitKind::Read, true, 2 * kUs, 2 * kUs, 10 * kUs, 110 * kUs, 108 * kUs},
    };
    for (const auto &w : want) {
        const BitRecord &b = bits[w.index];
        SCOPED_TRACE(w.index);
        EXPECT_EQ(b.kind, w.kind);
        EXPECT_EQ(b.value, w.value);
        EXPECT_EQ(b.master_low, w.master_low);
        EXPECT_EQ(b.line_low, w.line_low);
        EXPECT_EQ(b.sample, w.sample);
        EXPECT_EQ(b.slot, w.slot);
        EXPECT_EQ(b.recovery, w.recovery);
    }
    EXPECT_EQ(bits[8].start, bits[7].start + 102 * kUs);
    const auto &bytes = line.recorder().bytes();
    ASSERT_EQ(bytes.size(), 1u);  // four read bits are no byte yet
    EXPECT_EQ(bytes[0].value, ow::kReadRom);
    EXPECT_EQ(bytes[0].dir, Direction::ToDevices);
    EXPECT_TRUE(line.checker().clean());
}

TEST_F(Bus, ResetAndPresenceFigures) {
    struct Case {
        Nanos delay, length;
    };
    const Case cases[] = {{15 * kUs, 60 * kUs}, {30 * kUs, 120 * kUs}, {60 * kUs, 240 * kUs}};
    std::vector<std::unique_ptr<Ds18b20>> devs;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Ds18b20Config c;
        c.seed = i;
        c.presence_delay = cases[i].delay;
        c.presence_length = cases[i].length;
        devs.push_back(std::make_unique<Ds18b20>(clock, c));
        line.attach(*devs.back());
    }
    m.wait(1 * kMs);
    const Nanos start = clock.now();
    ASSERT_TRUE(m.reset());
    m.write_byte(ow::kSkipRom);
    const Transaction &tx = line.recorder().transactions().back();
    ASSERT_TRUE(tx.reset);
    EXPECT_EQ(tx.reset->start, start);
    EXPECT_EQ(tx.reset->low, 500 * kUs);
    EXPECT_EQ(tx.reset->first_low_sample, 15 * kUs);  // the earliest part is already low at the first sample
    EXPECT_EQ(tx.reset->samples, 1u);
    EXPECT_EQ(tx.reset->high, 415 * kUs);
    ASSERT_EQ(tx.reset->presences.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const PresenceRecord &p = tx.reset->presences[i];
        EXPECT_EQ(p.who, devs[i]->id());
        EXPECT_EQ(p.delay, cases[i].delay);
        EXPECT_EQ(p.start, start + 500 * kUs + cases[i].delay);
        EXPECT_EQ(p.length, cases[i].length);
    }
    EXPECT_EQ(tx.rom_command, ow::kSkipRom);
    // The firmware's 15 + poll + 400 us is a margin, never a violation.
    EXPECT_TRUE(line.checker().clean());
    ASSERT_EQ(line.checker().margin_count(), 1u);
    EXPECT_EQ(line.checker().margins()[0].window, Window::ResetHighShort);
    EXPECT_EQ(line.checker().margins()[0].figure, 415 * kUs);
}

TEST_F(Bus, TransactionsCloseAtTheNextResetOrFinish) {
    Ds18b20 dev(clock);
    line.attach(dev);
    std::vector<Transaction> closed;
    line.recorder().on_transaction([&](const Transaction &t) { closed.push_back(t); });
    m.reset();
    m.write({ow::kSkipRom, ow::kWriteScratchpad, 1, 2, 3});
    EXPECT_TRUE(closed.empty());
    ASSERT_NE(line.recorder().current(), nullptr);
    m.reset();
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].written, (std::vector<std::uint8_t>{ow::kSkipRom, ow::kWriteScratchpad, 1, 2, 3}));
    m.write_byte(ow::kSkipRom);
    m.write_bit(true);  // its kind is known 60 us after the falling edge
    EXPECT_EQ(line.recorder().current()->written_bits, 9u);
    m.low();
    m.wait(2 * kUs);
    m.release();  // a write-1 as far as the master has gone
    EXPECT_EQ(line.recorder().current()->written_bits, 9u);
    line.recorder().flush();
    EXPECT_EQ(line.recorder().current()->written_bits, 10u);
    EXPECT_EQ(closed.size(), 1u);
    m.wait(100 * kUs);
    line.recorder().finish();
    EXPECT_EQ(closed.size(), 2u);
    EXPECT_EQ(line.recorder().current(), nullptr);
    m.write_byte(0xAA);  // traffic without a reset: a transaction without one
    EXPECT_FALSE(line.recorder().transactions().back().reset);
    EXPECT_EQ(line.recorder().transactions().back().written, std::vector<std::uint8_t>{0xAA});

    line.recorder().set_history_limit(2);
    EXPECT_EQ(line.recorder().transactions().size(), 2u);
    EXPECT_EQ(line.recorder().bits().size(), 2u);
    line.recorder().set_keep_edges(false);
    line.recorder().clear();
    m.reset();
    m.write_byte(ow::kSkipRom);
    EXPECT_TRUE(line.recorder().edges().empty());
    EXPECT_EQ(line.recorder().transactions().size(), 1u);
}

std::string opt(const std::optional<Nanos> &v) {
    return v ? std::to_string(*v) : "-";
}
std::string describe(const BitRecord &b) {
    return std::to_string(b.start) + " " + to_string(b.kind) + (b.value ? " 1 " : " 0 ") +
           std::to_string(b.master_low) + " " + opt(b.line_low) + " " + opt(b.sample) + " " +
           std::to_string(b.samples) + " " + opt(b.slot) + " " + opt(b.recovery);
}
std::string describe(const ByteRecord &b) {
    return std::to_string(b.start) + (b.dir == Direction::ToDevices ? " > " : " < ") +
           std::to_string(b.value);
}
std::string describe(const Transaction &x) {
    std::string s = std::to_string(x.start) + ".." + std::to_string(x.end) + " w" +
                    std::to_string(x.written.size()) + "/" + std::to_string(x.written_bits) + " r" +
                    std::to_string(x.read.size()) + "/" + std::to_string(x.read_bits) + " polls" +
                    std::to_string(x.data_read_bits.size()) + " data" + std::to_string(x.data_read.size()) +
                    " fn" + (x.function_command ? std::to_string(*x.function_command) : "-");
    if (x.reset) {
        s += " reset " + std::to_string(x.reset->low) + " " + opt(x.reset->high) + " " +
             std::to_string(x.reset->samples) + " " + std::to_string(x.reset->presences.size()) + " " +
             opt(x.reset->presences.empty() ? std::nullopt : x.reset->presences[0].length);
    }
    return s;
}
template <class List>
std::vector<std::string> last(const List &list, std::size_t n) {
    std::vector<std::string> out;
    const std::size_t from = n == 0 || n >= list.size() ? 0 : list.size() - n;
    for (std::size_t i = from; i < list.size(); ++i) out.push_back(describe(list[i]));
    return out;
}

TEST(RecorderHistory, AShortOneIsTheTailOfTheWholeOne) {
    // The same traffic on two lines, one recorder keeping everything: at every
    // step the short history is the tail of the whole one, also when its limit
    // changes (ring to list and back) while a slot or a reset is still being
    // filled in.
    struct Rig {
        Scheduler clock;
        OneWireLine line{clock};
        TestMaster m{clock, line};
        Ds18b20 dev{clock, Ds18b20Config{.seed = 3, .conversion_scale = 0.001}};
        Rig() {
            line.attach(dev);
            line.recorder().set_keep_edges(true);
        }
    };
    const std::vector<std::function<void(TestMaster &)>> steps = {
        [](TestMaster &m) { m.reset(); },  // the reset record waits for its high time
        [](TestMaster &m) { m.write_byte(ow::kSkipRom); },
        [](TestMaster &m) { m.write_byte(ow::kConvertT); },
        [](TestMaster &m) { m.read_bit(); },  // its slot length waits for the next fall
        [](TestMaster &m) {
            for (int i = 0; i < 120 && !m.read_bit(); ++i) {
            }
        },
        [](TestMaster &m) { m.reset(); },
        [](TestMaster &m) {
            m.write({ow::kSkipRom, ow::kReadScratchpad});
        },
        [](TestMaster &m) { m.read(9); },
        [](TestMaster &m) { m.write_byte(0xAA); },  // without a reset
        [](TestMaster &m) {
            m.low();
            m.wait(2 * kUs);
            m.release();  // a slot whose kind is still open
        },
        [](TestMaster &m) { m.reset(); },
    };
    struct Case {
        std::size_t limit, at_reset, at_read;  // the limit from the start, after step 0, after step 3
    };
    const Case cases[] = {
        {1, 1, 1}, {2, 2, 2}, {64, 64, 64}, {5000, 5000, 5000},
        {3, 0, 3}, {0, 4, 0}, {4, 5000, 2}, {5000, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.limit) + " " + std::to_string(c.at_reset) + " " +
                     std::to_string(c.at_read));
        Rig all, some;
        Recorder &r = some.line.recorder();
        const Recorder &whole = all.line.recorder();
        std::size_t limit = c.limit;
        r.set_history_limit(limit);
        // How many each list should hold: what it held and what came, within the limit.
        auto sizes = [](const Recorder &x) {
            return std::array<std::size_t, 4>{x.bits().size(), x.bytes().size(), x.transactions().size(),
                                              x.edges().size()};
        };
        std::array<std::size_t, 4> held = sizes(r), came{};  // the plug-in's edge
        for (std::size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE(i);
            const auto before = sizes(whole);
            steps[i](all.m);
            steps[i](some.m);
            for (std::size_t k = 0; k < 4; ++k) {
                came[k] = sizes(whole)[k] - before[k];
                held[k] = limit == 0 ? held[k] + came[k] : std::min(held[k] + came[k], limit);
            }
            if (i == 0 || i == 3) {
                r.set_history_limit(limit = i == 0 ? c.at_reset : c.at_read);
                for (auto &h : held) h = limit == 0 ? h : std::min(h, limit);
            }
            if (i == 5) {  // both forget everything: a ring keeps its elements to reuse
                r.clear();
                all.line.recorder().clear();
                held = {};
            }
            EXPECT_EQ(sizes(r), held);
            EXPECT_EQ(last(r.bits(), 0), last(whole.bits(), held[0]));
            EXPECT_EQ(last(r.bytes(), 0), last(whole.bytes(), held[1]));
            EXPECT_EQ(last(r.transactions(), 0), last(whole.transactions(), held[2]));
            if (!whole.edges().empty()) {
                EXPECT_EQ(r.edges().back().t, whole.edges().back().t);
            }
        }
        all.line.recorder().finish();
        r.finish();
        EXPECT_EQ(last(r.transactions(), 0), last(whole.transactions(), held[2]));
    }
}

}  // namespace
}  // namespace kestrel::sim
