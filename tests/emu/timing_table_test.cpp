// The timing table: figures per kind of slot from what the line recorded,
// against nominal and window, on a line driven at known times.
#include "emu/timing_table.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "onewire/bus.h"

namespace kestrel::emu {
namespace {

using sim::kUs;
using sim::Nanos;

// Plays a scripted exchange onto a simulated 1-Wire line and checks the figures timing_table()
// derives from the line's recorder. The helpers move the shared clock to an absolute time and then
// act as the master, so a script lists its times in rising order. Each test runs traffic() first,
// which ends by flushing the recorder, then builds the rows and looks them up with row(). Expected
// figures are differences between scripted times, and some tests pass the rows on to the text or
// JSON output.
class TimingTableTest : public ::testing::Test {
  protected:
    // Declared before line_, whose initialiser uses it; members are built in declaration order.
    sim::Scheduler clock_;
    sim::OneWireLine line_{clock_};

    void low(Nanos t) {
        clock_.advance_to(t);
        line_.set_master_drive(sim::PinDrive::Low);
    }
    void release(Nanos t) {
        clock_.advance_to(t);
        line_.set_master_drive(sim::PinDrive::Released);
    }
    void sample(Nanos t) {
        clock_.advance_to(t);
        line_.master_sampled();
    }
    /* A reset, then write-0, write-1, write-1, read, and a last write-1. */
    void traffic(Nanos write1_low) {
        low(0);
        release(500 * kUs);
        sample(515 * kUs);
        low(1000 * kUs);  // write-0
        release(1100 * kUs);
        low(1102 * kUs);  // write-1
        // Only this write-1 takes the parameter; the other two stay at 2 us, so a long value shows
        // in max while the count stays 3.
        release(1102 * kUs + write1_low);
        low(1206 * kUs);  // write-1
        release(1208 * kUs);
        low(1310 * kUs);  // read
        release(1312 * kUs);
        sample(1320 * kUs);
        low(1420 * kUs);  // the last slot: nothing follows it
        release(1422 * kUs);
        clock_.advance_to(2000 * kUs);
        line_.recorder().flush();
    }
    // The slot must match exactly, the quantity only by its beginning, and the first hit wins. A
    // missing row throws, which fails the test. The result refers into rows, so the vector must
    // outlive it.
    const TimingRow &row(const std::vector<TimingRow> &rows, const char *slot, const char *quantity) {
        for (const TimingRow &r : rows) {
            if (r.slot == slot && r.quantity.rfind(quantity, 0) == 0) return r;
        }
        throw std::logic_error(std::string("no row ") + slot + " " + quantity);
    }
};

TEST_F(TimingTableTest, FiguresPerKindOfSlot) {
    traffic(2 * kUs);
    const auto rows = timing_table(line_.recorder());
    EXPECT_EQ(row(rows, "reset", "low").min, 500 * kUs);
    EXPECT_EQ(row(rows, "reset", "first sample").min, 15 * kUs);
    EXPECT_EQ(row(rows, "reset", "release to next").min, 500 * kUs);
    const TimingRow &w0 = row(rows, "write-0", "low");
    EXPECT_EQ(w0.count, 1u);
    EXPECT_EQ(w0.min, 100 * kUs);
    EXPECT_DOUBLE_EQ(w0.margin_ns(), 20e3);  // 120 us window end
    EXPECT_EQ(row(rows, "write-0", "slot").min, 102 * kUs);
    EXPECT_EQ(row(rows, "write-0", "recovery").min, 2 * kUs);
    const TimingRow &w1 = row(rows, "write-1", "low");
    EXPECT_EQ(w1.count, 3u);  // the last slot's low counts
    EXPECT_EQ(w1.max, 2 * kUs);
    // Slot lengths only where the next slot follows: 104 and 104, not the last one.
    const TimingRow &w1slot = row(rows, "write-1", "slot");
    EXPECT_EQ(w1slot.count, 2u);
    EXPECT_EQ(w1slot.min, 104 * kUs);
    EXPECT_EQ(w1slot.max, 104 * kUs);
    EXPECT_EQ(row(rows, "read", "sample").min, 10 * kUs);
    EXPECT_EQ(row(rows, "read", "slot").min, 110 * kUs);
    EXPECT_EQ(row(rows, "Wait1us", "one call").count, 0u);  // no delays measured
    // Rows without a measurement pass through here too, so a count of 0 has to be acceptable.
    for (const TimingRow &r : rows) EXPECT_TRUE(r.acceptable()) << r.slot << " " << r.quantity;
    const std::string text = format_timing_table(rows);
    EXPECT_NE(text.find("write-0"), std::string::npos);
    EXPECT_EQ(text.find("OUTSIDE"), std::string::npos) << text;
}

TEST_F(TimingTableTest, ALongWrite1LowIsOutsideItsWindow) {
    traffic(20 * kUs);
    const auto rows = timing_table(line_.recorder());
    const TimingRow &w1 = row(rows, "write-1", "low");
    EXPECT_EQ(w1.max, 20 * kUs);
    // The window ends at 15 us and the longest low is 20 us: 15000 - 20000 = -5000 ns.
    EXPECT_DOUBLE_EQ(w1.margin_ns(), -5e3);
    EXPECT_FALSE(w1.acceptable());
    EXPECT_NE(format_timing_table(rows).find("OUTSIDE THE WINDOW"), std::string::npos);
}

TEST_F(TimingTableTest, JsonLinesCarryEachRowInNanoseconds) {
    traffic(20 * kUs);
    const auto rows = timing_table(line_.recorder());
    const std::string json = timing_table_json(rows);
    EXPECT_EQ(static_cast<std::size_t>(std::count(json.begin(), json.end(), '\n')), rows.size());
    // The whole quantity text is taken from the row, since the lookup names only its beginning.
    EXPECT_NE(json.find("{\"slot\":\"write-1\",\"quantity\":\"" + row(rows, "write-1", "low").quantity +
                        "\",\"nominal_ns\":"),
              std::string::npos)
        << json;
    EXPECT_NE(
        json.find(
            "\"measured_max_ns\":20000,\"window_min_ns\":1000,\"window_max_ns\":15000,\"margin_ns\":-5000,"
            "\"advisory\":false,\"within_window\":false}"),
        std::string::npos)
        << json;
    // Wait1us: unmeasured, so no extremes and no margin.
    EXPECT_NE(json.find("\"count\":0,\"measured_min_ns\":null,\"measured_max_ns\":null,"), std::string::npos);
    // JSON has no literal for infinity, so a row without a margin must not print one.
    EXPECT_EQ(json.find("\"margin_ns\":inf"), std::string::npos);
}

TEST_F(TimingTableTest, DelaysAgainstTwoPercent) {
    traffic(2 * kUs);
    DelayFigures d;
    // 48 cycles at 48 MHz are exactly 1000 ns. The 4900 below take 102,083 ns, 2083 over the
    // nominal 100,000, so the deviation is 0.02083 and just misses the 0.02 limit.
    d.wait1us = CallTiming{0, 48, 1000, 48'000'000};
    d.wait100us = CallTiming{0, 4900, 102'083, 48'000'000};  // +2.08 %
    const auto rows = timing_table(line_.recorder(), d);
    EXPECT_TRUE(row(rows, "Wait1us", "one call").acceptable());
    EXPECT_FALSE(row(rows, "Wait100us", "one call").acceptable());
    EXPECT_NEAR(row(rows, "Wait100us", "one call").deviation(), 0.02083, 1e-5);
}

}  // namespace
}  // namespace kestrel::emu
