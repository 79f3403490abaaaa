// The firmware's own bus traffic, recorded as a VCD and read back by Debian's
// sigrok-cli: its 1-Wire decoders must see the same resets, ROM commands, ROM
// codes, function commands and data as the line's recorder, its timing warnings
// must be the ones our checker explains, and its UART decoder must read the
// console text both ways.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "observe/vcd.h"
#include "onewire/bus.h"
#include "onewire/ds18b20.h"
#include "onewire/recorder.h"
#include "support/session.h"

namespace kestrel::tools {
namespace {

using sim::kMs;

struct Shell {
    int status;
    std::string out;
};

Shell shell(const std::string &command) {
    Shell r{-1, {}};
    std::FILE *p = ::popen(command.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

/* sigrok-cli on the file; the test fails (never skips) without it. */
std::string sigrok(const std::string &vcd, const std::string &args) {
    const Shell r = shell("sigrok-cli -I vcd -i " + quote(vcd) + " " + args + " 2>/dev/null");
    EXPECT_NE(r.status, 127)
        << "sigrok-cli is not installed: scripts/deps.sh installs it (Debian sigrok-cli)";
    EXPECT_EQ(r.status, 0) << "sigrok-cli " << args;
    return r.out;
}

std::vector<std::string> lines_with(const std::string &text, const std::string &prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    }
    return out;
}

std::string hex2(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", v);
    return buf;
}

/* As sigrok prints a code: the 64 bits as one number, bus bit 0 lowest. */
std::string rom_number(const sim::RomCode &rom) {
    std::string s = "0x";
    char buf[4];
    for (int i = 7; i >= 0; --i) {
        std::snprintf(buf, sizeof buf, "%02x", rom[static_cast<std::size_t>(i)]);
        s += buf;
    }
    return s;
}

/* What a network-layer decoder must print for the recorder's transactions. */
std::vector<std::string> expected_network(const sim::History<sim::Transaction> &transactions) {
    std::vector<std::string> out;
    for (const auto &t : transactions) {
        if (t.reset) out.push_back(std::string("Reset/presence: ") + (t.presence() ? "true" : "false"));
        if (t.rom_command) out.push_back("ROM command: " + hex2(*t.rom_command));
        if (t.rom) out.push_back("ROM: " + rom_number(*t.rom));
        if (t.function_command) out.push_back("Data: " + hex2(*t.function_command));
        // sigrok groups the transport bits into bytes whatever their direction;
        // the firmware never mixes directions after a function command.
        EXPECT_TRUE(t.data_written.empty() || t.data_read.empty()) << "at " << t.start;
        for (auto b : t.data_written) out.push_back("Data: " + hex2(b));
        for (auto b : t.data_read) out.push_back("Data: " + hex2(b));
    }
    return out;
}

/* "ROM command: 0xf0 'Search ROM'" -> "ROM command: 0xf0": the name is sigrok's. */
std::vector<std::string> strip_names(std::vector<std::string> lines) {
    for (auto &l : lines) {
        if (l.rfind("ROM command: ", 0) == 0) l = l.substr(0, l.find(' ', 13));
    }
    return lines;
}

class Sigrok : public ::testing::TestWithParam<std::tuple<test::Platform, VcdTimescale>> {};

std::string case_name(test::Platform p, VcdTimescale ts) {
    return std::string(test::to_string(p)) + (ts == VcdTimescale::Microsecond ? "_us" : "_ns100");
}

// Three sensors: the key "4" searches the bus (three SEARCH ROM passes), "1"
// measures the first (MATCH ROM + CONVERT T, status polls, MATCH ROM + READ
// SCRATCHPAD).
TEST_P(Sigrok, DecodesTheFirmwaresSearchAndMeasurementAsTheRecorderDoes) {
    const auto [platform, ts] = GetParam();
    const std::string path =
        (std::filesystem::path(::testing::TempDir()) /
         ("kestrel_sigrok_" + std::to_string(::getpid()) + "_" + case_name(platform, ts) + ".vcd"))
            .string();
    std::vector<sim::Ds18b20Config> sensors;
    for (std::uint64_t seed : {11u, 22u, 33u}) {
        sensors.push_back(test::sensor_config(seed, 20.0 + static_cast<double>(seed) / 10.0));
        sensors.back().conversion_scale = 0.1;  // 75 ms: fewer status polls, same traffic
    }
    test::Session s(platform, sensors);
    VcdWriter vcd(path, s.board(), ts);
    const std::string menu = s.boot();
    const std::string found = s.key("4", 300 * kMs);
    ASSERT_NE(found.find("Hotovo"), std::string::npos) << "after boot:\n"
                                                       << menu << "\nafter 4:\n"
                                                       << found << "\n"
                                                       << s.target().halt_reason();
    ASSERT_NE(s.key("1", 200 * kMs).find("1.snimac: "), std::string::npos);
    vcd.close();
    auto &line = s.board().onewire();
    line.recorder().flush();

    const std::string out = sigrok(path,
                                   "-P onewire_link:owr=onewire,onewire_network "
                                   "-A onewire_network,onewire_link=warnings");
    const auto network = strip_names(lines_with(out, "onewire_network-1: "));
    const auto &transactions = line.recorder().transactions();
    const auto expected = expected_network(transactions);
    EXPECT_EQ(network, expected);

    // Not vacuous: the traffic has what the decoder was asked to confirm.
    std::set<unsigned> rom_commands, functions;
    std::set<std::string> roms;
    for (const auto &t : transactions) {
        if (t.rom_command) rom_commands.insert(*t.rom_command);
        if (t.function_command) functions.insert(*t.function_command);
        if (t.rom) roms.insert(rom_number(*t.rom));
    }
    EXPECT_EQ(rom_commands, (std::set<unsigned>{sim::ow::kSearchRom, sim::ow::kMatchRom}));
    EXPECT_EQ(functions, (std::set<unsigned>{sim::ow::kConvertT, sim::ow::kReadScratchpad}));
    std::set<std::string> sensor_roms;
    for (std::size_t i = 0; i < s.sensor_count(); ++i) sensor_roms.insert(rom_number(s.sensor(i).rom()));
    EXPECT_EQ(roms, sensor_roms);

    // sigrok's only complaint is the reset's high time: the firmware starts the
    // first slot about 430 us after the release (15 us, polls until the presence, then
    // 400 us) where the data sheet's tRSTH asks for 480. Our checker records the
    // same thing as a margin of every reset, and nothing as a violation.
    const auto warnings = lines_with(out, "onewire_link-1: ");
    std::size_t resets = 0;
    for (const auto &t : transactions) resets += t.reset.has_value();
    EXPECT_EQ(line.checker().count(sim::Window::ResetHighShort), resets);
    EXPECT_EQ(warnings, std::vector<std::string>(resets, "Presence detect not long enough"));
    EXPECT_TRUE(line.checker().clean());

    // The UART lines: everything the terminal received, and the two keys.
    const std::string uart = "-P uart:tx=uart0_tx:rx=uart0_rx:baudrate=9600 ";
    EXPECT_EQ(sigrok(path, uart + "-B uart=tx"), s.console().all());
    EXPECT_EQ(sigrok(path, uart + "-B uart=rx"), "41");

    if (!HasFailure()) std::filesystem::remove(path);
}

// The host build, and the real image in the emulator once it has been built.
INSTANTIATE_TEST_SUITE_P(
    Platforms, Sigrok,
    ::testing::Combine(::testing::ValuesIn(test::available_platforms()),
                       ::testing::Values(VcdTimescale::Microsecond, VcdTimescale::HundredNanoseconds)),
    [](const auto &info) { return case_name(std::get<0>(info.param), std::get<1>(info.param)); });

}  // namespace
}  // namespace kestrel::tools
