// The VCD writer on a bare board: the line driven by hand, so that every edge's
// time is known exactly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/uart0.h"
#include "observe/vcd.h"
#include "onewire/bus.h"
#include "onewire/ds18b20.h"
#include "vcd_reader.h"

namespace kestrel::tools {
namespace {

using sim::kUs;
using sim::Nanos;
using test::read_vcd;
using test::VcdTrace;

/* A device whose drive the test sets. */
class Puller final : public sim::OneWireDevice {
  public:
    explicit Puller(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }
    // Calls the drive function inherited from the base class. Both callbacks below are empty, so
    // this device never reacts to the line, and its drive changes only when a test calls pull().
    void pull(bool low) { pull_low(low); }

  protected:
    void on_power(bool, Nanos) override {}
    void on_level(bool, Nanos) override {}

  private:
    std::string name_;
};

/* A file in the test's temporary directory, removed afterwards unless the test failed. */
class TempVcd {
  public:
    // Builds the name from the running test's suite, name and stem, so that two tests, or two
    // files of one test, do not write over each other. It must be constructed inside a test,
    // because it asks gtest for the current one.
    explicit TempVcd(const std::string &stem) {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name =
            std::string("kestrel_") + info->test_suite_name() + "_" + info->name() + "_" + stem;
        // Parameterised tests carry slashes in their names, as in Timescales/Rounding. Left in,
        // they would be read as directories that do not exist.
        for (char &c : name) {
            if (c == '/') c = '_';
        }
        path_ = (std::filesystem::path(::testing::TempDir()) / (name + ".vcd")).string();
    }
    // The tests declare this object before the VcdWriter that uses it, so the writer is gone by
    // the time the file is removed. A failed test leaves its trace behind for inspection.
    ~TempVcd() {
        if (!::testing::Test::HasFailure()) std::filesystem::remove(path_);
    }
    // Lets the object be passed straight to VcdWriter and read_vcd. Code that needs a member or
    // operator of std::string goes through str().
    operator const std::string &() const { return path_; }
    const std::string &str() const { return path_; }

