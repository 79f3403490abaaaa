// A logic analyser's capture through the line's own decoders. The image's
// traffic in the emulator, written by the VCD writer (what --vcd writes),
// resampled as an analyser at 1, 4 and 24 MHz takes it and turned into
// sigrok's .sr and back by sigrok-cli, decodes to the emulator's own
// transactions and timing table; a capture that starts mid-slot; the reader's
// formats and bad files; a hand-made capture with a broken window.
#include "observe/capture.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "emu/timing_table.h"
#include "observe/vcd.h"
#include "onewire/recorder.h"
#include "support/temp_dir.h"
#include "testbench/testbench.h"

namespace kestrel::tools {
namespace {

namespace fs = std::filesystem;
using sim::kMs;
using sim::kSec;
using sim::kUs;
using sim::Nanos;

/* A file in this process's scratch folder, which goes when the process ends. */
fs::path scratch(const std::string &name) {
    static const test::TempDir dir("capture");
    return dir / name;
}

void write_file(const fs::path &p, const std::string &text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

int shell(const std::string &command) {
    const int st = std::system(command.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

/* The image's search of three sensors and a reading, recorded in the
 * emulator; the parts differ in their timing so that the presence pulses and
 * the read-0 holds overlap unevenly. */
struct Recording {
    std::unique_ptr<testbench::Bench> bench;
    fs::path vcd;
    Nanos end = 0;
    std::vector<CaptureEdge> edges;  // the line's level, exact
};

Recording &recording() {
    static Recording r = [] {
        Recording rec;
        rec.bench = std::make_unique<testbench::Bench>(testbench::Platform::Emu);
        testbench::Bench &b = *rec.bench;
        for (int i = 0; i < 3; ++i) {
            sim::Ds18b20Config c;
            c.seed = static_cast<std::uint64_t>(i + 1);
            c.conversion_scale = 0.05;  // a short conversion keeps the recording small
            c.presence_delay = (i == 1 ? 55 : 30) * kUs;
            c.presence_length = (i == 2 ? 200 : 120) * kUs;
            c.read0_hold = (i == 1 ? 20 : 30 + 10 * i) * kUs;
            b.add_sensor(c);
        }
        sim::Recorder &recorder = b.board().onewire().recorder();
        recorder.set_keep_edges(true);
        recorder.set_history_limit(0);
        rec.vcd = scratch("emu.vcd");
        VcdWriter vcd(rec.vcd.string(), b.board());
        b.start();
        const auto seen = [&](const char *text) { return b.output().find(text) != std::string::npos; };
        b.run_while_not([&] { return seen("9b rozliseni \r\n"); }, 2 * kSec);
        b.type("4");
        b.run_while_not([&] { return seen("Hotovo\r\n"); }, 2 * kSec);
        b.type("1");
        b.run_while_not([&] { return seen("snimac: "); }, 2 * kSec);
        b.run_for(20 * kMs);
        rec.end = b.now();
        vcd.close();
        b.stop();
        recorder.finish();
        for (const sim::LineEvent &e : recorder.edges()) {
            if (e.kind == sim::LineEvent::Kind::Level) rec.edges.push_back({e.t, e.level});
        }
        return rec;
    }();
    return r;
}

const sim::Recorder &emu_recorder() {
    return recording().bench->board().onewire().recorder();
}

/* The line as an analyser sampling at `rate` from `from` sees it, written as
 * sigrok-cli -O vcd writes it (timestamps in the largest power-of-ten unit
 * that fits the period, its rate in the comment). */
std::string analyser_vcd(double rate, Nanos from = 0) {
    const Recording &rec = recording();
    const long double period_ps = 1e12L / rate;
    long double tick_ps = 1e6L;
    while (tick_ps > 100 && std::fmod(period_ps, tick_ps) != 0) tick_ps /= 10;
    const char *unit = tick_ps >= 1e6L   ? "1 us"
                       : tick_ps >= 1e5L ? "100 ns"
                       : tick_ps >= 1e4L ? "10 ns"
                       : tick_ps >= 1e3L ? "1 ns"
                                         : "100 ps";
    auto sample_of = [&](Nanos t) {  // the first sample at or after t
        return static_cast<std::uint64_t>(
            std::ceil(static_cast<long double>(t - from) * 1000.0L / period_ps));
    };
    auto stamp = [&](std::uint64_t k) {
        return "#" + std::to_string(static_cast<std::uint64_t>(std::llround(k * period_ps / tick_ps)));
    };
    bool level = true;
    for (const CaptureEdge &e : rec.edges) {
        if (e.t <= from) level = e.level;
    }
    char comment[96];
    std::snprintf(comment, sizeof comment, "  Acquisition with 1/3 channels at %g MHz\n", rate / 1e6);
    std::string out = "$date today $end\n$version libsigrok 0.5.2 $end\n$comment\n" + std::string(comment) +
                      "$end\n$timescale " + unit +
                      " $end\n$scope module libsigrok $end\n$var wire 1 ! D0 $end\n$var wire 1 \" D1 $end\n"
                      "$var wire 1 # D2 $end\n$upscope $end\n$enddefinitions $end\n";
    out += std::string("#0 0! 1\" ") + (level ? "1" : "0") + "#\n";
    std::uint64_t last = 0;
    for (const CaptureEdge &e : rec.edges) {
        if (e.t <= from) continue;
        const std::uint64_t k = sample_of(e.t);
        if (k == last && k != 0) continue;  // a pulse inside one sample period: not seen
        out += stamp(k) + " " + (e.level ? "1" : "0") + "#\n";
        last = k;
    }
    return out + stamp(sample_of(rec.end)) + "\n";
}

/* The same samples as raw bytes (bit 0 the line), for sigrok-cli's binary input. */
void analyser_raw(double rate, const fs::path &path) {
    const Recording &rec = recording();
    std::ofstream out(path, std::ios::binary);
    const auto samples = static_cast<std::uint64_t>(static_cast<long double>(rec.end) * rate / 1e9L);
    std::vector<char> buf;
    buf.reserve(1 << 16);
    std::size_t next = 0;
    char level = 1;
    for (std::uint64_t k = 0; k < samples; ++k) {
        const auto t = static_cast<Nanos>(static_cast<long double>(k) * 1e9L / rate);
        while (next < rec.edges.size() && rec.edges[next].t <= t) level = rec.edges[next++].level ? 1 : 0;
        buf.push_back(level);
        if (buf.size() == buf.capacity()) {
            out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
            buf.clear();
        }
    }
    out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
}

struct Decoded {
    std::unique_ptr<CaptureDecoder> decoder;
    CaptureInfo info;
    std::uint64_t glitches = 0;
};

Decoded decode(const fs::path &p, const std::string &channel = {}) {
    CaptureOptions o;
    o.channel = channel;
    CaptureReader reader(p.string(), o);
    Decoded d;
    d.info = reader.info();
    d.decoder = std::make_unique<CaptureDecoder>(d.info.sample_rate);
    decode_capture(reader, *d.decoder);
    d.glitches = reader.glitches();
    return d;
}

/* The capture's transactions (after the first `skip`) are the emulator's from
 * the first one that starts at or after `from`, where the capture's time 0 is;
 * every figure within `tol`. */
void expect_same_transactions(const sim::Recorder &cap, Nanos tol, Nanos from = 0, std::size_t skip = 0) {
    const auto &emu = emu_recorder().transactions();
    std::size_t first = 0;
    while (first < emu.size() && emu[first].start < from) ++first;
    const auto &got = cap.transactions();
    ASSERT_EQ(got.size() - skip, emu.size() - first);
    for (std::size_t i = 0; i < emu.size() - first; ++i) {
        const sim::Transaction &e = emu[first + i];
        const sim::Transaction &c = got[skip + i];
        SCOPED_TRACE("transaction " + std::to_string(i) + " at " + std::to_string(e.start) + " ns");
        EXPECT_LE(std::llabs(static_cast<long long>(c.start + from) - static_cast<long long>(e.start)), tol);
        ASSERT_EQ(c.reset.has_value(), e.reset.has_value());
        if (e.reset) {
            EXPECT_LE(std::llabs(static_cast<long long>(c.reset->low) - static_cast<long long>(e.reset->low)),
                      tol);
            EXPECT_EQ(c.reset->presences.empty(), e.reset->presences.empty());
        }
        EXPECT_EQ(c.rom_command, e.rom_command);
        EXPECT_EQ(c.rom, e.rom);
        ASSERT_EQ(c.search.size(), e.search.size());
        for (std::size_t s = 0; s < e.search.size(); ++s) {
            EXPECT_EQ(c.search[s].bit, e.search[s].bit);
            EXPECT_EQ(c.search[s].complement, e.search[s].complement);
            EXPECT_EQ(c.search[s].direction, e.search[s].direction);
        }
        EXPECT_EQ(c.function_command, e.function_command);
        EXPECT_EQ(c.data_written, e.data_written);
        EXPECT_EQ(c.data_read, e.data_read);
        EXPECT_EQ(c.data_read_bits, e.data_read_bits);
        EXPECT_EQ(c.written, e.written);
        EXPECT_EQ(c.read, e.read);
        EXPECT_EQ(c.violations, e.violations);
    }
}

/* Each row a capture can fill agrees with the emulator's to `tol`; the read
 * slots' tINIT counts the read-1 slots only. */
void expect_same_table(const sim::Recorder &cap, Nanos tol) {
    const auto emu = emu::timing_table(emu_recorder());
    const auto got = emu::timing_table(cap);
    ASSERT_EQ(got.size(), emu.size());
    unsigned compared = 0;
    for (std::size_t i = 0; i < emu.size(); ++i) {
        const emu::TimingRow &e = emu[i], &c = got[i];
        if (e.slot.rfind("Wait", 0) == 0 || e.quantity.find("sample") != std::string::npos) {
            EXPECT_EQ(c.count, 0u) << c.slot << " " << c.quantity << ": not on the line";
            continue;
        }
        SCOPED_TRACE(e.slot + " " + e.quantity);
        ASSERT_GT(e.count, 0u);
        if (e.quantity.find("tINIT") != std::string::npos)
            EXPECT_LT(c.count, e.count);
        else
            EXPECT_EQ(c.count, e.count);
        EXPECT_LE(std::llabs(static_cast<long long>(c.min) - static_cast<long long>(e.min)), tol);
        EXPECT_LE(std::llabs(static_cast<long long>(c.max) - static_cast<long long>(e.max)), tol);
        EXPECT_EQ(c.within_window(), e.within_window());
        ++compared;
    }
    EXPECT_EQ(compared, 11u);
}

class FromTheEmulator : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testbench::emu_available()) GTEST_SKIP() << "no emulator or image in this build";
    }
};

TEST_F(FromTheEmulator, ItsVcdDecodesToItsOwnTransactionsAndTable) {
    const Decoded d = decode(recording().vcd);
    EXPECT_EQ(d.info.channel, "onewire");
    EXPECT_EQ(d.info.sample_rate, 1e6);
    const sim::Recorder &cap = d.decoder->recorder();
    ASSERT_GE(cap.transactions().size(), 5u);  // three searches, CONVERT T, READ SCRATCHPAD
    expect_same_transactions(cap, 1 * kUs);
    expect_same_table(cap, 1 * kUs);
    EXPECT_EQ(d.decoder->checker().violation_count(), 0u);
    EXPECT_EQ(d.decoder->checker().margin_count(),
              recording().bench->board().onewire().checker().margin_count());
}

struct Rate {
    const char *name;
    double hz;
};

class Resampled : public FromTheEmulator, public ::testing::WithParamInterface<Rate> {};

TEST_P(Resampled, AsAVcdAnSrAndBackDecodesTheSame) {
    const double rate = GetParam().hz;
    const auto tol = static_cast<Nanos>(std::ceil(1e9 / rate)) + 1;
    const std::string tag = GetParam().name;
    const fs::path vcd = scratch(tag + ".vcd"), raw = scratch(tag + ".bin"), sr = scratch(tag + ".sr"),
                   back = scratch(tag + "-back.vcd");
    write_file(vcd, analyser_vcd(rate));
    analyser_raw(rate, raw);
    char rate_arg[32];
    std::snprintf(rate_arg, sizeof rate_arg, "%.0f", rate);
    ASSERT_EQ(shell("sigrok-cli -I binary:numchannels=1:samplerate=" + std::string(rate_arg) + " -i '" +
                    raw.string() + "' -o '" + sr.string() + "' 2>/dev/null"),
              0)
        << "sigrok-cli (Debian sigrok-cli, scripts/deps.sh) could not write the .sr file";
    ASSERT_EQ(shell("sigrok-cli -i '" + sr.string() + "' -O vcd >'" + back.string() + "' 2>/dev/null"), 0);
    fs::remove(raw);  // the samples themselves are the bulk: tens of MB at 24 MHz
    for (const auto &[path, channel] :
         {std::pair{vcd, std::string("D2")}, std::pair{sr, std::string()}, std::pair{back, std::string()}}) {
        SCOPED_TRACE(path.filename().string());
        const Decoded d = decode(path, channel);
        EXPECT_DOUBLE_EQ(d.info.sample_rate, rate);
        expect_same_transactions(d.decoder->recorder(), tol);
        expect_same_table(d.decoder->recorder(), tol);
        EXPECT_EQ(d.decoder->checker().violation_count(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, Resampled,
                         ::testing::Values(Rate{"1MHz", 1e6}, Rate{"4MHz", 4e6}, Rate{"24MHz", 24e6}),
                         [](const auto &info) { return std::string(info.param.name); });

// A capture that starts inside a slot of the first search: that low is not
// decoded, the rest of the search shows as bytes (no reset to hang it on), and
// every transaction after it is the emulator's.
TEST_F(FromTheEmulator, ACaptureStartingMidSlotDecodesFromTheNextReset) {
    const auto &bits = emu_recorder().bits();
    ASSERT_GT(bits.size(), 100u);
    const Nanos cut = bits[100].start + 1 * kUs;
    const fs::path p = scratch("mid-slot.vcd");
    write_file(p, analyser_vcd(4e6, cut));
    const Decoded d = decode(p, "D2");
    ASSERT_TRUE(d.decoder->first_rise().has_value());
    const auto &got = d.decoder->recorder().transactions();
    ASSERT_FALSE(got.empty());
    EXPECT_FALSE(got[0].reset.has_value());
    expect_same_transactions(d.decoder->recorder(), 251, cut, 1);
}

// --- the reader ---

struct Fixture {
    const char *name;
    const char *text;
    const char *channel;
    const char *error;  // nullptr: reads; else a part of the message
};

class Files : public ::testing::TestWithParam<Fixture> {};

TEST_P(Files, AreReadOrRefusedWithTheReason) {
    const fs::path p = scratch(std::string(GetParam().name) + ".vcd");
    write_file(p, GetParam().text);
    CaptureOptions o;
    o.channel = GetParam().channel;
    try {
        CaptureReader r(p.string(), o);
        for (CaptureEdge e; r.next(e);) {
        }
        EXPECT_EQ(GetParam().error, nullptr) << "read without error";
    } catch (const CaptureError &e) {
        ASSERT_NE(GetParam().error, nullptr) << e.what();
        EXPECT_NE(std::string(e.what()).find(GetParam().error), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).rfind(p.string() + ": ", 0), 0u) << e.what();
    }
}

constexpr const char *kTwoChannels =
    "$timescale 1us $end\n$var wire 1 ! D0 $end\n$var wire 1 \" D1 $end\n$enddefinitions $end\n#0 1! 1\"\n#5 "
    "0\"\n";

INSTANTIATE_TEST_SUITE_P(
    Table, Files,
    ::testing::Values(
        Fixture{"two_channels_named", kTwoChannels, "D1", nullptr},
        Fixture{"two_channels_unnamed", kTwoChannels, "",
                "channels D0, D1: name the 1-Wire line with --channel"},
        Fixture{"no_such_channel", kTwoChannels, "D7", "no channel 'D7' (the file has D0, D1)"},
        Fixture{"not_a_vcd", "hello world\n", "",
                "'hello' before the end of the definitions: not a VCD file"},
        Fixture{"empty", "", "", "empty file"},
        Fixture{"bad_timescale", "$timescale 3 us $end\n$var wire 1 ! x $end\n$enddefinitions $end\n", "",
                "timescale '3us' is not 1, 10 or 100"},
        Fixture{"cut_short", "$timescale 1 us $end\n$var wire 1 ! x $end\n", "", "no $enddefinitions"},
        Fixture{"back_in_time",
                "$timescale 1 us $end\n$var wire 1 ! x $end\n$enddefinitions $end\n#5 1!\n#3 0!\n", "",
                "timestamp #3 goes back in time"},
        Fixture{"garbage_value",
                "$timescale 1 us $end\n$var wire 1 ! x $end\n$enddefinitions $end\n#0 1!\n#3 q!\n", "",
                "'q!' is no value change"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CaptureReader, RefusesADirectoryAndAMissingFile) {
    for (const std::string &p : {fs::temp_directory_path().string(), std::string("/nonexistent/bus.vcd")}) {
        try {
            CaptureReader r(p);
            ADD_FAILURE() << p;
        } catch (const CaptureError &e) {
            EXPECT_EQ(std::string(e.what()).rfind(p + ": ", 0), 0u) << e.what();
        }
    }
}

// Values at the first timestamp are where the capture starts; z is a released
// line (high), x keeps the level; pulses under the glitch length go, counted.
TEST(CaptureReader, StartLevelZAndXAndGlitches) {
    const fs::path p = scratch("values.vcd");
    write_file(p,
               "$timescale 10 ns $end\n$var wire 1 ! onewire $end\n$enddefinitions $end\n"
               "#0\n$dumpvars\n0!\n$end\n#100 z!\n#200 0!\n#210 1!\n#300 x!\n#400 0!\n#500 1!\n#600\n");
    CaptureReader r(p.string());
    EXPECT_FALSE(r.initial_level());
    EXPECT_EQ(r.info().sample_rate, 1e8);
    std::vector<std::pair<Nanos, bool>> got;
    for (CaptureEdge e; r.next(e);) got.emplace_back(e.t, e.level);
    // 2000..2100 ns: a 100 ns low, a glitch. 4000..5000: a real 1 us low.
    EXPECT_EQ(got, (std::vector<std::pair<Nanos, bool>>{{1000, true}, {4000, false}, {5000, true}}));
    EXPECT_EQ(r.glitches(), 1u);
    EXPECT_EQ(r.first_glitch(), Nanos{2000});
    EXPECT_EQ(r.end(), Nanos{6000});
}

// A hand-made capture at 1 MHz: a reset with presence, then SKIP ROM whose
// second write-1 is held low for 20 us (over tLOW1, under the parts' typical
// sample: a part may read either value). The checker names the window and the slot.
TEST(HandMade, ABrokenWindowIsReportedWithItsTime) {
    std::string vcd = "$timescale 1 us $end\n$var wire 1 ! onewire $end\n$enddefinitions $end\n#0 1!\n";
    unsigned t = 10;
    auto low = [&](unsigned len, unsigned slot) {
        vcd += "#" + std::to_string(t) + " 0!\n#" + std::to_string(t + len) + " 1!\n";
        t += slot;
    };
    low(500, 530);  // reset: released at 510
    low(100, 450);  // presence 30 us after the release
    const std::uint8_t skip_rom = 0xCC;
    for (int bit = 0; bit < 8; ++bit) {
        const bool one = (skip_rom >> bit) & 1;
        const bool broken = bit == 3;  // the second 1 of 0xCC, LSB first: 0 0 1 1 0 0 1 1
        low(broken ? 20 : one ? 5 : 80, 100);
    }
    vcd += "#" + std::to_string(t + 100) + "\n";
    const fs::path p = scratch("broken.vcd");
    write_file(p, vcd);
    const Decoded d = decode(p);
    const auto &v = d.decoder->checker().violations();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].window, sim::Window::Write1Low);
    EXPECT_EQ(v[0].when, Nanos{(10 + 530 + 450 + 3 * 100) * kUs});
    EXPECT_EQ(v[0].figure, Nanos{20 * kUs});
    const auto &tx = d.decoder->recorder().transactions();
    ASSERT_EQ(tx.size(), 1u);
    ASSERT_TRUE(tx[0].reset.has_value());
    ASSERT_EQ(tx[0].reset->presences.size(), 1u);
    EXPECT_EQ(tx[0].reset->presences[0].delay, Nanos{30 * kUs});
    EXPECT_EQ(tx[0].rom_command, std::optional<std::uint8_t>(skip_rom));
}

}  // namespace
}  // namespace kestrel::tools
