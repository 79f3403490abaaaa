// A firmware given one more key, as a fixture: the console oracle learns the
// key (its menu line and its reply) and every reader of the console follows,
// the --log file, the menu the campaign and the soak wait for, a Chyba's key
// and the programs' key list, with no text of their own to change.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "frontend/readings_log.h"
#include "onewire/rom.h"
#include "oracles/console_grammar.h"

namespace kestrel::tools {
namespace {

using oracle::MsgKind;
using sim::kMs;

/* Key k: a heading, then Hotovo or Chyba, as keys 7, 8 and 9 answer. */
oracle::ExtraKey calibrate() {
    return oracle::ExtraKey({'k', "k - kalibruj snimac ", "calibrate"},
                            {MsgKind::Reply, 'k', "Kalibruji snimac", true});
}

/* The lines of a console stream, without their CR LF. */
std::vector<std::string> lines_of(const std::string &bytes) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t end; (end = bytes.find("\r\n", at)) != std::string::npos; at = end + 2)
        out.push_back(bytes.substr(at, end - at));
    return out;
}

TEST(NewKey, TheOracleReadsItsMenuLineAndItsVerdict) {
    const oracle::ExtraKey key = calibrate();
    const std::string menu = oracle::menu_text();
    const std::string last = "k - kalibruj snimac \r\n";
    ASSERT_GT(menu.size(), last.size());
    EXPECT_EQ(menu.substr(menu.size() - last.size()), last) << "the key's line ends the menu";
    const std::string help = oracle::keys_help();
    const std::string tail = ", k calibrate.";
    ASSERT_GT(help.size(), tail.size());
    EXPECT_EQ(help.substr(help.size() - tail.size()), tail) << help;

    oracle::ConsoleRecogniser r;
    r.feed(menu + "Kalibruji snimac\r\nChyba\r\nChyba\r\n");
    ASSERT_TRUE(r.ok()) << r.error();
    std::vector<std::pair<MsgKind, char>> got;
    for (const oracle::Message &m : r.messages()) got.emplace_back(m.kind, m.key);
    // The menu done (what the campaign and the soak wait for), key k's verdict, then key 1's failure.
    EXPECT_EQ(
        got,
        (std::vector<std::pair<MsgKind, char>>{
            {MsgKind::Menu, '\0'}, {MsgKind::Reply, 'k'}, {MsgKind::Chyba, 'k'}, {MsgKind::Chyba, '1'}}));
}

TEST(NewKey, ItsChybaIsNoFailedReadingInTheLog) {
    const oracle::ExtraKey key = calibrate();
    const sim::RomCode a = sim::rom_from_seed(1);
    std::string path = ::testing::TempDir() + "kestrel-new-key.csv";
    {
        CheckedFile f(path, "--log");
        ReadingsLog log(f, LogFormat::Csv, {{a, "shelf"}});
        sim::Nanos t = 0;
        auto line = [&](const std::string &text) { log.on_line(text, t += 100 * kMs); };
        for (const std::string &l : lines_of(oracle::menu_text())) line(l);
        for (const char *l : {"Nacitam snimace ...", "Hotovo", "Kalibruji snimac", "Chyba", "Chyba"}) line(l);
        line("1 : " + sim::console_hex(a));  // a list line outside a listing: the reader starts again
        line("1.snimac: 7.25 C");
        ASSERT_TRUE(f.close()) << f.error();
    }
    std::FILE *in = std::fopen(path.c_str(), "r");
    ASSERT_NE(in, nullptr);
    std::string csv;
    for (int c; (c = std::fgetc(in)) != EOF;) csv += char(c);
    std::fclose(in);
    std::remove(path.c_str());
    EXPECT_EQ(
        csv,
        "time_s,kind,sensor,rom,bus_sensor,name,true_c,printed,resolution,conversion_end_s,codes,fault\n"
        "1.600000,search,,,,,,Hotovo,,,,\n"
        "1.900000,reading,1,,,,,Chyba,,,,\n"
        "2.100000,reading,1,,,,,7.25,,,,\n");
}

}  // namespace
}  // namespace kestrel::tools
