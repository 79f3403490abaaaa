// Which Print_Tempr each bus transaction belongs to, as the campaign and the
// soak count them from the master's edges: one CONVERT T and one READ
// SCRATCHPAD each, a reading of the power-on value included.
#include "reliability/edge_log.h"

#include <gtest/gtest.h>

#include <string>

#include "onewire/test_master.h"

namespace kestrel::reliability {
namespace {

// Pushes the lowest bit first, the order in which 1-Wire sends a byte, so 0x44 becomes
// 0,0,1,0,0,0,1,0.
void put(std::vector<bool> &bits, std::uint8_t byte) {
    for (unsigned b = 0; b < 8; b++) bits.push_back((byte >> b) & 1u);
}

// Two different serials give two valid codes: the last byte is the CRC of the first seven, as in a
// real part's code.
sim::RomCode code(std::uint8_t serial) {
    sim::RomCode c{0x28, serial, 0, 0, 0, 0, 0, 0};
    c[7] = sim::crc8(c.data(), 7);
    return c;
}

// Ten bytes go out: MATCH ROM, the eight of the code and the command. The count of 80 is set by
// hand and has to agree with the bits put in `written`.
EdgeTransaction addressed(const sim::RomCode &rom, std::uint8_t command) {
    EdgeTransaction tx;
    put(tx.written, 0x55);
    for (std::uint8_t b : rom) put(tx.written, b);
    put(tx.written, command);
    tx.writes = 80;
    return tx;
}

// The polls exist only as counts; no bits are put in `sampled`.
EdgeTransaction convert(const sim::RomCode &rom) {
    EdgeTransaction tx = addressed(rom, 0x44);
    tx.reads = 1500;     // status polls
    tx.ones_at_end = 8;  // ... that saw the part done
    return tx;
}

// The two temperature bytes count sixteenths of a degree: 0x0140 is 320/16 = 20 C, 0x0550 is
// 1360/16 = 85 C. With crc_ok false only the lowest bit of the CRC byte is flipped, so the data
// stays the same and the checksum alone is wrong. Nine bytes make the 72 reads.
EdgeTransaction read(const sim::RomCode &rom, std::uint8_t lsb, std::uint8_t msb, bool crc_ok = true) {
    EdgeTransaction tx = addressed(rom, 0xBE);
    std::uint8_t pad[9] = {lsb, msb, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10, 0};
    pad[8] = std::uint8_t(sim::crc8(pad, 8) ^ (crc_ok ? 0 : 1));
    for (std::uint8_t b : pad) put(tx.sampled, b);
    tx.reads = 72;
    return tx;
}

// No bits written and none read, which is all that a reset without a presence leaves behind.
EdgeTransaction nobody() {
    return EdgeTransaction{};
}

// `of` holds one number per transaction. A lone reset right after a conversion stands in for its
// read and keeps its number (0, 0, 1); once the read has been made, the same reset opens a
// measurement of its own (0, 0, 1, 2).
TEST(MeasurementCounter, EveryConversionBeginsAMeasurementOfItsOwn) {
    const sim::RomCode a = code(1), b = code(2);
    struct Case {
        const char *what;
        std::vector<EdgeTransaction> txs;
        std::vector<int> of;
    } cases[] = {
        {"two parts measured",
         {convert(a), read(a, 0x40, 0x01), convert(b), read(b, 0x40, 0x01)},
         {0, 0, 1, 1}},
        {"a power-on value is a measurement like any other",
         {convert(a), read(a, 0x50, 0x05), convert(a), read(a, 0x40, 0x01)},
         {0, 0, 1, 1}},
        {"the next part after a power-on value", {convert(a), read(a, 0x50, 0x05), convert(b)}, {0, 0, 1}},
        {"the next measurement finds nobody",
         {convert(a), read(a, 0x50, 0x05), nobody(), convert(a)},
         {0, 0, 1, 2}},
        {"the read finds nobody", {convert(a), nobody(), convert(a)}, {0, 0, 1}},
        {"other commands of ten bytes are no conversion", {addressed(a, 0x48), addressed(a, 0xB8)}, {-1, -1}},
        {"85 C with a bad CRC is no reading",
         {convert(a), read(a, 0x50, 0x05, false), convert(a)},
         {0, 0, 1}},
        {"resets that find nobody", {nobody(), nobody()}, {0, 1}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(measurement_of(c.txs), c.of) << c.what;
    }
}

TEST(MeasurementCounter, TheMatchedCodeAndTheScratchpadComeFromTheBits) {
    const sim::RomCode a = code(7);
    EXPECT_EQ(convert(a).matched(), a);
    EXPECT_FALSE(nobody().matched());
    EXPECT_TRUE(read(a, 0x50, 0x05).read_power_on_scratchpad());
    // One bit off in the low byte, 85.06 C, is already another reading.
    EXPECT_FALSE(read(a, 0x51, 0x05).read_power_on_scratchpad());
    EXPECT_FALSE(read(a, 0x50, 0x05, false).read_power_on_scratchpad());
}

// The master's side of a measurement, driven on a line the edge log watches: a
// reset, then MATCH ROM, the code and a command, then read slots sampled as
// `slots` says ('0' or '1'); or a reset that found nobody (no command).
struct Exchange {
    std::uint8_t command;  // 0: a reset alone
    // One character per read slot, in the order sampled; empty for a command without reads.
    std::string slots;
};

// Holds copies, since the log and its line end with the call that fills them.
struct Logged {
    std::vector<EdgeTransaction> transactions;
    std::vector<Edge> edges;
};

// No part is attached to this line: the result of the reset is dropped, and the answers are made
// by shorting the line.
Logged logged(const std::vector<Exchange> &exchanges) {
    sim::Scheduler clock;
    sim::OneWireLine line(clock);
    sim::test::TestMaster master(clock, line);
    EdgeLog log(line);
    // Started before the first reset, so that every exchange is in the log from its opening edge.
    log.start();
    const sim::RomCode a = code(1);
    for (const Exchange &x : exchanges) {
        (void)master.reset();
        if (x.command == 0) continue;
        master.write_byte(0x55);
        master.write(a);
        master.write_byte(x.command);
        for (char level : x.slots) {
            master.low();
            master.wait(master.t.read_low);
            master.release();
            master.wait(master.t.read_wait);
            // The short begins only after the master has pulled low and let go, so the falling
            // edge of the slot stays the master's.
            line.set_short(level == '0');  // a part answering 0
            (void)master.sample();
            // The line has to be high again before the next slot, or its falling edge would be
            // hidden.
            line.set_short(false);
            master.wait(master.t.read_rest);
        }
    }
    return {log.transactions(), log.edges()};
}

// The counts are chosen to mislead: 64 busy polls and 8 done ones make 72, the length of a
// scratchpad, so only the command can tell them apart. Ten zeros before the ones count as a
// finished conversion, and the lone reset after it stays in measurement 0; three zeros do not, and
// that reset becomes measurement 1.
TEST(MeasurementCounter, StatusPollsThatFailedEndTheMeasurementWhateverTheirCount) {
    const std::string busy(64, '0'), done(8, '1'), gone(72, '1');
    struct Case {
        const char *what;
        std::vector<Exchange> exchanges;
        std::vector<int> of;
    } cases[] = {
        {"a part that left in a status poll: done after 72 polls, as many slots as a scratchpad",
         {{0x44, busy + done}, {0xBE, gone}, {0x44, busy + done}, {0xBE, gone}},
         {0, 0, 1, 1}},
        {"a 1 before the part was seen busy long enough: the next reset that finds nobody is a measurement",
         {{0x44, "0001"}, {0, ""}, {0, ""}},
         {0, 1, 2}},
        {"polls that never saw the part done (a line held low)",
         {{0x44, std::string(40, '0')}, {0, ""}},
         {0, 1}},
        {"the read after polls that saw it done finds nobody",
         {{0x44, "0000000000" + done}, {0, ""}},
         {0, 0}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(measurement_of(logged(c.exchanges).transactions), c.of) << c.what;
    }
}

// Marking is all or nothing within a transaction: the first case expects 28 reads and 28 polls,
// the scratchpad read 72 reads and no poll.
TEST(MarkPolls, TheReadSlotsAfterAnyCommandButReadScratchpadAreStatusPolls) {
    struct Case {
        const char *what;
        Exchange exchange;
        bool polls;
    } cases[] = {
        {"a conversion's polls", {0x44, std::string(20, '0') + "11111111"}, true},
        {"72 of them, as many slots as a scratchpad has", {0x44, std::string(64, '0') + "11111111"}, true},
        {"a recall's", {0xB8, "01"}, true},
        {"a scratchpad read", {0xBE, std::string(72, '1')}, false},
    };
    for (const auto &c : cases) {
        std::vector<Edge> edges = logged({c.exchange}).edges;
        mark_polls(edges);
        unsigned reads = 0, polls = 0;
        for (const Edge &e : edges) {
            reads += e.kind == EdgeKind::Read;
            polls += e.poll;
        }
        // Checked first because a log that saw no read slots would also give zero polls, and the
        // scratchpad case would pass for nothing.
        EXPECT_EQ(reads, c.exchange.slots.size()) << c.what;
        EXPECT_EQ(polls, c.polls ? reads : 0) << c.what;
    }
}

}  // namespace
}  // namespace kestrel::reliability
