// The console oracle (oracles/console_grammar.h): it must accept everything the
// firmware sends in a real session and reject what the firmware cannot send,
// or the console fuzzer checks nothing.
#include <gtest/gtest.h>

#include "oracles/console_grammar.h"
#include "support/session.h"

namespace kestrel::oracle {
namespace {

using test::crlf;
using test::Platform;

// Simulated time passed along with a key that may start a measurement: twice the 750 ms a DS18B20
// may need for a 12-bit conversion.
constexpr sim::Nanos kMeasure = 1500 * sim::kMs;

std::vector<MsgKind> kinds(const ConsoleRecogniser &r) {
    std::vector<MsgKind> v;
    for (const auto &m : r.messages()) v.push_back(m.kind);
    return v;
}

class RealSession : public ::testing::TestWithParam<Platform> {};

TEST_P(RealSession, EveryKeyIsRecognised) {
    test::Session s(GetParam(), {test::sensor_config(11, 21.5), test::sensor_config(12, -3.25),
                                 test::sensor_config(13, 30.0625)});
    ConsoleRecogniser r;
    r.feed(s.boot());
    // Key 4 runs the search, ahead of 5, which lists the sensors, and 1, which reads one. The
    // expected kinds follow these keys: 4 gives Searching, three ListLines and Hotovo, 9 gives
    // Res9 and Hotovo, and x, M and m together add a single Menu.
    for (const char *keys : {"4", "5", "1", "3", "1", "9", "8", "7", "6", "x", "M", "m"}) {
        r.feed(s.key(keys, kMeasure));
    }
    r.feed(s.key("2"));
    r.feed(s.run_for(2500 * sim::kMs));  // repeated readings of all three
    // The second 2 ends the stream that the first began, so the last message must be StreamOff.
    r.feed(s.key("2", kMeasure));
    r.feed(s.settle(kMeasure));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r.complete()) << r.pending();
    const std::vector<MsgKind> start = {
        MsgKind::Menu,    MsgKind::Searching,  MsgKind::ListLine, MsgKind::ListLine, MsgKind::ListLine,
        MsgKind::Hotovo,  MsgKind::ListHeader, MsgKind::ListLine, MsgKind::ListLine, MsgKind::ListLine,
        MsgKind::Reading, MsgKind::Selected,   MsgKind::Reading,  MsgKind::Res9,     MsgKind::Hotovo,
        MsgKind::Res12,   MsgKind::Hotovo,     MsgKind::Eeprom,   MsgKind::Hotovo,   MsgKind::ModeAll,
        MsgKind::Menu,    MsgKind::StreamOn};
    const auto got = kinds(r);
    // Guards the iterator range below and the index 10, which both need at least this many
    // messages.
    ASSERT_GE(got.size(), start.size());
    // Just the opening is compared, because the number of readings that follow StreamOn depends on
    // timing.
    EXPECT_EQ(std::vector<MsgKind>(got.begin(), got.begin() + long(start.size())), start);
    EXPECT_EQ(got.back(), MsgKind::StreamOff);
    // Message 10, counted from 0, is the first Reading, and 21.5 C is 2150 hundredths.
    EXPECT_EQ(r.messages()[10].hundredths, 2150);
}

// With no sensor on the line, the keys that need one end in Chyba, while 3 still answers Selected
// and 5 prints a header with no list lines under it.
TEST_P(RealSession, FailuresAreRecognised) {
    test::Session s(GetParam());
    ConsoleRecogniser r;
    r.feed(s.boot());
    for (const char *keys : {"1", "3", "4", "5", "7", "8", "9"}) r.feed(s.key(keys, kMeasure));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r.complete()) << r.pending();
    EXPECT_EQ(kinds(r),
              (std::vector<MsgKind>{MsgKind::Menu, MsgKind::Chyba, MsgKind::Selected, MsgKind::Searching,
                                    MsgKind::Chyba, MsgKind::ListHeader, MsgKind::Eeprom, MsgKind::Chyba,
                                    MsgKind::Res12, MsgKind::Chyba, MsgKind::Res9, MsgKind::Chyba}));
}

INSTANTIATE_TEST_SUITE_P(Platforms, RealSession, ::testing::ValuesIn(test::available_platforms()),
                         [](const auto &info) { return std::string(test::to_string(info.param)); });