  private:
    std::string path_;
};

/* Low pulses of a signal: (fall tick, rise tick). */
std::vector<std::pair<std::uint64_t, std::uint64_t>> lows(const VcdTrace &t, const std::string &name) {
    // A low is reported only once it has ended: one still running at the end of the trace is left
    // out, so tests check that case with at(). As prev starts at '1', a signal whose first value
    // is '0' counts as falling at that first tick. Changes {0,1} {5,0} {7,1} give the single pair
    // {5,7}.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    char prev = '1';
    std::uint64_t fell = 0;
    for (const auto &[when, v] : t.of(name)) {
        if (v == '0' && prev != '0') fell = when;
        if (v != '0' && prev == '0') out.emplace_back(fell, when);
        prev = v;
    }
    return out;
}

// One step of the hand-made waveform. The times are absolute and must not decrease through the
// list, since the board's clock is advanced to each in turn.
struct Edge {
    Nanos t;
    int who;  // 0 master, 1 the device
    bool low;
};

struct RoundingCase {
    const char *name;
    VcdTimescale ts;
    // The onewire low pulses expected, in ticks.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> line_lows;
};

class Rounding : public ::testing::TestWithParam<RoundingCase> {};

// A 2.2 us write-1-like low, then a 0.3 us master pulse and a 0.1 us device pulse
// inside the same microsecond, then an edge long after. At 1 us the short pulses
// each keep one tick and push what follows by a tick; the edge after them is
// back on its own tick. At 100 ns every pulse fits its ticks.
TEST_P(Rounding, EdgesLandOnTheNearestTickAndNoPulseVanishes) {
    const RoundingCase &c = GetParam();
    sim::Board board;
    Puller dev("dev");
    board.onewire().attach(dev);
    const TempVcd path(c.name);
    // At 1 us, 10.4 and 12.6 round to ticks 10 and 13. The edges at 20.2, 20.5, 20.6 and 20.7 must
    // become four separate ticks, 20 to 23, and 40.0 is far enough away to land on 40 again. At
    // 100 ns, the last edge falls on 1004.5 ticks and is expected at 1005, so a half rounds up.
    const std::vector<Edge> edges = {
        {10'400, 0, true}, {12'600, 0, false},  // 2.2 us
        {20'200, 0, true}, {20'500, 0, false},  // 0.3 us
        {20'600, 1, true}, {20'700, 1, false},  // 0.1 us
        {40'000, 0, true}, {100'450, 0, false},
    };
    {
        // The inner block ends the writer's life, and with it the recording, before read_vcd opens
        // the file.
        VcdWriter vcd(path, board, c.ts);
        for (const Edge &e : edges) {
            board.advance_to(e.t);
            if (e.who == 0) {
                board.onewire().set_master_drive(e.low ? sim::PinDrive::Low : sim::PinDrive::Released);
            } else {
                dev.pull(e.low);
            }
        }
        // Nothing changes on the line after 100.45 us. The quiet tail checks that the file's last
        // timestamp is the time the recording ended, tick 200 or 2000, and not the time of the
        // last edge.
        board.advance_to(200 * kUs);
    }
    const VcdTrace t = read_vcd(path);
    EXPECT_EQ(t.timescale, to_string(c.ts));
    EXPECT_EQ(lows(t, "onewire"), c.line_lows);
    EXPECT_EQ(t.end, 200 * kUs / tick_ns(c.ts));
    // Strictly increasing stamps mean that a tick is written once, and that an edge pushed forward
    // never ends up behind a later one.
    for (std::size_t i = 1; i < t.stamps.size(); ++i) ASSERT_LT(t.stamps[i - 1], t.stamps[i]) << "at " << i;
    // The drives are drawn with the same rounding as the level.
    const auto master = lows(t, "master_drive");
    // The line shows four lows but the master made only three of them. The third low of the line,
    // line_lows[2], is the device's, and the checks below look for it under the device's own name.
    ASSERT_EQ(master.size(), 3u);
    EXPECT_EQ(master[0], c.line_lows[0]);
    EXPECT_EQ(master.back(), c.line_lows.back());
    ASSERT_EQ(lows(t, "dev").size(), 1u);
    EXPECT_EQ(lows(t, "dev")[0], c.line_lows[2]);
}

INSTANTIATE_TEST_SUITE_P(Timescales, Rounding,
                         ::testing::Values(RoundingCase{"us",
                                                        VcdTimescale::Microsecond,
                                                        {{10, 13}, {20, 21}, {22, 23}, {40, 100}}},
                                           RoundingCase{"ns100",
                                                        VcdTimescale::HundredNanoseconds,
                                                        {{104, 126}, {202, 205}, {206, 207}, {400, 1005}}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(VcdWriter, SamplesShowAsMergedStrobesWithoutDelayingTheLine) {
    sim::Board board;
    Puller dev("dev");
    board.onewire().attach(dev);
    const TempVcd path("samples");
    {
        VcdWriter vcd(path, board);
        // A read slot sampled once, then a presence loop sampling every 1.02 us,
        // with the presence starting in the tick where a read strobe would end.
        board.advance_to(5 * kUs);
        board.onewire().set_master_drive(sim::PinDrive::Low);
        board.advance_to(7 * kUs);
        board.onewire().set_master_drive(sim::PinDrive::Released);
        board.advance_to(15'300);
        board.onewire().master_sampled();
        // Ten samples, from 30 us to 39.18 us, fall on ticks 30 to 39. Each strobe is one tick
        // wide and ends where the next begins, so they join into a single high from 30 to 40.
        for (Nanos t = 30 * kUs; t < 40 * kUs; t += 1020) {
            board.advance_to(t);
            board.onewire().master_sampled();
            // This is the fourth sample, 30000 + 3 * 1020 ns, whose strobe takes tick 33 and would
            // end at 34. The pull at 33.6 us rounds to 34 as well, and the line's edge must stay
            // there instead of giving way to the strobe.
            if (t == 33'060) {
                board.advance_to(33'600);
                dev.pull(true);
            }
        }
        board.advance_to(44 * kUs);
        dev.pull(false);
        board.advance_to(50'200);
        board.onewire().set_master_drive(sim::PinDrive::Low);
        board.advance_to(60 * kUs);
    }
    const VcdTrace t = read_vcd(path);
    const std::vector<std::pair<std::uint64_t, char>> strobe = {
        {0, '0'}, {15, '1'}, {16, '0'}, {30, '1'}, {40, '0'}};
    EXPECT_EQ(t.of("master_sample"), strobe);
    // The low that starts at 50.2 us is still running when the recording stops, so lows() does not
    // list it. The two at() checks below cover it.
    EXPECT_EQ(lows(t, "onewire"), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{5, 7}, {34, 44}}));
    EXPECT_EQ(t.at("onewire", 50), '0') << "the edge at 50.2 us stays on tick 50";
    EXPECT_EQ(t.at("onewire", 49), '1');
}

TEST(VcdWriter, NamesEachDeviceAndDeclaresTheShortOnlyWhenUsed) {
    sim::Board board;
    sim::Ds18b20Config cfg;
    cfg.seed = 7;
    sim::Ds18b20 sensor(board.clock(), cfg);
    // These names exercise the naming rules: the space and '#' together become one underscore, the
    // second device of the same name gets the suffix _2, and a name that starts with a digit gets
    // the prefix d_.
    Puller cold("cold room #1"), twin("cold room #1"), late("9 late");
    board.onewire().attach(sensor);
    board.onewire().attach(cold);
    board.onewire().attach(twin);
    const std::string sensor_name = "DS18B20_" + sim::to_hex(sensor.rom());

    const TempVcd quiet("quiet");
    {
        VcdWriter vcd(quiet, board);
        board.advance_to(10 * kUs);
        // This device joins 10 us after the writer was opened, yet it is expected among the
        // declared names, ahead of the UART signals and with a value from tick 0.
        board.onewire().attach(late);
        board.advance_to(12 * kUs);
        late.pull(true);
        board.advance_to(14 * kUs);
        late.pull(false);
        board.advance_to(20 * kUs);
    }
    const std::vector<std::string> expected = {"onewire",   "master_drive", "master_sample",
                                               sensor_name, "cold_room_1",  "cold_room_1_2",
                                               "d_9_late",  "uart0_tx",     "uart0_rx"};
    const VcdTrace q = read_vcd(quiet);
    EXPECT_EQ(q.names, expected);
    for (const auto &n : q.names) {
        ASSERT_FALSE(n.empty());
        EXPECT_FALSE(n[0] >= '0' && n[0] <= '9') << n;
        for (char c : n) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '_') << n;
    }
    // Plugged in after the start: released until it pulls.
    const std::vector<std::pair<std::uint64_t, char>> late_drive = {{0, '1'}, {12, '0'}, {14, '1'}};
    EXPECT_EQ(q.of("d_9_late"), late_drive);

    const TempVcd shorted("short");
    {
        // A second recording on the same board, whose clock already stands at 20 us. The late
        // device is attached by now, so the count matches the first file until the short is
        // applied and adds one more signal.
        VcdWriter vcd(shorted, board);
        EXPECT_EQ(vcd.signal_names().size(), expected.size());
        board.advance_to(30 * kUs);
        board.onewire().set_short(true);
        board.advance_to(45 * kUs);
        board.onewire().set_short(false);
        board.advance_to(50 * kUs);
        EXPECT_EQ(vcd.signal_names().size(), expected.size() + 1);
    }
    const VcdTrace s = read_vcd(shorted);
    ASSERT_TRUE(s.has("short"));
    // Though first used at 30 us, the short is declared right after the three line signals and
    // before the devices.
    EXPECT_EQ(s.names[3], "short");
    EXPECT_EQ(lows(s, "short"), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{30, 45}}));
    EXPECT_EQ(lows(s, "onewire"), lows(s, "short"));
    EXPECT_EQ(s.of("onewire").front(), (std::pair<std::uint64_t, char>{20, '1'}))
        << "starts at its opening time";
}

// Line activity in the middle of a character: the RX edges, known when the frame
// starts, must be merged in time order with it, and still read back as the byte.
TEST(VcdWriter, UartFramesInterleaveWithLineTraffic) {
    sim::Board board;
    const TempVcd path("uart");
    std::vector<sim::UartFrame> frames;
    const auto rx_start = board.uart0().on_rx_start([&](const sim::UartFrame &f) { frames.push_back(f); });
    {
        VcdWriter vcd(path, board);
        board.advance_to(100 * kUs);
        board.uart0().feed("K");
        // The pulses start at 150, 220, ... 1130 us, which makes the 15 lows expected below.
        for (Nanos t = 150 * kUs; t < 1200 * kUs; t += 70 * kUs) {
            board.advance_to(t);
            board.onewire().set_master_drive(sim::PinDrive::Low);
            board.advance_to(t + 3 * kUs);
            board.onewire().set_master_drive(sim::PinDrive::Released);
        }
        board.advance_to(2 * sim::kMs);
    }
    const VcdTrace t = read_vcd(path);
    for (std::size_t i = 1; i < t.stamps.size(); ++i) ASSERT_LT(t.stamps[i - 1], t.stamps[i]) << "at " << i;
    ASSERT_EQ(lows(t, "onewire").size(), 15u);
    // Read the byte back at the bit centres, as a receiver would.
    const auto rx = t.of("uart0_rx");
    ASSERT_GE(rx.size(), 2u);
    // rx[0] is the level at the start of the recording, so the first real change, the fall of the
    // start bit, is rx[1].
    EXPECT_EQ(rx[1].first, 100u) << "start bit";
    const double bit_us = 1e6 / sim::Uart0::kDefaultTerminalRate;
    unsigned value = 0;
    for (unsigned i = 0; i < 8; ++i) {
        // Data bit i has its centre 1.5 + i bit times after the start edge, and the stop bit at
        // 9.5. Bits arrive lowest first: 'K' is 0x4B, read as 1 1 0 1 0 0 1 0.
        const auto centre = static_cast<std::uint64_t>(100 + bit_us * (1.5 + i));
        if (t.at("uart0_rx", centre) == '1') value |= 1u << i;
    }
    EXPECT_EQ(value, static_cast<unsigned>('K'));
    EXPECT_EQ(t.at("uart0_rx", static_cast<std::uint64_t>(100 + bit_us * 9.5)), '1') << "stop bit";
    EXPECT_EQ(frames.size(), 1u) << "a subscriber of the board's own keeps its frames";
}

TEST(VcdWriter, CloseEndsTheRecordingAndLaterTrafficIsHarmless) {
    sim::Board board;
    const TempVcd path("close");
    // Held by pointer so that the test can destroy the writer while the board lives on, and then
    // produce more traffic.
    auto vcd = std::make_unique<VcdWriter>(path, board);
    board.advance_to(5 * kUs);
    board.onewire().set_master_drive(sim::PinDrive::Low);
    board.advance_to(9 * kUs);
    vcd->close();
    EXPECT_FALSE(vcd->is_open());
    const auto size = std::filesystem::file_size(path.str());
    board.onewire().set_master_drive(sim::PinDrive::Released);
    board.uart0().feed("x");
    board.advance_to(3 * sim::kMs);
    // A second close, and then the destructor, must leave the finished file as it is. The size
    // taken after the first close is compared with the size at the very end.
    vcd->close();
    vcd.reset();
    board.uart0().feed("y");
    board.onewire().set_master_drive(sim::PinDrive::Low);
    board.advance_to(6 * sim::kMs);
    EXPECT_EQ(std::filesystem::file_size(path.str()), size);
    const VcdTrace t = read_vcd(path);
    EXPECT_EQ(t.end, 9u);
    EXPECT_EQ(t.at("onewire", 9), '0') << "a pulse still running at close ends the file low";
    // No scratch file left next to it.
    for (const auto &entry :
         std::filesystem::directory_iterator(std::filesystem::path(path.str()).parent_path())) {
        // Looks for any neighbour whose name is this path followed by a dot and something more.
        EXPECT_EQ(entry.path().string().find(path.str() + "."), std::string::npos) << entry.path();
    }
}

struct OpenCase {
    const char *name;
    std::string path;
    int err;
};

class OpenFailure : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenFailure, NamesThePathAndTheReason) {
    sim::Board board;
    const OpenCase &c = GetParam();
    try {
        VcdWriter vcd(c.path, board);
        FAIL() << "opened " << c.path;
    } catch (const std::runtime_error &e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(c.path), std::string::npos) << what;
        EXPECT_NE(what.find(std::strerror(c.err)), std::string::npos) << what;
        EXPECT_EQ(what.find('\n'), std::string::npos) << "one line";
    }
    // The board is untouched: a writer that failed subscribed to nothing.
    board.onewire().set_master_drive(sim::PinDrive::Low);
    // If the failed constructor had left a subscription behind, this traffic would call into an
    // object that no longer exists.
    board.uart0().feed("z");
    board.advance_to(2 * sim::kMs);
}

INSTANTIATE_TEST_SUITE_P(Paths, OpenFailure,
                         ::testing::Values(OpenCase{"missing_dir", "/nonexistent-kestrel-dir/trace.vcd",
                                                    ENOENT},
                                           OpenCase{"directory", "/tmp", EISDIR}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(VcdTimescale, ParsesBothSpellings) {
    EXPECT_EQ(parse_vcd_timescale("1us"), VcdTimescale::Microsecond);
    EXPECT_EQ(parse_vcd_timescale("100 ns"), VcdTimescale::HundredNanoseconds);
    EXPECT_EQ(parse_vcd_timescale("1ns"), std::nullopt);
    EXPECT_EQ(parse_vcd_timescale(""), std::nullopt);
}

}  // namespace
}  // namespace kestrel::tools
