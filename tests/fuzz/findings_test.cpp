// A fault the fuzzers found in the firmware, as the test that shows it mended,
// with the fuzzers' bus device on the line (the other findings:
// tests/reliability/findings_test.cpp).
#include <gtest/gtest.h>

#include "board/uart0.h"
#include "fuzz_device.h"
#include "session.h"

namespace kestrel::test {
namespace {

sim::RomCode code(std::uint8_t second) {
    sim::RomCode c{0x28, second, 0, 0, 0, 0, 0, 0};
    c[7] = sim::crc8(c.data(), 7);
    return c;
}

class Findings : public ::testing::TestWithParam<Platform> {};

// Parts A, B and C where B and C take turns from one reset to the next (a bad
// contact on two branches, or a switch between them): each pass follows A to
// another discrepancy and the next turns back, so the search never finds its
// last device. It gives up after its pass limit, and the console goes on.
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

INSTANTIATE_TEST_SUITE_P(Platforms, Findings, ::testing::ValuesIn(available_platforms()),
                         [](const auto &info) { return std::string(to_string(info.param)); });

}  // namespace
}  // namespace kestrel::test
