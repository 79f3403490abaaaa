// The DS18B20 model from the bus side: ROM layer, scratchpad, conversions,
// EEPROM, power supply, and the configuration it accepts.
#include "onewire/ds18b20.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "onewire/bus.h"
#include "test_master.h"

namespace kestrel::sim {
namespace {

using test::rom_with;
using test::TestMaster;
using Bytes = std::vector<std::uint8_t>;

// One sensor on a simulated line with a bit-banging master. The members are initialised in the
// order they are declared, and the line, master and sensor take references to those above them, so
// the clock must stay first. Some tests detach dev and put a part with its own configuration in
// its place, then attach dev again.
struct Sensor : ::testing::Test {
    Scheduler clock;
    OneWireLine line{clock};
    TestMaster m{clock, line};
    Ds18b20 dev{clock, Ds18b20Config{.rom = rom_with(0x665544332211)}};
    void SetUp() override { line.attach(dev); }

    // Returns temperature low and high byte, TH, TL, configuration, three reserved bytes and the
    // CRC. It uses EXPECT because gtest's fatal ASSERT macros only work in functions that return
    // void.
    Bytes read_scratchpad() {
        EXPECT_TRUE(m.select(dev.rom()));
        m.write_byte(ow::kReadScratchpad);
        return m.read(9);
    }
    void write_scratchpad(std::uint8_t th, std::uint8_t tl, std::uint8_t cfg) {
        write_scratchpad(th, tl, cfg, dev.rom());
    }
    void write_scratchpad(std::uint8_t th, std::uint8_t tl, std::uint8_t cfg, const RomCode &rom) {
        ASSERT_TRUE(m.select(rom));
        m.write({ow::kWriteScratchpad, th, tl, cfg});
    }
    /* Polls read slots until the part answers 1; returns the time it took. */
    Nanos poll_busy(Nanos limit = 1 * kSec) {
        // The result includes the whole of the slot that finally read 1, so callers correct for
        // its length. The default limit of one second is longer than the slowest conversion, 750
        // ms, and a part that never answers 1 gives UINT64_MAX.
        const Nanos start = clock.now();
        while (!m.read_bit()) {
            if (clock.now() - start > limit) return UINT64_MAX;
        }
        return clock.now() - start;
    }
    // Gives the newest transaction, which may still be in progress. Another reset starts a new
    // one, so a test that wants the previous transaction indexes with size() - 2.
    const Transaction &last_tx() { return line.recorder().transactions().back(); }
};

TEST_F(Sensor, ReadRomSendsTheCode) {
    ASSERT_TRUE(m.reset());
    m.write_byte(ow::kReadRom);
    const Bytes got = m.read(8);
    EXPECT_EQ(got, Bytes(dev.rom().begin(), dev.rom().end()));
    EXPECT_EQ(last_tx().rom_command, ow::kReadRom);
    EXPECT_EQ(last_tx().rom, dev.rom());
    EXPECT_TRUE(rom_crc_ok(dev.rom()));
    // READ ROM leads to the function layer
    m.write_byte(ow::kReadScratchpad);
    EXPECT_EQ(m.read(9)[2], 0x4B);
}

TEST_F(Sensor, MatchRomReadScratchpadPowerOnBytes) {
    // The different TH byte, 0x10 against the default 0x4B, shows which of the two parts answered.
    Ds18b20 other(clock, Ds18b20Config{.seed = 9, .eeprom_th = 0x10});
    line.attach(other);
    const Bytes sp = read_scratchpad();
    // 0x0550 is 1360 sixteenths of a degree, the 85 C a part reports before its first conversion.
    // sp[8] is compared with itself here because the CRC is checked separately below.
    EXPECT_EQ(sp, (Bytes{0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10, sp[8]}));
    // Running the CRC over the data and its own CRC byte leaves zero, which is how a master
    // usually checks a block.
    EXPECT_EQ(crc8(sp.data(), 9), 0);
    EXPECT_EQ(crc8(sp.data(), 8), sp[8]);
    Bytes written(dev.rom().begin(), dev.rom().end());  // built in place: GCC 12 misjudges an insert here
    written.insert(written.begin(), ow::kMatchRom);
    written.push_back(ow::kReadScratchpad);
    EXPECT_EQ(last_tx().written, written);
    EXPECT_EQ(last_tx().rom_command, ow::kMatchRom);
    EXPECT_EQ(last_tx().rom, dev.rom());
    EXPECT_EQ(last_tx().function_command, ow::kReadScratchpad);
    EXPECT_EQ(last_tx().data_read, sp);
    // the other part answers to its own code only
    ASSERT_TRUE(m.select(other.rom()));
    m.write_byte(ow::kReadScratchpad);
    EXPECT_EQ(m.read(9)[2], 0x10);
    // nobody has this code: the line stays high
    ASSERT_TRUE(m.select(rom_with(0xDEAD)));
    m.write_byte(ow::kReadScratchpad);
    EXPECT_EQ(m.read(9), Bytes(9, 0xFF));
    // past byte 8 the part sends nothing
    read_scratchpad();
    EXPECT_EQ(m.read_byte(), 0xFF);
}

TEST_F(Sensor, ReadScratchpadStoppedByReset) {
    ASSERT_TRUE(m.select(dev.rom()));
    m.write_byte(ow::kReadScratchpad);
    // Seven bytes are still to come when the reset arrives. If the part kept sending them, they
    // would mix with the ROM code read next.
    m.read(2);
    ASSERT_TRUE(m.reset());
    m.write_byte(ow::kReadRom);
    EXPECT_EQ(m.read(8), Bytes(dev.rom().begin(), dev.rom().end()));
}

TEST_F(Sensor, OnlyALongEnoughLowIsAReset) {
    struct Case {
        Nanos threshold, low;
        bool reset;
    };
    const Case cases[] = {
        {480 * kUs, 300 * kUs, false}, {480 * kUs, 479 * kUs, false}, {480 * kUs, 480 * kUs, true},
        {400 * kUs, 400 * kUs, true},  {400 * kUs, 399 * kUs, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.low);
        // A fresh part for each case starts with its reset counter at zero. dev is taken off the
        // line, since its own presence would make reset() succeed regardless of the part being
        // tested.
        Ds18b20 part(clock, Ds18b20Config{.seed = 5, .reset_threshold = c.threshold});
        line.detach(dev);
        line.attach(part);
        m.t.reset_low = c.low;
        // The threshold itself counts as a reset: 480 us at a threshold of 480 is one, 479 us is
        // not.
        EXPECT_EQ(m.reset(), c.reset);
        EXPECT_EQ(part.resets_seen(), c.reset ? 1u : 0u);
        line.detach(part);
        line.attach(dev);
    }
}

TEST_F(Sensor, AsleepFromWhereItIsNotAddressedUntilTheNextReset) {
    // A part that waits for a reset is left out of the line's every change and
    // must still see the next reset, answer its presence and be addressed.
    Ds18b20 other(clock, Ds18b20Config{.rom = rom_with(0x665544332212)});  // differs at bit 8
    line.attach(other);
    EXPECT_TRUE(dev.asleep());  // from power-up
    struct Case {
        const char *what;
        std::function<void()> master;
        bool dev_asleep, other_asleep;
    };
    const Case cases[] = {
        {"reset only", [&] { ASSERT_TRUE(m.reset()); }, false, false},
        {"MATCH ROM of the other, part-way",
         [&] {
             ASSERT_TRUE(m.reset());
             m.write_byte(ow::kMatchRom);
             // Bits 0 to 7 are the same in both codes. The ninth, bit 8, is 1 in dev (0x11) and 0
             // in the other (0x12), so dev drops out exactly at the last bit sent.
             for (unsigned i = 0; i < 9; ++i) m.write_bit(rom_bit(other.rom(), i));
         },
         true, false},
        {"MATCH ROM of the other, CONVERT T, busy polls",
         [&] {
             ASSERT_TRUE(m.select(other.rom()));
             m.write_byte(ow::kConvertT);
             EXPECT_FALSE(m.read_bit());
         },
         true, false},
        {"MATCH ROM of nobody", [&] { ASSERT_TRUE(m.select(rom_with(0xDEAD))); }, true, true},
        {"a ROM command no part knows",
         [&] {
             ASSERT_TRUE(m.reset());
             m.write_byte(0x00);
         },
         true, true},
        {"READ SCRATCHPAD to its end",
         [&] {
             ASSERT_TRUE(m.select(dev.rom()));
             m.write_byte(ow::kReadScratchpad);
             m.read(9);
         },
         true, true},
        {"a search the other won",
         [&] {
             ASSERT_TRUE(m.reset());
             m.write_byte(ow::kSearchRom);
             // A search step is two read slots, for the bit and its complement, then one write
             // slot with the direction chosen. Writing the other's 0 at bit 8 eliminates dev.
             for (unsigned i = 0; i < 9; ++i) {
                 m.read_bit();
                 m.read_bit();
                 m.write_bit(rom_bit(other.rom(), i));
             }
         },
         true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.master();
        EXPECT_EQ(dev.asleep(), c.dev_asleep);
        EXPECT_EQ(other.asleep(), c.other_asleep);
        // A low one tick short of a reset is no reset...
        m.low();
        // The threshold is in nanoseconds, so this low is 1 ns too short. Only dev's state is
        // checked again afterwards.
        m.wait(dev.config().reset_threshold - 1);
        m.release();
        m.wait(300 * kUs);
        EXPECT_EQ(dev.asleep(), c.dev_asleep);
        // ...the next one is: both answer, and the sleeper is addressed as ever.
        const unsigned resets = dev.resets_seen();
        ASSERT_TRUE(m.reset());
        EXPECT_EQ(dev.resets_seen(), resets + 1);
        // The recorder keeps one presence entry per part, which shows that the sleeper answered
        // too and was not merely hidden behind the other's pulse.
        EXPECT_EQ(last_tx().reset->presences.size(), 2u);
        EXPECT_EQ(read_scratchpad()[4], 0x7F);
    }
}

TEST(Quantise, DataSheetValuesAndSaturation) {
    struct Case {
        double c;
        int bits;
        std::uint16_t raw;
    };
    // The raw value is in sixteenths of a degree at every resolution, and coarser ones leave the
    // low bits zero. 25.0625 C is 401 (0x0191) at 12 bits but 400 (0x0190) at 9, whose step is 0.5
    // C. At 12 bits the nearest step wins: 0.03 C is 0.48 steps and gives 0, 0.04 C is 0.64 and
    // gives 1. Values beyond -55 and 125 C are clamped to those limits.
    const Case cases[] = {
        {125.0, 12, 0x07D0},    {85.0, 12, 0x0550},  {25.0625, 12, 0x0191}, {10.125, 12, 0x00A2},
        {0.5, 12, 0x0008},      {0.0, 12, 0x0000},   {-0.5, 12, 0xFFF8},    {-10.125, 12, 0xFF5E},
        {-25.0625, 12, 0xFE6F}, {-55.0, 12, 0xFC90}, {130.0, 12, 0x07D0},   {-60.0, 12, 0xFC90},
        {25.0625, 9, 0x0190},   {25.3, 10, 0x0194},  {-10.25, 10, 0xFF5C},  {10.125, 11, 0x00A2},
        {-55.0, 9, 0xFC90},     {125.0, 9, 0x07D0},  {0.03, 12, 0x0000},    {0.04, 12, 0x0001},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(static_cast<std::uint16_t>(Ds18b20::quantise(c.c, c.bits)), c.raw) << c.c << " @" << c.bits;
    }
}

TEST_F(Sensor, ConvertTBusyForItsResolutionThenTheReading) {
    struct Case {
        std::uint8_t cfg;
        double celsius;
        double scale;
        Nanos max;
        std::uint16_t raw;
    };
    // Configuration 0x1F, 0x3F, 0x5F and 0x7F select 9 to 12 bits, and each extra bit doubles the
    // time. The last case halves the 750 ms with its scale and must still give a full 12-bit
    // reading.
    const Case cases[] = {
        {0x1F, 25.0625, 1.0, 93750 * kUs, 0x0190}, {0x3F, -10.25, 1.0, 187500 * kUs, 0xFF5C},
        {0x5F, 10.125, 1.0, 375 * kMs, 0x00A2},    {0x7F, -55.0, 1.0, 750 * kMs, 0xFC90},
        {0x7F, 0.5, 0.5, 375 * kMs, 0x0008},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.cfg));
        Ds18b20Config cfg{.rom = rom_with(0x77), .conversion_scale = c.scale};
        Ds18b20 part(clock, cfg);
        line.detach(dev);
        line.attach(part);
        part.set_temperature(c.celsius);
        ASSERT_TRUE(m.select(part.rom()));
        m.write({ow::kWriteScratchpad, 0, 0, c.cfg});
        ASSERT_TRUE(m.select(part.rom()));
        m.write_byte(ow::kConvertT);
        EXPECT_TRUE(part.converting());
        // The part starts at its sample of the command's last bit, 72 us before
        // the first poll; the first poll that reads 1 fell 110 us before the end.
        const Nanos first_one = poll_busy() + 72 * kUs - 110 * kUs;
        // Polls follow each other every 110 us, so the first 1 is seen at the end of the
        // conversion or less than one slot after it.
        EXPECT_GE(first_one, c.max);
        EXPECT_LT(first_one, c.max + 110 * kUs);
        EXPECT_EQ(m.read_bit(), true);
        ASSERT_TRUE(m.select(part.rom()));
        m.write_byte(ow::kReadScratchpad);
        const Bytes sp = m.read(9);
        EXPECT_EQ(sp[0] | sp[1] << 8, c.raw);
        EXPECT_EQ(sp[4], c.cfg);
        EXPECT_EQ(crc8(sp.data(), 9), 0);
        EXPECT_EQ(part.conversions_done(), 1u);
        // The newest transaction is the scratchpad read just done, so the conversion is the one
        // before it.
        EXPECT_EQ(line.recorder().transactions()[line.recorder().transactions().size() - 2].function_command,
                  ow::kConvertT);
        line.detach(part);
        line.attach(dev);
    }
}

TEST_F(Sensor, TemperatureIsSampledWhenTheConversionEnds) {
    // The rising source reveals the moment of sampling. Taken at the start, the reading would be
    // about 22.0 C (352 sixteenths). At the end it is 22.75 C (364), and the few milliseconds
    // spent on addressing are too little to reach the next step.
    dev.set_temperature([](Nanos t) { return 20.0 + static_cast<double>(t) / kSec; });  // 1 C per second
    m.wait(2 * kSec);
    ASSERT_TRUE(m.select(dev.rom()));
    m.write_byte(ow::kConvertT);
    poll_busy();
    const Bytes sp = read_scratchpad();
    // ends about 2.75 s in: 22.75 C
    EXPECT_EQ(static_cast<std::int16_t>(sp[0] | sp[1] << 8), Ds18b20::quantise(22.75, 12));
    // a source that fails keeps the last reading
    dev.set_temperature([](Nanos) { return std::nan(""); });
    ASSERT_TRUE(m.select(dev.rom()));
    m.write_byte(ow::kConvertT);
    poll_busy();
    EXPECT_EQ(read_scratchpad(), sp);
}

TEST_F(Sensor, WriteScratchpadKeepsOnlyTheResolutionBits) {
    struct Case {
        std::uint8_t written, read_back;
    };
    // Only bits 5 and 6 are kept, bit 7 reads 0 and the low five read 1. Writing 0x5A (0101 1010)
    // leaves binary 10 in the two bits, so it reads back as 0x5F and means 9 + 2 = 11 bits.
    for (const Case c : {Case{0x00, 0x1F}, Case{0x20, 0x3F}, Case{0x5A, 0x5F}, Case{0xFF, 0x7F}}) {
        write_scratchpad(0x19, 0xF6, c.written);
        const Bytes sp = read_scratchpad();
        EXPECT_EQ(sp[2], 0x19);
        EXPECT_EQ(sp[3], 0xF6);
        EXPECT_EQ(sp[4], c.read_back) << static_cast<int>(c.written);
        EXPECT_EQ(dev.resolution(), 9 + ((c.written >> 5) & 3));
    }
    EXPECT_EQ(last_tx().data_read.size(), 9u);
}

TEST_F(Sensor, ResetPartWayThroughWriteScratchpad) {
    ASSERT_TRUE(m.select(dev.rom()));
    m.write({ow::kWriteScratchpad, 0x11});  // TH only
    ASSERT_TRUE(m.select(dev.rom()));
    // Each complete byte takes effect on its own, and a new command starts again at TH, so 0x22
    // replaces the earlier 0x11 instead of landing in TL. The configuration byte, cut off after
    // three bits by the next reset, is dropped and stays 0x7F.
    m.write({ow::kWriteScratchpad, 0x22, 0x33});
    for (int i = 0; i < 3; ++i) m.write_bit(false);  // three bits of the configuration
    const Bytes sp = read_scratchpad();
    EXPECT_EQ(sp[2], 0x22);
    EXPECT_EQ(sp[3], 0x33);
    EXPECT_EQ(sp[4], 0x7F);
}

TEST_F(Sensor, CopyRecallAndEepromAcrossReplug) {
    // without COPY the settings die with the power
    write_scratchpad(0x50, 0x05, 0x1F);
    dev.unplug();
    EXPECT_FALSE(m.reset());
    // Power-up loads the scratchpad from the EEPROM, which still holds the default TH of 0x4B
    // because nothing was copied.
    dev.replug();
    EXPECT_EQ(read_scratchpad()[2], 0x4B);

    write_scratchpad(0x50, 0x05, 0x1F);
    ASSERT_TRUE(m.select(dev.rom()));
    m.write_byte(ow::kCopyScratchpad);
    EXPECT_TRUE(m.read_bit()) << "no status on the bus by default, as the data sheet has it";
    EXPECT_TRUE(dev.copying());
    m.wait(10 * kMs);
    EXPECT_FALSE(dev.copying());
    EXPECT_EQ(dev.eeprom().th, 0x50);
    EXPECT_EQ(dev.eeprom().tl, 0x05);
    EXPECT_EQ(dev.eeprom().config, 0x1F);
    dev.unplug();
    dev.replug();
    Bytes sp = read_scratchpad();
    EXPECT_EQ(sp[2], 0x50);
    EXPECT_EQ(sp[3], 0x05);
    EXPECT_EQ(sp[4], 0x1F);
    // The temperature is not kept in the EEPROM, so after power-up it is the 85 C value again.
    EXPECT_EQ(sp[0] | sp[1] << 8, 0x0550);

    // RECALL E2 brings the EEPROM back over a changed scratchpad
    write_scratchpad(1, 2, 0x7F);
    ASSERT_TRUE(m.select(dev.rom()));
    m.write_byte(ow::kRecallE2);
    // The recall outlasts the first read slot but has ended by the second, so the part answers 0
    // once and then 1.
    EXPECT_FALSE(m.read_bit());
    EXPECT_TRUE(m.read_bit());
    sp = read_scratchpad();
    EXPECT_EQ(sp[2], 0x50);
    EXPECT_EQ(sp[4], 0x1F);

    // a part with copy status holds read slots low until its copy has ended
    Ds18b20 held(clock, Ds18b20Config{.seed = 4, .copy_status = true});
    line.attach(held);
    write_scratchpad(0x50, 0x05, 0x1F, held.rom());
    ASSERT_TRUE(m.select(held.rom()));
    m.write_byte(ow::kCopyScratchpad);
    EXPECT_FALSE(m.read_bit());
    // from the copy's start to the falling edge of the first slot that reads 1
    const Nanos first_one = poll_busy() + 72 * kUs;
    EXPECT_GE(first_one, 10 * kMs);
    EXPECT_LT(first_one, 10 * kMs + 110 * kUs);
    EXPECT_EQ(held.eeprom().th, 0x50);
    line.detach(held);

    // power lost during the copy: the EEPROM keeps its old contents
    write_scratchpad(0x60, 0x06, 0x7F);
    ASSERT_TRUE(m.select(dev.rom()));
    m.write_byte(ow::kCopyScratchpad);
    m.wait(1 * kMs);
    dev.unplug();
    // Waits well past the 10 ms a copy takes, so a copy that carried on without power would show
    // up as 0x60.
    m.wait(20 * kMs);
    dev.replug();
    EXPECT_EQ(dev.eeprom().th, 0x50);
}

TEST_F(Sensor, ReadPowerSupply) {
    for (const bool parasite : {false, true}) {
        Ds18b20 part(clock, Ds18b20Config{.seed = 3, .parasite = parasite});
        line.detach(dev);
        line.attach(part);
        ASSERT_TRUE(m.reset());
        // SKIP ROM addresses whatever is on the line, so the part under test must be alone there.
        m.write({ow::kSkipRom, ow::kReadPowerSupply});
        EXPECT_EQ(m.read_bit(), !parasite);
        // on parasite power the part cannot answer 0 while it converts
        ASSERT_TRUE(m.reset());
        m.write({ow::kSkipRom, ow::kConvertT});
        EXPECT_EQ(m.read_bit(), parasite);
        line.detach(part);
        line.attach(dev);
    }
}

TEST_F(Sensor, SkipRomReachesTheOnlyPart) {
    ASSERT_TRUE(m.reset());
    m.write({ow::kSkipRom, ow::kWriteScratchpad, 7, 8, 0x3F});
    ASSERT_TRUE(m.reset());
    m.write({ow::kSkipRom, ow::kReadScratchpad});
    // Stops after five of the nine bytes, which is enough to see TH, TL and the configuration just
    // written.
    EXPECT_EQ(m.read(5), (Bytes{0x50, 0x05, 7, 8, 0x3F}));
    EXPECT_EQ(last_tx().data_written.size(), 0u);
    // The recorder keeps the function command apart from the data, so the three bytes appear
    // without the command in front.
    EXPECT_EQ(line.recorder().transactions()[line.recorder().transactions().size() - 2].data_written,
              (Bytes{7, 8, 0x3F}));
}

TEST(Config, RejectsFiguresOutsideTheDataSheetWindows) {
    struct Case {
        const char *field;
        Ds18b20Config cfg;
    };
    // Each case moves a single field out of its window, so the field named in the exception can
    // only be that one.
    const Case cases[] = {
        {"presence_delay", {.presence_delay = 14 * kUs}},
        {"presence_delay", {.presence_delay = 61 * kUs}},
        {"presence_length", {.presence_length = 59 * kUs}},
        {"presence_length", {.presence_length = 241 * kUs}},
        {"write_sample", {.write_sample = 61 * kUs}},
        {"read0_hold", {.read0_hold = 14 * kUs}},
        {"reset_threshold", {.reset_threshold = 120 * kUs}},
        {"reset_threshold", {.reset_threshold = 481 * kUs}},
        {"conversion_scale", {.conversion_scale = 0.0}},
        {"conversion_scale", {.conversion_scale = 1.5}},
        {"copy_time", {.copy_time = 11 * kMs}},
        {"recall_time", {.recall_time = 0}},
        {"temperature", {.temperature = std::nan("")}},
    };
    Scheduler clock;
    for (const auto &c : cases) {
        try {
            Ds18b20 d(clock, c.cfg);
            ADD_FAILURE() << c.field << " accepted";
        } catch (const std::invalid_argument &e) {
            EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << e.what();
        }
    }
    // The message gives the value exactly: one just past an edge must not read as the edge.
    const struct {
        Ds18b20Config cfg;
        const char *message;
    } texts[] = {
        {{.copy_time = 10 * kMs + 1}, "DS18B20 copy_time 10000.001 us is outside (0..10000 us"},
        {{.copy_time = 2 * kSec}, "DS18B20 copy_time 2000000 us is outside (0..10000 us"},
        {{.presence_delay = 14'500}, "DS18B20 presence_delay 14.5 us is outside 15..60 us"},
    };
    for (const auto &t : texts) {
        try {
            Ds18b20 d(clock, t.cfg);
            ADD_FAILURE() << t.message << ": accepted";
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), t.message);
        }
    }
    // Values exactly on an edge are accepted. The commas of the initialiser sit inside the
    // parentheses of d(...), so the preprocessor still sees one macro argument.
    EXPECT_NO_THROW({
        Ds18b20 d(clock, Ds18b20Config{.presence_delay = 15 * kUs,
                                       .presence_length = 240 * kUs,
                                       .write_sample = 60 * kUs,
                                       .read0_hold = 15 * kUs});
    });
}

TEST(Rom, SeededCodesAndText) {
    const RomCode a = rom_from_seed(1), b = rom_from_seed(2);
    EXPECT_EQ(a, rom_from_seed(1));
    EXPECT_NE(a, b);
    EXPECT_EQ(a[0], 0x28);
    EXPECT_TRUE(rom_crc_ok(a));
    EXPECT_TRUE(rom_crc_ok(b));
    EXPECT_EQ(parse_rom(to_hex(a)), a);
    EXPECT_EQ(parse_rom("28:ff:4a:1b:0a:00:00:12"), (RomCode{0x28, 0xFF, 0x4A, 0x1B, 0x0A, 0, 0, 0x12}));
    // the console's listing drops each byte's leading zero
    EXPECT_EQ(console_hex(RomCode{0x28, 0xFF, 0x4A, 0x1B, 0x0A, 0, 0, 0x12}), "28ff4a1ba0012");
    // In order: empty, one byte short, one byte too long, and characters that are not hex digits.
    for (const char *bad : {"", "28FF4A1B0A0000", "28FF4A1B0A00001234", "28FF4A1B0A0000zz"})
        EXPECT_FALSE(parse_rom(bad)) << bad;
    // the data-sheet CRC example: 02 1C B8 01 00 00 00 -> A2
    const std::uint8_t ex[] = {0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00};
    EXPECT_EQ(crc8(ex, sizeof ex), 0xA2);
    const char check[] = "123456789";
    // 0xA1 is the published check value of this CRC for the nine ASCII digits. The length is given
    // by hand because sizeof would count the terminating zero.
    EXPECT_EQ(crc8(reinterpret_cast<const std::uint8_t *>(check), 9), 0xA1);
}

}  // namespace
}  // namespace kestrel::sim
