// The --trace formatter: a search and a measurement recorded from the firmware
// on the simulated board, and the cases that a healthy bus does not show.
#include "frontend/trace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "onewire/ds18b20.h"
#include "onewire/protocol.h"
#include "onewire/rom.h"
#include "support/session.h"

namespace kestrel::tools {
namespace {

using sim::kMs;
using sim::kUs;

// Names the session's sensors by position, counted from 1: sensor(0) is "s1". A driver id or ROM
// code that matches none gives an empty string. Both callbacks hold the session by reference, so
// it must outlive each formatter built from the result.
TraceNames names_for(test::Session &s) {
    TraceNames n;
    n.device = [&s](sim::DriverId id) -> std::string {
        for (std::size_t i = 0; i < s.sensor_count(); ++i) {
            if (s.sensor(i).id() == id) return "s" + std::to_string(i + 1);
        }
        return {};
    };
    n.rom = [&s](const sim::RomCode &code) -> std::string {
        for (std::size_t i = 0; i < s.sensor_count(); ++i) {
            if (s.sensor(i).rom() == code) return "s" + std::to_string(i + 1);
        }
        return {};
    };
    return n;
}

TEST(TraceOfTheFirmware, SearchAndMeasurementInWords) {
    // Declared before the session because the recorder's callback writes to it by reference: the
    // session is destroyed first, so the callback never outlives the vector.
    std::vector<sim::Transaction> recorded;
    test::Session s(test::Platform::Host, {test::sensor_config(11, 21.5), test::sensor_config(12, -10.125)},
                    [&recorded](test::Session &session) {
                        session.board().onewire().recorder().on_transaction(
                            [&recorded](const sim::Transaction &tx) { recorded.push_back(tx); });
                    });
    s.boot();
    const std::string list = s.key("4", 300 * kMs);
    const std::string reading = s.key("1", sim::kSec);
    // A transaction closes only at the next reset, and none follows the last one, so the recorder
    // is finished before the list is read.
    s.board().onewire().recorder().finish();

    // Which sensor is row 0 of the console's list decides what "1" measures.
    const bool first_is_s1 = list.find("1 : " + test::console_hex(s.sensor(0).rom())) != std::string::npos;
    // The search order follows the ROM codes, not the order in which the sensors were added, so
    // the expected name and temperature are chosen from the list that the firmware printed.
    const std::size_t measured = first_is_s1 ? 0 : 1;
    ASSERT_NE(reading.find("1.snimac: "), std::string::npos) << reading;

    const TraceFormatter fmt(names_for(s));
    std::string text;
    for (const auto &tx : recorded) text += fmt.transaction(tx);

    // Two search passes, each naming the code it found and its CRC, at stamped times.
    for (std::size_t i = 0; i < 2; ++i) {
        // For i = 0 this is "SEARCH ROM -> ", the code of sensor(0), then " (s1), CRC ok": the
        // name comes from names_for, the code from the sensor itself.
        const std::string found =
            "SEARCH ROM -> " + sim::to_hex(s.sensor(i).rom()) + " (s" + std::to_string(i + 1) + "), CRC ok";
        EXPECT_NE(text.find(found), std::string::npos) << found << "\n" << text;
    }
    EXPECT_NE(text.find("reset "), std::string::npos);
    EXPECT_NE(text.find("presence: s1, s2"), std::string::npos) << text;
    // Two different codes must part at some bit, where both a 0 and a 1 are answered; the search
    // has to report that bit.
    EXPECT_NE(text.find("devices differ at bit"), std::string::npos) << text;

    const std::string target = sim::to_hex(s.sensor(measured).rom());
    EXPECT_NE(text.find("MATCH ROM " + target + " (s" + std::to_string(measured + 1) + "), CRC ok"),
              std::string::npos)
        << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("CONVERT T, busy for [0-9]+ polls, then done"))) << text;
    // Both temperatures are whole sixteenths of a degree (344/16 and -162/16), so the 12-bit
    // reading shows them without rounding.
    const std::string temp = measured == 0 ? "21.5000 C" : "-10.1250 C";
    // Eight bytes with a blank after each and a ninth without: the whole scratchpad, its CRC last.
    EXPECT_TRUE(std::regex_search(
        text, std::regex("READ SCRATCHPAD <- ([0-9A-F]{2} ){8}[0-9A-F]{2}, CRC ok: " + temp + ", 12-bit")))
        << text;

