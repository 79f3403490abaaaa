// Measurement reports and the selection, called directly: statuses, the printed
// lines, and the bounded wait for a conversion that never ends.
#include "drv_uart.h"
#include "faults/fault.h"
#include "support/bus_fixture.h"
#include "support/session.h"

// Calls the firmware's reading and selection functions on the simulated board and checks what they
// return, print and put on the bus. A test usually fills the fixture's list by a real ROM search,
// makes the call, then drains the console with output(), which also moves virtual time on.
// bus_with() ties each list row to its simulated sensor through rows, so it has to run before a
// test touches rows.
uint8_t Print_Tempr(AddressList *list, uint8_t itemNo);
void Select_Sensor(AddressList *list);

namespace kestrel::test {
namespace {

class ReportTest : public BusFixture {
  protected:
    // The base makes the board first; the UART setup and the console both work on it.
    void SetUp() override {
        BusFixture::SetUp();
        UART0_Initialize(BD9600);
        console = std::make_unique<Console>(board);
    }
    // The console refers to the board, so it goes before the base takes the board down.
    void TearDown() override {
        console.reset();
        BusFixture::TearDown();
    }
    /* Sensors found by a search, the i-th row's sensor measuring celsius[i]. */
    void bus_with(std::initializer_list<double> celsius) {
        uint64_t seed = 100;
        for (size_t i = 0; i < celsius.size(); i++) add_seed(seed++);
        ASSERT_EQ(WIRE_Search_ROM(&list), 0);
        // The list holds five rows at most: seven sensors would still give items = 5.
        ASSERT_EQ(list.items, std::min<size_t>(celsius.size(), 5));
        // Sensors stand in the order they were added, list rows in search order. Matching by ROM
        // code makes rows[r] the device behind list row r.
        for (uint8_t r = 0; r < list.items; r++)
            for (auto &s : sensors)
                if (s->rom() == row(r)) rows.push_back(s.get());
        for (size_t i = 0; i < rows.size(); i++) rows[i]->set_temperature(celsius.begin()[i]);
    }
    std::string output() {
        idle(10 * sim::kMs);  // the last characters leave the transmitter
        return console->take();
    }
    std::unique_ptr<Console> console;
    std::vector<sim::Ds18b20 *> rows;
};

TEST_F(ReportTest, ReadingLinesShowTheHundredthsWithTheirSign) {
    bus_with({0, 0, 0, 0, 0});
    // row counts from 0, the printed number and itemNo from 1. -0.0625 checks that the sign
    // survives a whole part of 0. Its hundredths are 06 whether cut or rounded, so the table
    // doesn't tell the two apart.
    struct Case {
        uint8_t row;
        double celsius;
        const char *line;
    } cases[] = {
        {0, 25.0625, "1.snimac: 25.06 C\r\n"}, {1, -10.25, "2.snimac: -10.25 C\r\n"},
        {0, 0.5, "1.snimac: 0.50 C\r\n"},      {2, -0.0625, "3.snimac: -0.06 C\r\n"},
        {4, 85.0, "5.snimac: 85.00 C\r\n"},    {3, -55.0, "4.snimac: -55.00 C\r\n"},
    };
    for (const auto &c : cases) {
        rows[c.row]->set_temperature(c.celsius);
        EXPECT_EQ(Print_Tempr(&list, uint8_t(c.row + 1)), 0);
        EXPECT_EQ(output(), c.line);
    }
}

TEST_F(ReportTest, StatusesAndWhatHappensOnTheBus) {
    bus_with({21.0, 22.0, 23.0});
    line().recorder().clear();
    // itemNo 1 to items names a row directly, while 0 falls back to list.selected, which counts
    // from 0: selected = 1 prints as "2.snimac".
    struct Case {
        const char *what;
        AddressList *l;
        uint8_t itemNo, selected, status;
        bool traffic;
        const char *out;
    } cases[] = {
        {"null list", nullptr, 0, 0, 5, false, ""},
        {"itemNo items+1", &list, 4, 0, 3, false, ""},
        {"itemNo far beyond", &list, 200, 0, 3, false, ""},
        {"itemNo = items: the last row", &list, 3, 0, 0, true, "3.snimac: 23.00 C\r\n"},
        {"itemNo 0: the selected row", &list, 0, 1, 0, true, "2.snimac: 22.00 C\r\n"},
    };
    for (const auto &c : cases) {
        list.selected = c.selected;
        // Counted afresh for each case, because the transactions of earlier cases stay on record.
        const size_t before = transaction_count();
        EXPECT_EQ(Print_Tempr(c.l, c.itemNo), c.status) << c.what;
        EXPECT_EQ(transaction_count() != before, c.traffic) << c.what;
        EXPECT_EQ(output(), c.out) << c.what;
    }
}

TEST_F(ReportTest, EmptyListFailsBeforeAnyBusTraffic) {
    EXPECT_EQ(Print_Tempr(&list, 0), 2);
    EXPECT_EQ(transaction_count(), 0u);
    EXPECT_EQ(output(), "");
}

TEST_F(ReportTest, SensorVanishingBetweenConversionAndReadGivesFour) {
    bus_with({20.0});
    sim::FaultPlan plan(board.clock(), line());
    // 300 ms falls within the up to 750 ms of a 12-bit conversion. The released line then reads 1,
    // just like a finished conversion, so the loss shows only at the read.
    plan.at(now() + 300 * sim::kMs, sim::FaultKind::Unplug, rows[0]);
    EXPECT_EQ(Print_Tempr(&list, 1), 4);
    EXPECT_EQ(output(), "");
}

// A conversion that never ends, or a line held low, must not hold the console:
// the wait gives up after its bound with a status of its own.
TEST_F(ReportTest, ConversionWaitIsBounded) {
    bus_with({20.0});
    // Both faults make every status poll read 0, so both must end in the same status 6.
    struct Case {
        const char *what;
        std::function<void()> fault, mend;
    } cases[] = {
        {"stuck conversion", [&] { rows[0]->set_stuck_conversion(true); },
         [&] { rows[0]->set_stuck_conversion(false); }},
        // from the first status poll on: the conversion started (ten bytes after a ~0.93 ms reset)
        {"line shorted to ground",
         [&] { board.clock().at(now() + 9500 * sim::kUs, [&] { line().set_short(true); }); },
         [&] { line().set_short(false); }},
    };
    check_timing = false;  // a short hides the master's edges from the recorder
    for (const auto &c : cases) {
        c.fault();
        const sim::Nanos start = now();
        EXPECT_EQ(Print_Tempr(&list, 1), 6) << c.what;
        // Taken before output(), whose 10 ms of idling would count as waiting.
        const sim::Nanos took = now() - start;
        EXPECT_GT(took, 1000 * sim::kMs) << c.what << ": longer than the slowest conversion with margin";
        EXPECT_LT(took, 1300 * sim::kMs) << c.what;
        EXPECT_EQ(output(), "") << c.what;
        c.mend();
        // Longer than the 750 ms a conversion may take, so the next case starts on a quiet sensor.
        idle(1 * sim::kSec);
    }
    EXPECT_EQ(Print_Tempr(&list, 1), 0) << "the sensor works again afterwards";
}

TEST_F(ReportTest, SelectionStepsAndWraps) {
    // With seven sensors the list keeps five rows, so the fifth call wraps to "1". An empty list
    // still reports "1".
    struct Case {
        size_t sensors;
        std::vector<std::string> shown;  // successive calls from row 0
    } cases[] = {
        {0, {"1", "1"}},
        {1, {"1", "1"}},
        {3, {"2", "3", "1", "2"}},
        {7, {"2", "3", "4", "5", "1"}},
    };
    for (const auto &c : cases) {
        sensors.clear();
        for (size_t i = 0; i < c.sensors; i++) add_seed(500 + i);
        // A search of an empty bus returns 1, not 0, so that case empties the list directly. In
        // the others the search also sets selected back to 0, which the expected numbers rely on:
        // the three-sensor case leaves it at 1.
        if (c.sensors > 0) {
            ASSERT_EQ(WIRE_Search_ROM(&list), 0);
        } else {
            Clear_List(&list);
        }
        for (const auto &n : c.shown) {
            Select_Sensor(&list);
            EXPECT_EQ(output(), "Vybran snimac: " + n + "\r\n") << c.sensors << " sensors";
        }
    }
    Select_Sensor(nullptr);
    EXPECT_EQ(output(), "");
}

}  // namespace
}  // namespace kestrel::test