TEST(Recogniser, RejectsWhatTheFirmwareCannotSend) {
    // Cases about the line ends themselves are spelled out without crlf(). The others break a rule
    // of a text, a number or the order of lines: 400.00 C is 40000 hundredths and exceeds 32767,
    // and after the EEPROM line a verdict must come before a reading can.
    struct Case {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"bare line feed", "Chyba\n"},
        {"carriage return alone",
         "Chyba\r"
         "x"},
        {"a byte outside the texts", "Vybran snimac: 1\r\n\xE9"},
        {"unknown line", crlf("Chyba!\n")},
        {"Hotovo from nowhere", crlf("Hotovo\n")},
        {"list line outside a listing", crlf("1 : 28aff64e0072\n")},
        {"list out of order", crlf("\nVypis ROM adres v 0x\n2 : 28aff64e0072\n")},
        {"sixth list line",
         crlf("Nacitam snimace ...\n1 : 28a1\n2 : 28a2\n3 : 28a3\n4 : 28a4\n5 : 28a5\n6 : 28a6\n")},
        {"list line of upper-case hex", crlf("\nVypis ROM adres v 0x\n1 : 28AFF64E0072\n")},
        {"a search listing without Hotovo", crlf("Nacitam snimace ...\n1 : 28aff64e0072\nChyba\n")},
        {"a verdict owed", crlf("Nahrat nastaveni na EEPROM\n1.snimac: 1.00 C\n")},
        {"menu with a line missing",
         crlf("\nMENU rizeni DS18B20\n\nm - vypis menu \n2 - opakovany vypis teplot \n")},
        {"empty line before nothing known", crlf("\nHotovo\n")},
        {"one decimal", crlf("1.snimac: 25.6 C\n")},
        {"minus zero", crlf("1.snimac: -0.00 C\n")},
        {"leading zero", crlf("1.snimac: 05.00 C\n")},
        {"plus sign", crlf("1.snimac: +5.00 C\n")},
        {"sensor 6", crlf("6.snimac: 5.00 C\n")},
        {"sensor 0", crlf("0.snimac: 5.00 C\n")},
        {"beyond int16 hundredths", crlf("1.snimac: 400.00 C\n")},
        {"selection 0", crlf("Vybran snimac: 0\n")},
        {"selection with a space", crlf("Vybran snimac:  1\n")},
        {"line longer than any message", std::string(80, 'a')},
    };
    for (const auto &c : cases) {
        ConsoleRecogniser r;
        r.feed(c.bytes);
        EXPECT_FALSE(r.ok()) << c.what;
    }
}

TEST(Recogniser, OwedOutputIsNotComplete) {
    // Each input stops where more must follow: a line without its end, a menu after its title, a
    // search or setting without its verdict, and an empty line that may open either the menu or
    // the list.
    for (const char *bytes : {"Chyba", "\r\nMENU rizeni DS18B20\r\n", "Nacitam snimace ...\r\n",
                              "Nastavuji 9b rozliseni pro zvoleny citac\r\n", "\r\n"}) {
        ConsoleRecogniser r;
        r.feed(bytes);
        EXPECT_TRUE(r.ok()) << r.error();
        EXPECT_FALSE(r.complete()) << bytes;
        EXPECT_NE(r.pending(), "") << bytes;
    }
}

TEST(Recogniser, SemanticCheckSeesParsedFields) {
    ConsoleRecogniser r;
    std::vector<std::string> seen;
    // The hook runs for each parsed message; an empty string accepts it, other text refuses it and
    // ends up in error().
    r.check = [&](const Message &m) {
        seen.push_back(std::to_string(m.number) + "/" + m.hex + "/" + std::to_string(m.hundredths));
        return m.kind == MsgKind::Reading && m.hundredths == -6 ? "not that one" : "";
    };
    r.feed(crlf("Nacitam snimace ...\n1 : 28aff64e0072\nHotovo\n3.snimac: -10.25 C\n2.snimac: -0.06 C\n"));
    // Fields that a kind does not carry stay 0 or empty. The refused reading is here too, since it
    // is recorded before the verdict, and -0.06 keeps its sign as -6 although its whole part is 0.
    EXPECT_EQ(seen, (std::vector<std::string>{"0//0", "1/28aff64e0072/0", "0//0", "3//-1025", "2//-6"}));
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error().find("not that one"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace kestrel::oracle