    // Every transaction begins with a time stamp in seconds; continuation lines are indented to it.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // The stamp is 12 characters wide and two blanks follow it, as in "    2.000000  ", hence
        // the 14 blanks that start a continuation line.
        EXPECT_TRUE(std::regex_match(line, std::regex(" *[0-9]+\\.[0-9]{6}  .*")) ||
                    line.rfind(std::string(14, ' '), 0) == 0)
            << line;
    }
}

// Keys 9 and 7 as the trace shows them: the write and its read-back; the read
// before the copy, the copy awaited in polls, RECALL E2 and the read after it.
TEST(TraceOfTheFirmware, SettingsKeysShowTheirReadBack) {
    std::vector<sim::Transaction> recorded;
    test::Session s(test::Platform::Host, {test::sensor_config(13, 21.5)},
                    [&recorded](test::Session &session) {
                        session.board().onewire().recorder().on_transaction(
                            [&recorded](const sim::Transaction &tx) { recorded.push_back(tx); });
                    });
    s.boot();
    ASSERT_NE(s.key("4", 300 * kMs).find("Hotovo"), std::string::npos);
    // Drops what boot and search have delivered so far. The last search pass is still open here
    // and arrives later, so the number of transactions is no measure of what the two keys did.
    recorded.clear();
    // The whole output is compared, so an extra message from the firmware fails the test before
    // the trace is looked at.
    ASSERT_EQ(s.key("9", 200 * kMs), test::crlf("Nastavuji 9b rozliseni pro zvoleny citac\nHotovo\n"));
    ASSERT_EQ(s.key("7", 200 * kMs), test::crlf("Nahrat nastaveni na EEPROM\nHotovo\n"));
    s.board().onewire().recorder().finish();

    const TraceFormatter fmt(names_for(s));
    std::string text;
    for (const auto &tx : recorded) text += fmt.transaction(tx);
    // What each read must show once 9 bits are set: TH 100 is the 64 of the write below, and
    // config 00 has both resolution bits clear, which means 9-bit.
    const std::string pad =
        "READ SCRATCHPAD <- ([0-9A-F]{2} ){8}[0-9A-F]{2}, CRC ok: [-0-9.]+ C, 9-bit, TH 100, TL 0";
    // In this regex syntax a dot does not match a line break; this class does, so one pattern can
    // span several transactions and fix their order.
    const std::string any = "[\\s\\S]*";
    // The three pads are, in turn, the read-back of key 9, the read before the copy and the read
    // after the recall. The recall may end at the first poll or after some busy ones, so both
    // wordings are accepted.
    EXPECT_TRUE(std::regex_search(
        text, std::regex("WRITE SCRATCHPAD -> 64 00 00: TH 100, TL 0, config 00 \\(9-bit\\)" + any + pad +
                         any + pad + any + "COPY SCRATCHPAD\n" + any +
                         "RECALL E2, (busy for [0-9]+ polls, then done|done at the first poll)" + any + pad)))
        << text;
    // The search's last pass closes only at the next reset: count the function commands.
    std::size_t commands = 0;
    // Adds 1 for a transaction that carries a function command and 0 for one that does not, such
    // as a search pass.
    for (const auto &tx : recorded) commands += tx.function_command.has_value();
    EXPECT_EQ(commands, 6u) << "write, read-back; read, copy, recall, read";
}

// Builds a healthy transaction by hand: a reset that is answered, MATCH ROM with the given code,
// then the function command. It carries no data; each case adds the bytes or bits that it is
// about.
sim::Transaction matched(std::uint8_t function, const sim::RomCode &rom) {
    sim::Transaction tx;
    tx.start = 1234567890;
    sim::ResetRecord r{};
    r.start = tx.start;
    r.low = 500 * kUs;
    // The answer comes from driver 2, the id that the naming callback below calls "probe", and
    // starts at 530 us: the 500 us low plus 30 us.
    r.presences.push_back(sim::PresenceRecord{2, tx.start + 530 * kUs, 30 * kUs, 120 * kUs});
    r.first_low_sample = 70 * kUs;
    tx.reset = r;
    tx.rom_command = sim::ow::kMatchRom;
    tx.rom = rom;
    tx.function_command = function;
    return tx;
}

