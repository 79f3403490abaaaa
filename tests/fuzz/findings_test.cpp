// Faults found in the firmware, as the tests that show them mended, with the
// fuzzers' bus device on the line (the other findings:
// tests/reliability/findings_test.cpp and checks_test.cpp).
#include <gtest/gtest.h>

#include "board/uart0.h"
#include "fuzz/harness/fuzz_device.h"
#include "support/session.h"

namespace kestrel::test {
namespace {

sim::RomCode code(std::uint8_t second) {
    sim::RomCode c{0x28, second, 0, 0, 0, 0, 0, 0};
    c[7] = sim::crc8(c.data(), 7);
    return c;
}

constexpr sim::Nanos kMeasure = 1500 * sim::kMs;

class Findings : public ::testing::TestWithParam<Platform> {};

// Parts A, B and C where B and C take turns from one reset to the next (a bad
// contact on two branches, or a switch between them): each pass follows A to
// another discrepancy and the next turns back, so the search never found its
// last device. A pass whose code does not come after the previous one ends it.
TEST_P(Findings, SearchEndsOnABusWhosePartsTakeTurns) {
    const std::uint8_t turns[] = {0x00, 0x03, 0x00, 0x05};  // per reset: honest, codes {A, B} then {A, C}
    std::unique_ptr<fuzz::FuzzDevice> device;
    Session s(GetParam(), {}, [&](Session &session) {
        device = std::make_unique<fuzz::FuzzDevice>(session.board().clock(),
                                                    std::vector<sim::RomCode>{code(0), code(1), code(2)},
                                                    fuzz::ByteStream(turns, sizeof turns, true));
        session.board().onewire().attach(*device);
    });
    s.boot();
    const sim::Nanos start = s.now();
    // A bounded search may take seconds to give up: wait for quiet well beyond that.
    const std::string out = s.key("4", 4 * sim::kSec, 30 * sim::kSec);
    EXPECT_EQ(out, crlf("Nacitam snimace ...\nChyba\n"));
    EXPECT_LT(s.console().last_byte_at() - start, 3 * sim::kSec) << "the search gives up in time";
    EXPECT_EQ(s.key("m"), menu_text());
    s.board().onewire().detach(*device);
}

// Scratchpads with a valid CRC: the edges of the range are readings, a
// temperature beyond them or a configuration byte with a wrong fixed bit is no
// reading.
TEST_P(Findings, AScratchpadNoPartCanSendIsNoReading) {
    struct Case {
        std::uint8_t lsb, msb, config;
        const char *shown;  // nullptr: "Chyba"
    } cases[] = {
        {0x90, 0xFC, 0x7F, "-55.00"},
        {0xD0, 0x07, 0x1F, "125.00"},
        {0x8F, 0xFC, 0x7F, nullptr},
        {0xD1, 0x07, 0x7F, nullptr},
        {0x00, 0x80, 0x7F, nullptr},
        {0x91, 0x01, 0xFF, nullptr},
        {0x91, 0x01, 0x7E, nullptr},
        {0x91, 0x01, 0x6F, nullptr},
        {0x91, 0x01, 0x3F, "25.06"},
        {0x00, 0x00, 0x00, nullptr},
        // +125 C below 12 bit with the undefined low bits set: a reading, decoded with their weights
        {0xD7, 0x07, 0x1F, "125.43"},
        {0xD3, 0x07, 0x3F, "125.18"},
        {0xD1, 0x07, 0x5F, "125.06"},
        {0x97, 0xFC, 0x1F, "-54.56"},
        // a defined bit beyond the range stays no reading
        {0xD8, 0x07, 0x1F, nullptr},
        {0xD4, 0x07, 0x3F, nullptr},
        {0xD2, 0x07, 0x5F, nullptr},
        {0x8F, 0xFC, 0x1F, nullptr},
    };
    const sim::RomCode code = sim::rom_from_seed(64);
    std::vector<std::uint8_t> script = {0x00, 0x01};  // the search's one pass: presence, the code
    for (const auto &c : cases) {
        script.insert(script.end(), {0x00, 0x01});  // CONVERT T, busy for ten polls
        script.insert(script.end(),
                      {0x00, 0x01, c.lsb, c.msb, 0x64, 0x00, c.config, 0xFF, 0x0C, 0x10, 0x00, 0x01});
    }
    std::unique_ptr<fuzz::FuzzDevice> device;
    Session s(GetParam(), {}, [&](Session &session) {
        device = std::make_unique<fuzz::FuzzDevice>(session.board().clock(), std::vector<sim::RomCode>{code},
                                                    fuzz::ByteStream(script.data(), script.size(), false));
        session.board().onewire().attach(*device);
    });
    s.boot();
    ASSERT_EQ(s.key("4", kMeasure), crlf("Nacitam snimace ...\n1 : " + console_hex(code) + "\nHotovo\n"));
    for (const auto &c : cases) {
        const std::string want = c.shown ? "1.snimac: " + std::string(c.shown) + " C\n" : "Chyba\n";
        EXPECT_EQ(s.key("1", kMeasure), crlf(want))
            << std::hex << int(c.msb) << int(c.lsb) << " config " << int(c.config);
    }
    s.board().onewire().detach(*device);
}

// Keys 8 and 9 read the scratchpad back, key 7 recalls the EEPROM into it: a
// read-back with a valid CRC that differs from what was to be held in any one of
// TH, TL or the resolution bits R1 R0 is no success.
TEST_P(Findings, ReadBacksCompareEverySetting) {
    struct Pad {
        std::uint8_t th, tl, config;
    };
    struct Case {
        const char *key;
        Pad before;  // key 7: the scratchpad read before the copy
        Pad after;   // the read-back (key 7: after RECALL E2)
        bool done;
    } cases[] = {
        {"8", {}, {0x64, 0x00, 0x7F}, true},
        {"8", {}, {0x65, 0x00, 0x7F}, false},
        {"8", {}, {0x64, 0x01, 0x7F}, false},
        {"8", {}, {0x64, 0x00, 0x5F}, false},
        {"8", {}, {0x64, 0x00, 0x3F}, false},
        {"9", {}, {0x64, 0x00, 0x1F}, true},
        {"9", {}, {0x64, 0x80, 0x1F}, false},
        {"9", {}, {0x64, 0x00, 0x3F}, false},
        {"7", {0x64, 0x00, 0x1F}, {0x64, 0x00, 0x1F}, true},
        {"7", {0x64, 0x00, 0x1F}, {0x65, 0x00, 0x1F}, false},
        {"7", {0x64, 0x00, 0x1F}, {0x64, 0x01, 0x1F}, false},
        {"7", {0x64, 0x00, 0x1F}, {0x64, 0x00, 0x3F}, false},
        {"7", {0x64, 0x00, 0x1F}, {0x64, 0x00, 0x5F}, false},
    };
    const sim::RomCode code = sim::rom_from_seed(65);
    // Per reset the device takes its decision and the set of codes answering (0x00, 0x01: honest, the
    // code); READ SCRATCHPAD then takes its nine bytes and whether to mend their CRC (0x01).
    auto pad = [](const Pad &p) {
        return std::vector<std::uint8_t>{0x00,     0x01, 0x91, 0x01, p.th, p.tl,
                                         p.config, 0xFF, 0x0C, 0x10, 0x00, 0x01};
    };
    for (const auto &c : cases) {
        std::vector<std::uint8_t> script = {0x00, 0x01};  // the search's one pass
        if (std::string(c.key) == "7") {
            const auto first = pad(c.before);
            script.insert(script.end(), first.begin(), first.end());
            script.insert(script.end(), {0x00, 0x01, 0x00});  // COPY SCRATCHPAD (its byte: a busy count)
            script.insert(script.end(), {0x00, 0x01});        // RECALL E2: no answer, done at once
        } else {
            script.insert(script.end(), {0x00, 0x01});  // WRITE SCRATCHPAD
        }
        const auto read_back = pad(c.after);
        script.insert(script.end(), read_back.begin(), read_back.end());
        std::unique_ptr<fuzz::FuzzDevice> device;
        Session s(GetParam(), {}, [&](Session &session) {
            device =
                std::make_unique<fuzz::FuzzDevice>(session.board().clock(), std::vector<sim::RomCode>{code},
                                                   fuzz::ByteStream(script.data(), script.size(), false));
            session.board().onewire().attach(*device);
        });
        s.boot();
        ASSERT_EQ(s.key("4", kMeasure), crlf("Nacitam snimace ...\n1 : " + console_hex(code) + "\nHotovo\n"));
        const std::string out = s.key(c.key, 200 * sim::kMs);
        EXPECT_NE(out.find(c.done ? "Hotovo" : "Chyba"), std::string::npos)
            << "key " << c.key << " read back TH " << std::hex << int(c.after.th) << " TL " << int(c.after.tl)
            << " config " << int(c.after.config) << ": " << out;
        s.board().onewire().detach(*device);
    }
}

INSTANTIATE_TEST_SUITE_P(Platforms, Findings, ::testing::ValuesIn(available_platforms()),
                         [](const auto &info) { return std::string(to_string(info.param)); });

}  // namespace
}  // namespace kestrel::test
