// UART0 at register level, with the terminal on the other side of PTA1/PTA2.
#include "board/uart0.h"

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "board/mcg.h"
#include "board_fixture.h"
#include "support/test_name.h"

namespace kestrel::sim::testing {
namespace {

constexpr Nanos kBit = 104 * kUs;  // 8 MHz / (13 x 64): exactly 104 us
constexpr Nanos kChar = 10 * kBit;
constexpr Nanos kTermChar = 1041667;  // 10 bits at 9600 bit/s

/* UART0 set up as the console driver does it: OSCERCLK, 9615 bit/s, TE and RE,
 * the pins muxed; the transmitter's preamble already sent. */
class Uart0Test : public BoardTest {
  protected:
    std::vector<UartFrame> tx;
    std::vector<Uart0::RxResult> rx;
    Uart0::Subscription tx_subscription, rx_subscription;
    Uart0 &u = b.uart0();

    void SetUp() override {
        w8(kMcgC2, 0x14);
        w8(kOsc0Cr, 0x80);
        after(Mcg::kOscStartup);
        set32(kScgc5, kGatePortA);
        w32(kPortA + 4, 0x200);
        w32(kPortA + 8, 0x200);
        set32(kSopt2, 0x08000000u);
        set32(kScgc4, kGateUart0);
        w8(kBdh, 0);
        w8(kBdl, 64);
        w8(kUC4, 12);
        w8(kUC2, 0x0C);
        after(kChar);  // preamble
        tx_subscription = u.on_tx_byte([this](const UartFrame &f) { tx.push_back(f); });
        rx_subscription = u.on_rx_byte([this](const Uart0::RxResult &r) { rx.push_back(r); });
        ASSERT_TRUE(b.faults().empty());
    }
    std::uint8_t s1() { return r8(kS1); }
};

TEST_F(Uart0Test, BitRateFromOscerclkSbr64Osr12) {
    EXPECT_EQ(b.uart0_clock_hz(), 8000000u);
    EXPECT_NEAR(u.bit_rate(), 9615.38, 0.005);
    EXPECT_EQ(u.oversampling_ratio(), 13u);
}

TEST_F(Uart0Test, ByteLeavesTenBitTimesAfterTheWrite) {
    EXPECT_EQ(s1(), kTdre | kTc);
    const Nanos t0 = b.now();
    w8(kD, 'K');
    EXPECT_EQ(s1(), kTdre);  // straight into the shift register: TDRE back, TC not
    b.advance_to(t0 + kChar - 1);
    EXPECT_TRUE(tx.empty());
    EXPECT_EQ(s1() & kTc, 0);
    b.advance_to(t0 + kChar);
    ASSERT_EQ(tx.size(), 1u);
    EXPECT_EQ(tx[0].data, 'K');
    EXPECT_EQ(tx[0].start, t0);
    EXPECT_EQ(tx[0].end, t0 + kChar);
    EXPECT_EQ(s1(), kTdre | kTc);
    EXPECT_EQ(u.counters().bytes_sent, 1u);
}

TEST_F(Uart0Test, BackToBackBytesAndOverwriteOfTheWaitingOne) {
    const Nanos t0 = b.now();
    w8(kD, 'a');
    w8(kD, 'b');
    EXPECT_EQ(s1(), 0);  // buffer full, shifter busy
    w8(kD, 'c');         // TDRE was 0: replaces 'b'
    EXPECT_EQ(u.counters().tx_overwrites, 1u);
    b.advance_to(t0 + kChar);
    EXPECT_EQ(s1(), kTdre);  // 'c' moved into the shifter
    w8(kD, 'd');
    b.advance_to(t0 + 3 * kChar);
    ASSERT_EQ(tx.size(), 3u);
    EXPECT_EQ(std::string({char(tx[0].data), char(tx[1].data), char(tx[2].data)}), "acd");
    EXPECT_EQ(tx[1].start, tx[0].end);  // no idle time between them
    EXPECT_EQ(tx[2].start, tx[1].end);
    EXPECT_EQ(tx[2].end, t0 + 3 * kChar);
    EXPECT_EQ(s1(), kTdre | kTc);
}

TEST_F(Uart0Test, TwoStopBitsMakeElevenBitFrames) {
    w8(kBdh, 0x20);
    const Nanos t0 = b.now();
    w8(kD, 0x00);
    b.advance_to(t0 + 11 * kBit);
    ASSERT_EQ(tx.size(), 1u);
    EXPECT_EQ(tx[0].end, t0 + 11 * kBit);
    EXPECT_EQ(tx[0].stop_bits, 2u);
}

TEST_F(Uart0Test, ReceivedByteSetsRdrfAndReadingDClearsIt) {
    const Nanos t0 = b.now();
    u.feed('x');
    b.advance_to(t0 + kTermChar - 1);
    EXPECT_EQ(s1() & kRdrf, 0);
    b.advance_to(t0 + kTermChar);
    EXPECT_EQ(s1() & (kRdrf | kFe | kOr), kRdrf);
    EXPECT_EQ(r8(kD), 'x');
    EXPECT_EQ(s1() & kRdrf, 0);
    EXPECT_EQ(u.counters().bytes_received, 1u);
    // One idle character later the line counts as idle; IDLE clears by writing 1.
    EXPECT_EQ(s1() & kIdle, 0);
    after(kChar);
    EXPECT_EQ(s1() & kIdle, kIdle);
    w8(kS1, kIdle);
    EXPECT_EQ(s1() & kIdle, 0);
}

TEST_F(Uart0Test, BytesFedTogetherArriveBackToBack) {
    const Nanos t0 = b.now();
    u.feed("12");
    EXPECT_EQ(u.rx_pending(), 2u);
    EXPECT_EQ(u.rx_idle_at(), t0 + 2 * kTermChar);
    b.advance_to(t0 + kTermChar);
    EXPECT_EQ(r8(kD), '1');
    b.advance_to(t0 + 2 * kTermChar);
    EXPECT_EQ(r8(kD), '2');
    ASSERT_EQ(rx.size(), 2u);
    EXPECT_EQ(rx[1].frame.start, rx[0].frame.end);
    EXPECT_EQ(u.rx_pending(), 0u);
}

TEST_F(Uart0Test, SecondByteWhileRdrfIsSetOverrunsAndIsLost) {
    u.feed("ab");
    after(2 * kTermChar);
    EXPECT_EQ(s1() & (kRdrf | kOr), kRdrf | kOr);
    ASSERT_EQ(rx.size(), 2u);
    EXPECT_EQ(rx[1].outcome, Uart0::RxOutcome::Overrun);
    EXPECT_EQ(u.counters().overruns, 1u);
    w8(kS1, 0);  // writing 0 clears nothing
    EXPECT_EQ(s1() & kOr, kOr);
    w8(kS1, kRdrf);  // RDRF is not write-1-to-clear
    EXPECT_EQ(s1() & (kRdrf | kOr), kRdrf | kOr);
    EXPECT_EQ(r8(kD), 'a');  // the first byte stays, 'b' is gone
    EXPECT_EQ(s1() & (kRdrf | kOr), kOr);
    w8(kS1, s1() | kOr);  // the driver's read-modify-write
    EXPECT_EQ(s1() & kOr, 0);
}

TEST_F(Uart0Test, NothingIsStoredWhileOrIsSet) {
    u.feed("ab");
    after(2 * kTermChar);
    r8(kD);  // RDRF 0, OR still 1
    u.feed('c');
    after(kTermChar);
    EXPECT_EQ(s1() & (kRdrf | kOr), kOr);
    EXPECT_EQ(u.counters().overruns, 2u);
    w8(kS1, kOr);
    u.feed('d');
    after(kTermChar);
    EXPECT_EQ(s1() & (kRdrf | kOr), kRdrf);
    EXPECT_EQ(r8(kD), 'd');
}

TEST_F(Uart0Test, ReceiverOffMissesBytes) {
    w8(kUC2, 0x08);  // TE only
    u.feed('q');
    after(kTermChar);
    EXPECT_EQ(s1() & kRdrf, 0);
    EXPECT_EQ(u.counters().rx_missed, 1u);
    // Switching RE off in the middle of a frame loses that frame too.
    w8(kUC2, 0x0C);
    u.feed('r');
    after(kTermChar / 2);
    w8(kUC2, 0x08);
    w8(kUC2, 0x0C);
    after(kTermChar);
    EXPECT_EQ(s1() & kRdrf, 0);
    EXPECT_EQ(u.counters().rx_missed, 2u);
}

TEST_F(Uart0Test, TransmitterOffDropsWrites) {
    w8(kUC2, 0x04);  // RE only
    w8(kD, 'z');
    EXPECT_EQ(s1() & (kTdre | kTc), kTdre | kTc);
    after(3 * kChar);
    EXPECT_TRUE(tx.empty());
    EXPECT_EQ(u.counters().tx_dropped, 1u);
}

TEST_F(Uart0Test, BytesInFlightFinishWhenTeIsCleared) {
    w8(kD, '1');
    w8(kD, '2');
    w8(kUC2, 0x04);
    after(2 * kChar);
    ASSERT_EQ(tx.size(), 2u);
    EXPECT_EQ(tx[1].data, '2');
}

TEST_F(Uart0Test, SettingTeSendsAnIdlePreambleFirst) {
    w8(kUC2, 0x04);
    w8(kUC2, 0x0C);
    EXPECT_EQ(s1() & (kTdre | kTc), kTdre);  // the shifter holds the preamble
    const Nanos t0 = b.now();
    w8(kD, 'p');
    after(2 * kChar);
    ASSERT_EQ(tx.size(), 1u);
    EXPECT_EQ(tx[0].start, t0 + kChar);
}

TEST_F(Uart0Test, TxPinNotMuxedKeepsTheByteInside) {
    w32(kPortA + 8, 0x100);  // PTA2 as GPIO
    w8(kD, 'm');
    EXPECT_EQ(s1() & kTc, 0);
    after(kChar);
    EXPECT_EQ(s1() & kTc, kTc);  // the transmitter did its job
    EXPECT_TRUE(tx.empty());     // but nothing reached the terminal
    EXPECT_EQ(u.counters().tx_unrouted, 1u);
    EXPECT_EQ(u.counters().bytes_sent, 0u);
}

TEST_F(Uart0Test, RxPinNotMuxedReceivesNothing) {
    w32(kPortA + 4, 0);
    u.feed('n');
    after(kTermChar);
    EXPECT_EQ(s1() & kRdrf, 0);
    EXPECT_EQ(u.counters().rx_missed, 1u);
}

TEST_F(Uart0Test, WithoutAUart0ClockTheTransmitterWaitsForOne) {
    w32(kSopt2, 0);
    EXPECT_EQ(u.bit_rate(), 0.0);
    w8(kD, 'w');
    after(10 * kChar);
    EXPECT_TRUE(tx.empty());
    EXPECT_EQ(s1() & (kTdre | kTc), 0);  // still in the data buffer
    const Nanos t0 = b.now();
    w32(kSopt2, 0x08000000u);
    EXPECT_EQ(s1() & kTdre, kTdre);
    after(kChar);
    ASSERT_EQ(tx.size(), 1u);
    EXPECT_EQ(tx[0].data, 'w');
    EXPECT_EQ(tx[0].start, t0);
}

TEST_F(Uart0Test, SbrHighBitsTakeEffectWithTheBdlWrite) {
    w8(kBdh, 0x01);
    EXPECT_EQ(u.sbr(), 64u);
    w8(kBdl, 0x00);
    EXPECT_EQ(u.sbr(), 256u);
    EXPECT_NEAR(u.bit_rate(), 8e6 / (13.0 * 256), 1e-6);
}

TEST_F(Uart0Test, InvalidOversamplingRatioCountsAsSixteen) {
    w8(kUC4, 0x02);
    EXPECT_EQ(r8(kUC4), 0x02);
    EXPECT_EQ(u.oversampling_ratio(), 16u);
}

struct RateCase {
    double terminal_rate;
    bool framing_error;
};
void PrintTo(const RateCase &c, std::ostream *os) {
    *os << c.terminal_rate << " bit/s" << (c.framing_error ? ", framing error" : "");
}

class Uart0Rate : public Uart0Test, public ::testing::WithParamInterface<RateCase> {};

TEST_P(Uart0Rate, SenderFarOffTheReceiverRateGivesFramingErrors) {
    const auto &c = GetParam();
    u.set_terminal_rate(c.terminal_rate);
    u.feed(0xA5);
    after(2 * kTermChar);
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(s1() & (kRdrf | kFe), kRdrf | (c.framing_error ? kFe : 0));
    EXPECT_EQ(u.counters().framing_errors, c.framing_error ? 1u : 0u);
    if (!c.framing_error) {
        EXPECT_EQ(r8(kD), 0xA5);
    }
    if (c.framing_error) {
        EXPECT_EQ(rx[0].outcome, Uart0::RxOutcome::FramingError);
        w8(kS1, kFe);
        EXPECT_EQ(s1() & kFe, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, Uart0Rate,
                         ::testing::Values(RateCase{9600.0, false}, RateCase{9615.38 * 1.035, false},
                                           RateCase{9615.38 * 0.965, false}, RateCase{9615.38 * 1.05, true},
                                           RateCase{9615.38 * 0.95, true}, RateCase{4800.0, true},
                                           RateCase{19200.0, true}),
                         ::kestrel::test::PrintedName());

TEST_F(Uart0Test, SlowSenderArrivesAsGarbage) {
    u.set_terminal_rate(4800.0);
    u.feed(0x0F);
    after(3 * kTermChar);
    EXPECT_NE(r8(kD), 0x0F);
}

TEST_F(Uart0Test, TerminalRateMustBeFromOneBitPerSecondToTenMegabit) {
    // 1e-300 bit/s would make a frame longer than any time the clock can hold.
    for (double bad : {0.0, -9600.0, 0.5, 1e-300, 10.5e6, std::nan("")})
        EXPECT_THROW(u.set_terminal_rate(bad), std::invalid_argument) << bad;
    EXPECT_DOUBLE_EQ(u.terminal_rate(), 9600.0);
    u.set_terminal_rate(1.0);
    EXPECT_DOUBLE_EQ(u.terminal_rate(), 1.0);
}

TEST_F(Uart0Test, TerminalQueueIsBoundedAndRefusesTheRest) {
    const std::string flood(Uart0::kRxQueueLimit + 100, '4');
    EXPECT_EQ(u.rx_room(), Uart0::kRxQueueLimit);
    EXPECT_EQ(u.feed(flood), Uart0::kRxQueueLimit);
    EXPECT_EQ(u.rx_pending(), Uart0::kRxQueueLimit);
    EXPECT_EQ(u.rx_room(), 0u);
    EXPECT_EQ(u.feed('x'), 0u);
    EXPECT_EQ(u.counters().rx_refused, 101u);
    // The wire takes one frame off the queue: one byte fits again.
    after(kTermChar);
    EXPECT_EQ(u.rx_room(), 1u);
    EXPECT_EQ(u.feed('y'), 1u);
}

TEST_F(Uart0Test, QuietPollsCountWhileThereIsNothingToDo) {
    for (int i = 0; i < 5; i++) s1();
    EXPECT_EQ(u.quiet_polls(), 5u);
    w8(kD, 'K');  // a byte handed over, and polls while it is sent, are not quiet
    EXPECT_EQ(u.quiet_polls(), 0u);
    s1();
    EXPECT_EQ(u.quiet_polls(), 0u);
    after(kChar);
    s1();
    s1();
    EXPECT_EQ(u.quiet_polls(), 2u);
    u.feed('k');  // a key on its way in
    EXPECT_EQ(u.quiet_polls(), 0u);
    s1();
    EXPECT_EQ(u.quiet_polls(), 0u);
    after(kTermChar);
    s1();  // RDRF set: a key to read
    EXPECT_EQ(u.quiet_polls(), 0u);
    r8(kD);
    s1();
    EXPECT_EQ(u.quiet_polls(), 1u);
}

// Each subscriber hears the UART for as long as its handle holds it: a handle
// that goes, is reset or is overwritten ends its calls; one moved on keeps them.
TEST_F(Uart0Test, SubscribersHearUntilTheirHandleLetsGo) {
    struct Heard {
        const char *what;
        std::string bytes;
        Uart0::Subscription hold;
    };
    Heard heard[] = {
        {"kept", {}, {}}, {"reset", {}, {}}, {"overwritten", {}, {}}, {"moved on", {}, {}}, {"gone", {}, {}}};
    for (Heard &h : heard) h.hold = u.on_tx_byte([&h](const UartFrame &f) { h.bytes += char(f.data); });
    std::string keys;
    auto keys_hold = u.on_rx_start([&keys](const UartFrame &f) { keys += char(f.data); });
    Uart0::Subscription moved_to;
    auto send = [&](char c) {
        w8(kD, static_cast<std::uint8_t>(c));
        u.feed(static_cast<std::uint8_t>(c));
        after(2 * kTermChar);
    };

    send('x');
    heard[1].hold.reset();
    heard[2].hold = Uart0::Subscription();
    moved_to = std::move(heard[3].hold);
    { Uart0::Subscription gone = std::move(heard[4].hold); }
    send('y');
    keys_hold.reset();
    send('z');

    const char *expected[] = {"xyz", "x", "x", "xyz", "x"};
    for (std::size_t i = 0; i < std::size(heard); ++i)
        EXPECT_EQ(heard[i].bytes, expected[i]) << heard[i].what;
    EXPECT_EQ(keys, "xy");
    EXPECT_TRUE(moved_to.active());
    EXPECT_FALSE(heard[3].hold.active());
    EXPECT_FALSE(heard[1].hold.active());
}

// A handle may outlive its board: it goes inert and letting go of it touches nothing.
TEST(Uart0Subscription, OutlivesItsBoard) {
    Uart0::Subscription hold;
    {
        Board board;
        hold = board.uart0().on_rx_byte([](const Uart0::RxResult &) {});
        EXPECT_TRUE(hold.active());
    }
    EXPECT_FALSE(hold.active());
    hold.reset();
}

TEST(UartFrame, EdgesDrawTheLine) {
    UartFrame f;
    f.data = 0x35;  // 1010 1100 on the wire, LSB first
    f.start = 1000;
    f.bit_rate = 1e6;  // 1 us per bit
    f.end = f.start + 10 * kUs;
    const std::vector<std::pair<Nanos, bool>> want = {
        {1000, false},         // start bit
        {1000 + 1000, true},   // d0 = 1
        {1000 + 2000, false},  // d1 = 0
        {1000 + 3000, true},   // d2 = 1
        {1000 + 4000, false},  // d3 = 0
        {1000 + 5000, true},   // d4, d5 = 1
        {1000 + 7000, false},  // d6, d7 = 0
        {1000 + 9000, true},   // stop bit
    };
    EXPECT_EQ(f.edges(), want);
    f.idle = true;
    EXPECT_TRUE(f.edges().empty());
}

}  // namespace
}  // namespace kestrel::sim::testing