// Puts the CRC after eight scratchpad bytes. For a bad one the right CRC has its lowest bit
// flipped, so it can never match by chance, whatever the bytes are.
std::vector<std::uint8_t> scratchpad(std::array<std::uint8_t, 8> head, bool good_crc) {
    std::vector<std::uint8_t> v(head.begin(), head.end());
    const std::uint8_t crc = sim::crc8(v.data(), 8);
    v.push_back(good_crc ? crc : static_cast<std::uint8_t>(crc ^ 0x01));
    return v;
}

// One row of the table: make builds the transaction when the row is run, and expect is a part of
// the text that it must give, not the whole of it.
struct Case {
    const char *name;
    std::function<sim::Transaction()> make;
    const char *expect;
};

TEST(TraceFormatter, WhatGoesWrongIsSaid) {
    const sim::RomCode known = sim::rom_from_seed(1);
    sim::RomCode bad_crc = known;
    // Byte 7 of a ROM code is its CRC; inverting it leaves the seven bytes before it as they were,
    // so only the check fails.
    bad_crc[7] ^= 0xFF;
    // A well-formed code that the naming callback does not know, as opposed to the damaged one
    // above.
    const sim::RomCode stranger = sim::rom_from_seed(99);
    TraceNames n;
    n.device = [](sim::DriverId id) { return id == 2 ? std::string("probe") : std::string(); };
    n.rom = [known](const sim::RomCode &r) { return r == known ? std::string("probe") : std::string(); };
    const TraceFormatter fmt(n);

    const Case cases[] = {
        {"scratchpad with a bad CRC",
         [&] {
             auto tx = matched(sim::ow::kReadScratchpad, known);
             tx.data_read = scratchpad({0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10}, false);
             return tx;
         },
         "CRC BAD"},
        {"scratchpad of a line held low",
         [&] {
             // Eight zero bytes have a CRC of zero, so a line held low would pass the CRC check;
             // the formatter has to spot this case by itself.
             auto tx = matched(sim::ow::kReadScratchpad, known);
             tx.data_read.assign(9, 0);
             return tx;
         },
         "all zero: the line was held low (no reading)"},
        {"power-on scratchpad decoded",
         [&] {
             // The first two bytes are low byte first: 0x0550 is 1360, and 1360/16 is 85 C. 4B is
             // TH 75, 46 is TL 70, and 7F has both resolution bits set, so 12-bit.
             auto tx = matched(sim::ow::kReadScratchpad, known);
             tx.data_read = scratchpad({0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10}, true);
             return tx;
         },
         "CRC ok: 85.0000 C, 12-bit, TH 75, TL 70 (85 C is also the power-on value)"},
        {"short read",
         [&] {
             // The read stops before the ninth byte, so there is no CRC to judge and the text must
             // say neither ok nor bad.
             auto tx = matched(sim::ow::kReadScratchpad, known);
             tx.data_read = {0x50, 0x05};
             return tx;
         },
         "(2 of 9 bytes, no CRC)"},
        {"conversion that never ends",
         [&] {
             // A sensor answers read slots with 0 while it converts; forty zeros and no 1 mean
             // that the end was never seen.
             auto tx = matched(sim::ow::kConvertT, known);
             tx.data_read_bits.assign(40, false);
             return tx;
         },
         "CONVERT T, 40 polls, all busy"},
        {"resolution written",
         [&] {
             // Only the two resolution bits, 5 and 6, count in the config byte: they are clear in
             // 1F, so it is 9-bit just as 00 is.
             auto tx = matched(sim::ow::kWriteScratchpad, known);
             tx.data_written = {0x64, 0x00, 0x1F};
             return tx;
         },
         "WRITE SCRATCHPAD -> 64 00 1F: TH 100, TL 0, config 1F (9-bit)"},
        {"code of nobody on the bus", [&] { return matched(sim::ow::kConvertT, stranger); },
         "no such sensor on the bus"},
        {"code with a bad CRC", [&] { return matched(sim::ow::kConvertT, bad_crc); },
         ", CRC bad (bytes 0-6 give"},
        {"reset without an answer",
         [&] {
             sim::Transaction tx;
             tx.reset = sim::ResetRecord{};
             tx.reset->low = 480 * kUs;
             return tx;
         },
         "reset 480 us, no presence"},
        {"search nobody answers",
         [&] {
             // Both reads of the step, the bit and its complement, are 1: no device pulled the
             // line low, so nobody takes part in the search.
             sim::Transaction tx;
             tx.reset = sim::ResetRecord{};
             tx.rom_command = sim::ow::kSearchRom;
             tx.search.push_back(sim::SearchStep{true, true, true});
             return tx;
         },
         "SEARCH ROM: no device answered"},
        {"names the device that answered", [&] { return matched(sim::ow::kConvertT, known); },
         "presence: probe"},
        {"traffic without a reset",
         [&] {
             // The reset stays unset, which is not the same as the case above of a reset that got
             // no presence.
             sim::Transaction tx;
             tx.written = {sim::ow::kSkipRom};
             return tx;
         },
         "(no reset)"},
    };
    for (const Case &c : cases) {
        const std::string text = fmt.transaction(c.make());
        EXPECT_NE(text.find(c.expect), std::string::npos) << c.name << ":\n" << text;
        // Callers join the texts one after another, so each must end its own last line.
        EXPECT_EQ(text.back(), '\n') << c.name;
    }
}

