// The readings log read from a console transcript: rows for readings, failed
// measurements, searches and faults, in CSV and JSON lines; a failed write.
#include "frontend/readings_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "onewire/rom.h"

namespace kestrel::tools {
namespace {

namespace fs = std::filesystem;
using sim::kMs;
using sim::kSec;

// An unreadable file gives an empty string, which then fails the comparison with the expected
// rows.
std::string slurp(const fs::path &p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class LogFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test's name keep tests that run in parallel from writing to the
        // same file.
        path_ = fs::temp_directory_path() / ("kestrel-log-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override { fs::remove(path_); }

    /* Two bus sensors; the console lists sensor 2 first, then a code nobody has. */
    std::string run(LogFormat format) {
        const sim::RomCode a = sim::rom_from_seed(1), b = sim::rom_from_seed(2);
        a_ = a, b_ = b;
        {
            // The file is declared before the log that writes to it, so it is also destroyed after
            // it. The block ends before the file is read back.
            CheckedFile f(path_.string(), "--log");
            ReadingsLog log(f, format, {{a, "ceiling"}, {b, "door"}});
            log.on_line("Nacitam snimace ...", 1 * kSec);
            // Row 1 of the console is b, the second sensor on the bus. From here on console row 1
            // and bus sensor 2 are the same device, and the log has to keep the two numberings
            // apart.
            log.on_line("1 : " + sim::console_hex(b), 1100 * kMs);
            log.on_line("2 : 28ff1000", 1200 * kMs);
            log.on_line("Hotovo", 1300 * kMs);
            // The index counts from 0 here, so 1 is bus sensor 2, whereas on_fault below counts
            // from 1 and names the same sensor as 2. The reading at 2.1 s takes its true value,
            // resolution and end time from this call.
            log.on_conversion(1, 2 * kSec, 7.25, 12);
            log.on_line("1.snimac: 7.25 C", 2100 * kMs);
            log.on_line("2.snimac: -0.50 C", 2200 * kMs);  // the unknown code: no model behind it
            log.on_fault("unplug", 2, 3 * kSec);
            log.on_line("Vybran snimac: 2", 3100 * kMs);
            // The last selection counts: the Chyba that follows is logged for console row 1, not
            // for row 2.
            log.on_line("Vybran snimac: 1", 3200 * kMs);
            log.on_line("Chyba", 4 * kSec);  // key 1 with sensor 2 unplugged: no conversion since
            log.on_line("Nahrat nastaveni na EEPROM", 5 * kSec);
            log.on_line("Chyba", 5100 * kMs);  // key 7's failure: no measurement
            log.on_line("Nacitam snimace ...", 6 * kSec);
            // Chyba during a search ends that search, so it gives a search row with no codes and
            // not a failed reading.
            log.on_line("Chyba", 6100 * kMs);
            // The explicit close() reports an error from the last buffered bytes, which a
            // destructor could not return.
            EXPECT_TRUE(f.close()) << f.error();
        }
        return slurp(path_);
    }
    fs::path path_;
    sim::RomCode a_{}, b_{};
};

TEST_F(LogFile, CsvHasARowPerReadingFailureSearchAndFault) {
    const std::string csv = run(LogFormat::Csv);
    const std::string b = sim::to_hex(b_);
    // There are twelve columns, and a value that is not known stays empty. The row at 2.2 s has a
    // code that is on no bus sensor, so its bus sensor, name and true value are blank. The two
    // codes of a search share one field, parted by a space.
    const std::string want =
        "time_s,kind,sensor,rom,bus_sensor,name,true_c,printed,resolution,conversion_end_s,codes,fault\n"
        "1.300000,search,,,,,,Hotovo,,," +
        b +
        " 28ff1000,\n"
        "2.100000,reading,1," +
        b +
        ",2,door,7.2500,7.25,12,2.000000,,\n"
        "2.200000,reading,2,28ff1000,,,,-0.50,,,,\n"
        "3.000000,fault,1," +  // bus sensor 2 is the console's row 1
        b +
        ",2,door,,,,,,unplug\n"
        "4.000000,reading,1," +
        b +
        ",2,door,,Chyba,,,,\n"
        "6.100000,search,,,,,,Chyba,,,,\n";
    EXPECT_EQ(csv, want);
}

TEST_F(LogFile, JsonLinesCarryTheSameRows) {
    const std::string json = run(LogFormat::Json);
    const std::string b = sim::to_hex(b_);
    std::istringstream in(json);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // Must stop the test when it fails, since lines[5] is read below.
    ASSERT_EQ(lines.size(), 6u) << json;
    EXPECT_EQ(lines[0], "{\"time_s\":1.300000,\"kind\":\"search\",\"printed\":\"Hotovo\",\"codes\":[\"" + b +
                            "\",\"28ff1000\"]}");
    // Fields without a value are left out here, where CSV keeps an empty column. The printed value
    // is a string, so the console's own digits survive, while the true value is a number.
    EXPECT_EQ(lines[1], "{\"time_s\":2.100000,\"kind\":\"reading\",\"sensor\":1,\"rom\":\"" + b +
                            "\",\"bus_sensor\":2,\"name\":\"door\",\"true_c\":7.2500,\"printed\":\"7.25\","
                            "\"resolution\":12,\"conversion_end_s\":2.000000}");
    // A failed search still carries its list, empty, so a reader can tell it from a row that has
    // no codes by nature.
    EXPECT_EQ(lines[5], "{\"time_s\":6.100000,\"kind\":\"search\",\"printed\":\"Chyba\",\"codes\":[]}");
}

TEST(JsonString, EscapesQuotesBackslashesAndControls) {
    EXPECT_EQ(json_string("a\"b\\c\r\n"), "\"a\\\"b\\\\c\\u000d\\u000a\"");
}

TEST(CheckedFile, AFullDiskIsAnErrorThatNamesTheFile) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    CheckedFile f("/dev/full", "--log: /dev/full");
    // The device refuses writes as a full disk does. The error strikes while write() is running,
    // and close() still has to report it afterwards.
    f.write(std::string(1 << 16, 'x'));  // more than the stream's buffer
    EXPECT_FALSE(f.close());
    EXPECT_NE(f.error().find("--log: /dev/full: writing failed: No space left on device"), std::string::npos)
        << f.error();
}

TEST(CheckedFile, ThatCannotBeOpenedSaysWhy) {
    try {
        CheckedFile f("/nonexistent-dir/x.csv", "--log");
        // Reached only if the constructor accepted the path, as it reports failure by throwing.
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "--log: cannot write /nonexistent-dir/x.csv: No such file or directory");
    }
}

}  // namespace
}  // namespace kestrel::tools
