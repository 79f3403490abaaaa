// DS18B20 commands on the bus: the exact bytes, the order of the status tests,
// the temperature decoding, and what a faulty bus makes of them.
#include "support/bus_fixture.h"

namespace kestrel::test {
namespace {

// Runs the firmware's DS18B20 commands against simulated sensors and checks both ends: the status
// and value handed back, and the bytes the line's recorder saw. SetUp() puts three sensors on the
// bus, lets the firmware's own search fill the list, then clears the recorder so that the search
// traffic is not counted. Tests address a sensor by its row in the list; with_rom() builds the
// expected bytes from that row's code and sensor() finds the simulated part behind it. A test that
// looks at a single transaction clears the recorder after any earlier command.
class CommandsTest : public BusFixture {
  protected:
    void SetUp() override {
        BusFixture::SetUp();
        add_seed(11, 25.0625);
        add_seed(22, -10.125);
        add_seed(33, 85.0);
        ASSERT_EQ(WIRE_Search_ROM(&list), 0);
        ASSERT_EQ(list.items, 3);
        line().recorder().clear();
    }
    // Joins head, the ROM code of row r and tail in bus order: {0x55}, 1, {0x44} gives Match ROM,
    // the eight code bytes of row 1, then Convert T, ten bytes in all.
    std::vector<uint8_t> with_rom(std::initializer_list<uint8_t> head, uint8_t r,
                                  std::initializer_list<uint8_t> tail) {
        std::vector<uint8_t> v(head);
        const auto rom = row(r);
        v.insert(v.end(), rom.begin(), rom.end());
        v.insert(v.end(), tail);
        return v;
    }
    /* Transactions opened by a reset since the recorder was cleared. */
    std::vector<const sim::Transaction *> resets() {
        std::vector<const sim::Transaction *> v;
        for (const auto &t : transactions())
            if (t.reset) v.push_back(&t);
        return v;
    }
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. More than one
    // reset is reported as a failure and the latest transaction is returned.
    const sim::Transaction &only_transaction() {
        const auto v = resets();
        EXPECT_EQ(v.size(), 1u);
        return *v.back();
    }
    /* The sensor in row r. */
    sim::Ds18b20 &sensor(uint8_t r) {
        for (auto &s : sensors)
            if (s->rom() == row(r)) return *s;
        ADD_FAILURE() << "no sensor for row " << int(r);
        return *sensors.front();
    }
};

TEST_F(CommandsTest, ExactBytesOnTheBus) {
    struct Case {
        const char *what;
        std::function<uint8_t()> call;
        std::vector<uint8_t> written;
    } cases[] = {
        {"CONVERT T", [&] { return DS18B20_Convert_T(&list, 1); }, with_rom({0x55}, 1, {0x44})},
        {"WRITE SCRATCHPAD 12 bit",
         [&] {
             return DS18820_Write_Scratchpad(&list, TMP_CONFIG_100, TMP_CONFIG_0, RESOLUTION_CONFIG_12, 0);
         },
         with_rom({0x55}, 0, {0x4E, 0x64, 0x00, 0x60})},
        {"WRITE SCRATCHPAD 9 bit",
         [&] {
             return DS18820_Write_Scratchpad(&list, TMP_CONFIG_100, TMP_CONFIG_0, RESOLUTION_CONFIG_9, 0);
         },
         with_rom({0x55}, 0, {0x4E, 0x64, 0x00, 0x00})},
        {"WRITE SCRATCHPAD, CR not masked", [&] { return DS18820_Write_Scratchpad(&list, 1, 2, 0xFF, 2); },
         with_rom({0x55}, 2, {0x4E, 0x01, 0x02, 0xFF})},
        {"COPY SCRATCHPAD", [&] { return DS18820_Copy_Scratchpad(&list, 2); }, with_rom({0x55}, 2, {0x48})},
        {"RECALL E2", [&] { return DS18B20_Recall_E2(&list, 1); }, with_rom({0x55}, 1, {0xB8})},
    };
    for (auto &c : cases) {
        line().recorder().clear();
        EXPECT_EQ(c.call(), 0) << c.what;
        const auto &t = only_transaction();
        EXPECT_TRUE(t.presence()) << c.what;
        // Compares the whole vector, so an extra, missing or swapped byte fails as well as a wrong
        // one.
        EXPECT_EQ(t.written, c.written) << c.what;
        EXPECT_TRUE(t.read.empty()) << c.what << ": nothing read back";
        idle(20 * sim::kMs);  // let a copy finish before the next command
    }
}

TEST_F(CommandsTest, ReadTemperatureSendsMatchRomAndReadsNineBytes) {
    int16_t t = 0;
    ASSERT_EQ(DS18B20_Read_Temperature(&list, &t, 0), 0);
    const auto &tx = only_transaction();
    EXPECT_EQ(tx.written, with_rom({0x55}, 0, {0xBE}));
    // Eight data bytes and the CRC.
    ASSERT_EQ(tx.data_read.size(), 9u);
    const auto pad = sensor(0).scratchpad();
    EXPECT_TRUE(std::equal(pad.begin(), pad.end(), tx.data_read.begin()));
    EXPECT_EQ(t, 8500) << "no conversion yet: the power-on 85 C";
}

TEST_F(CommandsTest, ReadScratchpadHandsBackTheNineBytes) {
    uint8_t pad[9] = {};
    ASSERT_EQ(DS18820_Write_Scratchpad(&list, 0x12, 0x34, RESOLUTION_CONFIG_10, 1), 0);
    line().recorder().clear();
    ASSERT_EQ(DS18B20_Read_Scratchpad(&list, pad, 1), 0);
    EXPECT_EQ(only_transaction().written, with_rom({0x55}, 1, {0xBE}));
    const auto expect = sensor(1).scratchpad();
    EXPECT_TRUE(std::equal(expect.begin(), expect.end(), pad));
    EXPECT_EQ(pad[2], 0x12);
    EXPECT_EQ(pad[3], 0x34);
    // Ten bits set 0x20 in the configuration byte, and its five low bits read as ones: 0x20 + 0x1F
    // = 0x3F.
    EXPECT_EQ(pad[4], 0x3F) << "resolution bits as written, the fixed bits as the part has them";
}

// The list is tested before the id, and the id before any bus traffic: a null list with id 9 gives
// 5, not 3. Only then can a missing presence give 1.
TEST_F(CommandsTest, StatusTestsComeInTheirOrder) {
    int16_t t = 777;
    struct Case {
        const char *what;
        std::function<uint8_t()> call;
        uint8_t status;
        // Whether a reset is expected on the line; a refused call must leave the bus untouched.
        bool traffic;
    } cases[] = {
        {"null list", [&] { return DS18B20_Convert_T(nullptr, 0); }, 5, false},
        {"null list, read", [&] { return DS18B20_Read_Temperature(nullptr, &t, 9); }, 5, false},
        {"id = items", [&] { return DS18B20_Convert_T(&list, 3); }, 3, false},
        {"id far beyond", [&] { return DS18820_Copy_Scratchpad(&list, 200); }, 3, false},
        {"id = items, write", [&] { return DS18820_Write_Scratchpad(&list, 1, 2, 3, 3); }, 3, false},
        {"id = items, read", [&] { return DS18B20_Read_Temperature(&list, &t, 3); }, 3, false},
        {"null list, scratchpad", [&] { return DS18B20_Read_Scratchpad(nullptr, nullptr, 0); }, 5, false},
        {"id = items, scratchpad", [&] { return DS18B20_Read_Scratchpad(&list, nullptr, 3); }, 3, false},
        {"id = items, recall", [&] { return DS18B20_Recall_E2(&list, 3); }, 3, false},
        {"last row", [&] { return DS18B20_Convert_T(&list, 2); }, 0, true},
    };
    for (auto &c : cases) {
        line().recorder().clear();
        EXPECT_EQ(c.call(), c.status) << c.what;
        EXPECT_EQ(!resets().empty(), c.traffic) << c.what;
        // Outlasts the conversion that the last case starts, at most 750 ms.
        idle(1 * sim::kSec);
    }
    EXPECT_EQ(t, 777);
    // Nobody answering: the reset pulse only, status 1, no byte sent.
    for (auto &s : sensors) s->unplug();
    line().recorder().clear();
    EXPECT_EQ(DS18B20_Read_Temperature(&list, &t, 0), 1);
    const auto &tx = only_transaction();
    EXPECT_FALSE(tx.presence());
    EXPECT_TRUE(tx.written.empty());
    EXPECT_EQ(t, 777);
}

TEST_F(CommandsTest, ACorruptScratchpadIsRejectedAndTheReadingKept) {
    int16_t t = 555;
    sensor(0).flip_read_bit(5);  // one bit of the scratchpad inverted on the way
    EXPECT_EQ(DS18B20_Read_Temperature(&list, &t, 0), 2);
    EXPECT_EQ(t, 555);
    // Nobody with that code: nine 0xFF bytes fail the check.
    list.adr64[1][3] ^= 0x40;
    // The altered code is only in the list, so the sensors still answer the reset with presence
    // but none is selected. That is why the status is 2 and not 1.
    EXPECT_EQ(DS18B20_Read_Temperature(&list, &t, 1), 2);
    EXPECT_EQ(t, 555);
}

TEST_F(CommandsTest, AShortedLineIsNoPresenceAndNineZeroBytesAreNoReading) {
    check_timing = false;  // the master cannot see its own edges on a shorted line
    int16_t t = 555;
    line().set_short(true);
    EXPECT_EQ(DS18B20_Read_Temperature(&list, &t, 0), 1) << "held low through the reset";
    EXPECT_EQ(t, 555);
    line().set_short(false);
    idle(1 * sim::kMs);
    // Shorted after the reset and the command: the nine bytes read all zero.
    board.clock().at(now() + 10 * sim::kMs, [&] { line().set_short(true); });
    // The CRC of eight zero bytes is itself zero, so an all-zero scratchpad passes the CRC
    // comparison. Status 2 here therefore needs a test for all zeros besides the CRC.
    EXPECT_EQ(DS18B20_Read_Temperature(&list, &t, 0), 2);
    EXPECT_EQ(t, 555);
    // A shorted line reads 0, just like a sensor still converting, so a caller that polls until 1
    // would not finish while the short lasts.
    EXPECT_EQ(DS18B20_Read_Convert_T_Status(), 0);
    line().set_short(false);
    idle(1 * sim::kMs);  // the sensors took the long low for a reset and answer it first
    EXPECT_EQ(DS18B20_Read_Convert_T_Status(), 1) << "idle bus with its pull-up";
}

TEST_F(CommandsTest, ConversionStatusGoesFromBusyToDoneAtTheResolutionsTime) {
    struct Case {
        uint8_t config;
        sim::Nanos max;
    } cases[] = {{RESOLUTION_CONFIG_9, 93750 * sim::kUs}, {RESOLUTION_CONFIG_12, 750 * sim::kMs}};
    for (const auto &c : cases) {
        ASSERT_EQ(DS18820_Write_Scratchpad(&list, TMP_CONFIG_100, TMP_CONFIG_0, c.config, 0), 0);
        ASSERT_EQ(DS18B20_Convert_T(&list, 0), 0);
        const sim::Nanos start = now();
        // Starts at 1 to count the final poll, the one that returns 1 and ends the loop.
        unsigned polls = 1;
        while (DS18B20_Read_Convert_T_Status() == 0) polls++;
        const sim::Nanos took = now() - start;
        // The end is only seen at the next poll, and start is taken after the command has
        // returned, hence 200 us of slack either way.
        EXPECT_LE(took, c.max + 200 * sim::kUs) << "config " << int(c.config);
        EXPECT_GE(took, c.max - 200 * sim::kUs) << "config " << int(c.config);
        // Over 93.75 ms, more than 100 polls means less than about 0.94 ms each, so a poll is
        // short and does not wait for the conversion itself.
        EXPECT_GT(polls, 100u);
    }
}

// Raw scratchpad values, as the data sheet lists them, decoded to hundredths.
TEST_F(CommandsTest, DecodingTable) {
    // raw counts sixteenths of a degree and the result is raw * 100 / 16 with the fraction
    // dropped: 0x0191 is 401, 2506.25, so 2506; -162 gives -1012.5, so -1012.
    struct Case {
        int16_t raw;
        int16_t hundredths;
    } cases[] = {
        {0x07D0, 12500}, {0x0550, 8500}, {0x0191, 2506}, {0x019F, 2593}, {0x00A2, 1012},
        {0x0008, 50},    {0x0001, 6},    {0x0000, 0},    {-8, -50},      {-1, -6},
        {-162, -1012},   {-401, -2506},  {-880, -5500},
    };
    auto &s = sensor(0);
    for (const auto &c : cases) {
        // Dividing by 16 is exact in a double, so the sensor is set to precisely the raw value of
        // the table.
        s.set_temperature(c.raw / 16.0);
        ASSERT_EQ(DS18B20_Convert_T(&list, 0), 0);
        idle(800 * sim::kMs);
        // A value outside the table, so a reading that was never stored cannot pass.
        int16_t t = 12345;
        ASSERT_EQ(DS18B20_Read_Temperature(&list, &t, 0), 0) << "raw " << c.raw;
        EXPECT_EQ(t, c.hundredths) << "raw 0x" << std::hex << uint16_t(c.raw);
    }
}

TEST_F(CommandsTest, AllSixteenFractionPatternsTruncateTowardZero) {
    // n * 6.25 cut to whole hundredths: 3 gives 18.75 and so 18, 15 gives 93.75 and so 93.
    // Rounding would give 19 and 94.
    const int16_t fraction[16] = {0, 6, 12, 18, 25, 31, 37, 43, 50, 56, 62, 68, 75, 81, 87, 93};
    auto &s = sensor(0);
    for (int n = 0; n < 16; n++) {
        // The negative half tells truncation from rounding down: -20.1875 must read -2018, where
        // rounding down would give -2019.
        for (int sign : {1, -1}) {
            s.set_temperature(sign * (20 + n / 16.0));
            ASSERT_EQ(DS18B20_Convert_T(&list, 0), 0);
            idle(800 * sim::kMs);
            int16_t t = 0;
            ASSERT_EQ(DS18B20_Read_Temperature(&list, &t, 0), 0);
            EXPECT_EQ(t, sign * (2000 + fraction[n])) << "pattern " << n << " sign " << sign;
        }
    }
}

TEST_F(CommandsTest, WriteThenCopyPersistsAcrossAPowerCycle) {
    auto &s = sensor(1);
    ASSERT_EQ(DS18820_Write_Scratchpad(&list, TMP_CONFIG_100, TMP_CONFIG_0, RESOLUTION_CONFIG_9, 1), 0);
    // This shows only the scratchpad, which the write changes at once; it would hold without the
    // copy below.
    EXPECT_EQ(s.resolution(), 9);
    ASSERT_EQ(DS18820_Copy_Scratchpad(&list, 1), 0);
    // Gives the EEPROM write time to finish before the power goes.
    idle(20 * sim::kMs);
    s.unplug();
    s.replug();
    // After power-up the scratchpad is loaded from EEPROM, so nine bits here prove that the copy
    // took place.
    EXPECT_EQ(s.resolution(), 9);
    EXPECT_EQ(s.eeprom().th, TMP_CONFIG_100);
    EXPECT_EQ(s.eeprom().tl, TMP_CONFIG_0);
}

}  // namespace
}  // namespace kestrel::test