// The same code means different things to different families: each is named
// from the family of the code the master addressed, never as a DS18B20's.
TEST(TraceFormatter, FunctionCommandsAreNamedByTheAddressedFamily) {
    const sim::RomCode thermometer = sim::rom_from_seed(1);
    const sim::RomCode eeprom = sim::rom_from_seed(2, sim::ow::kFamilyDs2431);
    // Family 3A stands for a device that the formatter's table does not hold; its command must be
    // shown as a number, not under another family's name.
    const sim::RomCode stranger = sim::rom_from_seed(3, 0x3A);
    // Turns a matched transaction into one after SKIP ROM. The code is removed as well, so no
    // family is known and the name must come from the command byte alone.
    auto skipped = [](std::uint8_t function) {
        sim::Transaction tx = matched(function, sim::RomCode{});
        tx.rom_command = sim::ow::kSkipRom;
        tx.rom.reset();
        return tx;
    };
    // The codes clash on purpose: F0 is READ MEMORY for the EEPROM but SEARCH ROM at the ROM
    // level, and 55 is COPY SCRATCHPAD or MATCH ROM.
    const struct {
        const char *name;
        sim::Transaction tx;
        const char *expect;
    } cases[] = {
        {"EEPROM read: not a SEARCH ROM", matched(sim::ow::kDs2431ReadMemory, eeprom), "READ MEMORY"},
        {"EEPROM copy: not a MATCH ROM", matched(sim::ow::kDs2431CopyScratchpad, eeprom), "COPY SCRATCHPAD"},
        {"EEPROM has no CONVERT T", matched(sim::ow::kConvertT, eeprom), "function command 44 (unknown)"},
        {"thermometer has no READ MEMORY", matched(sim::ow::kDs2431ReadMemory, thermometer),
         "function command F0 (unknown)"},
        {"family the table does not hold", matched(sim::ow::kConvertT, stranger),
         "function command 44 (family 3A not known)"},
        {"after SKIP ROM: the one family with the code", skipped(sim::ow::kDs2431ReadScratchpad),
         "READ SCRATCHPAD"},
        {"after SKIP ROM: a DS18B20 command", skipped(sim::ow::kConvertT), "CONVERT T"},
    };
    const TraceFormatter fmt;
    for (const auto &c : cases) {
        const std::string text = fmt.transaction(c.tx);
        // the third line, after the reset and the ROM command, past its indent
        const std::size_t line = text.find('\n', text.find('\n') + 1) + 1 + 14;
        // Compares at the very place where the command starts, since a search of the whole text
        // could find the name in the ROM line; what follows the name is left open.
        EXPECT_EQ(text.compare(line, std::strlen(c.expect), c.expect), 0) << c.name << ":\n" << text;
    }
    // An EEPROM's data is shown as bytes: a thermometer's scratchpad decoding is not applied to it.
    sim::Transaction read = matched(sim::ow::kDs2431ReadScratchpad, eeprom);
    // The same bytes that read as 85 C in the table above, with a good CRC, so only the family
    // keeps them from being decoded as a temperature.
    read.data_read = scratchpad({0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10}, true);
    const std::string text = fmt.transaction(read);
    EXPECT_NE(text.find("READ SCRATCHPAD <- 50 05 4B 46 7F FF 0C 10"), std::string::npos) << text;
    EXPECT_EQ(text.find(" C, "), std::string::npos) << text;
}

