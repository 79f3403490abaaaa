// Keys typed while a measurement holds the loop: UART0 keeps one received byte,
// so the first key waits and is answered once the loop looks again; every
// later one overruns the receiver and is lost without a word.
#include <gtest/gtest.h>

#include "board/uart0.h"
#include "support/session.h"

namespace kestrel::test {
namespace {

constexpr sim::Nanos kMeasure = 1500 * sim::kMs;

class Overrun : public ::testing::TestWithParam<Platform> {
  protected:
    void SetUp() override {
        s = std::make_unique<Session>(
            GetParam(), std::vector<sim::Ds18b20Config>{sensor_config(31, 21.5), sensor_config(32, -3.25),
                                                        sensor_config(33, 30.0625)});
        ASSERT_EQ(s->boot(), menu_text());
        const std::string found = s->key("4", kMeasure);
        ASSERT_NE(found.find("Hotovo"), std::string::npos) << found;
        for (std::size_t i = 0; i < 3; i++) {
            if (found.find("1 : " + console_hex(s->sensor(i).rom())) != std::string::npos) first = i;
        }
    }
    std::string reading_of_row1() const {
        const double t[] = {21.5, -3.25, 30.0625};
        char line[40];
        std::snprintf(line, sizeof line, "1.snimac: %.2f C\n", int(t[first] * 100) / 100.0);
        return line;
    }
    sim::Uart0 &uart() { return s->board().uart0(); }
    std::unique_ptr<Session> s;
    std::size_t first = 0;
};

TEST_P(Overrun, FirstKeyWaitsLaterOnesAreLost) {
    const auto overruns = uart().counters().overruns;
    s->console().type("1");
    s->run_for(100 * sim::kMs);  // the conversion takes up to 750 ms: the loop is blocked
    s->console().type("3");      // waits in the receiver
    s->run_for(50 * sim::kMs);
    s->console().type("5");  // overrun: lost
    s->run_for(50 * sim::kMs);
    s->console().type("m");  // lost as well, while the overrun flag is up
    const std::string out = s->settle(kMeasure);
    EXPECT_EQ(out, crlf(reading_of_row1() + "Vybran snimac: 2\n")) << "no listing, no menu";
    EXPECT_EQ(uart().counters().overruns - overruns, 2u);
    EXPECT_EQ(s->run_for(2 * sim::kSec), "") << "the lost keys leave no trace";
    const std::string list = s->key("5");
    EXPECT_EQ(list.rfind(crlf("\nVypis ROM adres v 0x\n1 : "), 0), 0u)
        << "the console answers again: " << list;
}

TEST_P(Overrun, KeysDuringTheRepeatedModeOfAllSensors) {
    ASSERT_EQ(s->key("6"), crlf("Mod - vsechny snimac\n"));
    ASSERT_EQ(s->key("2", 50 * sim::kMs, 100 * sim::kMs), crlf("Opakovany vypis - ON\n"));
    s->run_for(300 * sim::kMs);
    const auto overruns = uart().counters().overruns;
    s->console().type("2");  // off: waits until the pass of three measurements is over
    s->run_for(30 * sim::kMs);
    s->console().type("m");  // lost
    const std::string out = s->run_for(4 * sim::kSec);
    const std::string off = crlf("Opakovany vypis - OFF\n");
    ASSERT_NE(out.find(off), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - off.size()), off) << "nothing after the mode went off: " << out;
    EXPECT_EQ(out.find("MENU"), std::string::npos) << out;
    EXPECT_EQ(uart().counters().overruns - overruns, 1u);
    // The key was answered only at the end of the pass: after the last row's line.
    EXPECT_NE(out.find(crlf("3.snimac: ")), std::string::npos) << out;
    EXPECT_LT(out.find(crlf("3.snimac: ")), out.find(off)) << out;
}

INSTANTIATE_TEST_SUITE_P(Platforms, Overrun, ::testing::ValuesIn(available_platforms()),
                         [](const auto &info) { return std::string(to_string(info.param)); });

}  // namespace
}  // namespace kestrel::test