// The values of a finding are the window, the time, what was measured, the minimum and the
// maximum: here 20 us against 1 us to 15 us.
TEST(TraceFormatter, BrokenWindowsAreOneStampedLine) {
    const TraceFormatter fmt;
    const std::string v =
        fmt.finding(sim::Finding{sim::Window::Write1Low, 2 * sim::kSec, 20 * kUs, 1 * kUs, 15 * kUs});
    EXPECT_EQ(v, "    2.000000  VIOLATION: " + std::string(sim::to_string(sim::Window::Write1Low)) +
                     " 20 us, window 1 us..15 us\n");
    // A maximum of 0 means that there is none, so the text gives only the minimum. This window is
    // reported as a margin, not as a violation.
    const std::string m = fmt.finding(sim::Finding{sim::Window::ResetHighShort, 0, 430 * kUs, 480 * kUs, 0});
    EXPECT_NE(m.find("margin: "), std::string::npos);
    EXPECT_NE(m.find("minimum 480 us"), std::string::npos);
}

}  // namespace
}  // namespace kestrel::tools

namespace kestrel::tools {
namespace {

// Fifteen findings in three runs must shrink to eight lines, with the full counts kept in the
// closing summary.
TEST(BusTrace, RunsOfOneBrokenWindowAreCountedNotListed) {
    sim::Scheduler clock;
    sim::OneWireLine line(clock);
    char *buf = nullptr;
    std::size_t size = 0;
    // The stream allocates the buffer, and buf and size are only good after a flush or a close:
    // the text is read after fclose and the buffer freed by hand.
    std::FILE *out = ::open_memstream(&buf, &size);
    ASSERT_NE(out, nullptr);
    {
        // Scoped so that the trace is gone before the stream that it writes to is closed.
        BusTrace trace(line, out);
        for (int i = 0; i < 10; ++i)
            line.checker().add(
                sim::Finding{sim::Window::RecoveryTooShort, sim::kMs + i * 100 * kUs, 0, kUs, 0});
        // A different window ends the run of ten before it.
        line.checker().add(sim::Finding{sim::Window::Write1Low, 3 * sim::kMs, 20 * kUs, kUs, 15 * kUs});
        for (int i = 0; i < 4; ++i)
            line.checker().add(
                sim::Finding{sim::Window::ResetHighShort, 4 * sim::kMs + i, 430 * kUs, 480 * kUs, 0});
        trace.finish();
    }
    std::fclose(out);
    const std::string text(buf, size);
    std::free(buf);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8) << text;
    // Three of the ten are listed and seven counted; the last one is at 1 ms + 9 x 100 us = 1.9
    // ms.
    EXPECT_NE(text.find("... 7 more of the same, the last at    0.001900"), std::string::npos) << text;
    EXPECT_NE(text.find("VIOLATION: " + std::string(sim::to_string(sim::Window::Write1Low))),
              std::string::npos);
    // The 11 violations are the ten short recoveries and the one Write1Low; the four margins are
    // counted apart.
    EXPECT_NE(text.find("trace: 0 transactions, 11 timing violations, 4 x margin "), std::string::npos)
        << text;
}

}  // namespace
}  // namespace kestrel::tools
