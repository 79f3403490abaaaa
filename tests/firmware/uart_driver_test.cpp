// The UART0 driver against the board model: register outcome of the set-up,
// the packed baud values, line-feed expansion, overrun handling and char sign.
#include <gtest/gtest.h>

#include "board/board.h"
#include "board/uart0.h"
#include "drv_uart.h"
#include "host/host_regs.h"
#include "host/host_target.h"
#include "support/session.h"
#include "system_MKL25Z4.h"

namespace kestrel::test {
namespace {

// Runs the real driver functions on a simulated board and checks the registers, the bytes on the
// line and the virtual time they take. The fixture attaches the board and runs SystemInit, but
// leaves UART0_Initialize to each test, because one of them needs the UART still unclocked.
// Received bytes are fed to the model and need idle time to arrive before the driver can see them.
constexpr uint32_t kUart0 = 0x4006A000u;
constexpr uint32_t kSopt2 = 0x40048004u, kPortaPcr1 = 0x40049004u, kPortaPcr2 = 0x40049008u;
// The implicit values are the byte offsets from kUart0, so the order is the register map: S1 is 4,
// D is 7, C5 is 11.
enum : uint32_t { BDH = 0, BDL, C1, C2, S1, S2, C3, D, MA1, MA2, C4, C5 };

class UartDriverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The board must be attached first, since SystemInit already writes to registers.
        host::attach(board);
        SystemInit();
    }
    void TearDown() override { host::detach(); }
    // Checks look through peek; where the access itself must take effect, as in taking a byte from
    // D, the tests use board.read.
    uint8_t reg(uint32_t r) { return uint8_t(board.peek(kUart0 + r, 1)); }
    void idle(sim::Nanos dt) {
        // Pending delay loops are charged to the clock first, so that dt counts from the time the
        // driver has really reached.
        host::flush_nops();
        board.advance_to(board.now() + dt);
    }
    sim::Board board;
};

TEST_F(UartDriverTest, InitializeAt9600) {
    UART0_Initialize(BD9600);
    EXPECT_EQ(board.peek(kPortaPcr1, 4), 0x200u);
    EXPECT_EQ(board.peek(kPortaPcr2, 4), 0x200u);
    EXPECT_EQ((board.peek(kSopt2, 4) >> 26) & 3u, 2u) << "UART0 clocked from OSCERCLK";
    EXPECT_EQ(reg(C1), 0);
    EXPECT_EQ(reg(C3), 0);
    EXPECT_EQ(reg(BDH), 0);
    EXPECT_EQ(reg(BDL), 64);
    // The field holds the oversampling ratio less one, so 12 means 13. With the divisor 64 an 8
    // MHz clock gives 8000000 / (13 * 64) = 9615.38 bit/s.
    EXPECT_EQ(reg(C4) & 0x1F, 12);
    EXPECT_EQ(reg(C5) & 0x02, 0);
    EXPECT_EQ(reg(S1) & 0x08, 0);
    // Transmitter and receiver enabled, with no interrupt enables set.
    EXPECT_EQ(reg(C2), 0x0C);
    EXPECT_NEAR(board.uart0().bit_rate(), 9615.38, 0.01);
    EXPECT_TRUE(board.faults().empty());
}

TEST_F(UartDriverTest, InvalidValueIsAcceptedWithoutCheck) {
    UART0_Initialize(BD_INVALID);
    EXPECT_EQ(reg(BDH), 0);
    EXPECT_EQ(reg(BDL), 0);
    EXPECT_EQ(reg(C4) & 0x1F, 31);
    EXPECT_EQ(reg(C5) & 0x02, 0);
    EXPECT_EQ(board.uart0().bit_rate(), 0.0) << "SBR 0: no bit clock";
}

TEST_F(UartDriverTest, PackedValuesProgramOversamplingAndDivisor) {
    // Ratios 3 and 4, then 8 and 9, sit on either side of the limits for both-edge sampling. The
    // divisor is split over two registers: 0x123 leaves 1 in BDH and 0x23 in BDL.
    struct Case {
        uint32_t osr, br;
        uint8_t c4_osr, bothedge, bdh_sbr, bdl;
    } cases[] = {
        {3, 100, 2, 0, 0, 100},          {4, 100, 3, 1, 0, 100},      {8, 100, 7, 1, 0, 100},
        {9, 100, 8, 0, 0, 100},          {16, 52, 15, 0, 0, 52},      {13, 256, 12, 0, 1, 0},
        {13, 0x1FFF, 12, 0, 0x1F, 0xFF}, {14, 0x123, 13, 0, 1, 0x23},
    };
    for (const auto &c : cases) {
        board.write(kUart0 + BDH, 1, 0xE0);  // upper three bits must survive the divisor write
        UART0_Initialize(static_cast<UART0_baudrate>(UART_MAKE_BDVAL(c.osr, c.br, 0)));
        EXPECT_EQ(reg(C4) & 0x1F, c.c4_osr) << "osr " << c.osr;
        EXPECT_EQ((reg(C5) >> 1) & 1, c.bothedge) << "osr " << c.osr;
        EXPECT_EQ(reg(BDH) & 0x1F, c.bdh_sbr) << "br " << c.br;
        EXPECT_EQ(reg(BDL), c.bdl) << "br " << c.br;
    }
    // Step 9 of the set-up clears BDH before the divisor's high bits go in.
    EXPECT_EQ(reg(BDH) & 0xE0, 0);
}

TEST_F(UartDriverTest, EveryListedRateGivesItsBitRate) {
    // Within the 2 % a receiver takes on top of its own error.
    const std::pair<UART0_baudrate, double> rates[] = {{BD2400, 2400},    {BD4800, 4800},   {BD9600, 9600},
                                                       {BD19200, 19200},  {BD38400, 38400}, {BD57600, 57600},
                                                       {BD115200, 115200}};
    for (const auto &[value, bps] : rates) {
        UART0_Initialize(value);
        // The ratio lets one tolerance serve every rate; 9615.38 against 9600 gives 1.0016.
        EXPECT_NEAR(board.uart0().bit_rate() / bps, 1.0, 0.02)
            << bps << " bit/s: " << board.uart0().bit_rate();
    }
}

TEST_F(UartDriverTest, PutsExpandsOnlyLineFeeds) {
    UART0_Initialize(BD9600);
    Console console(board);
    idle(2 * sim::kMs);  // the idle preamble after TE
    // A carriage return already in the text does not suppress the added one, so "\r\n" goes out as
    // "\r\r\n". 0x8A is a line feed with the top bit set and must pass unchanged.
    struct Case {
        const char *text;
        std::string sent;
    } cases[] = {
        {"\n", "\r\n"}, {"a\nb", "a\r\nb"}, {"\r\n", "\r\r\n"},
        {"", ""},       {"\x8A", "\x8A"},   {"x\n\ny", "x\r\n\r\ny"},
    };
    for (const auto &c : cases) {
        UART0_puts(c.text);
        // A character of ten bits takes about 1.04 ms, so this lets the last ones leave the
        // transmitter before the console is read.
        idle(5 * sim::kMs);
        EXPECT_EQ(console.take(), c.sent) << "text of " << std::string(c.text).size() << " bytes";
    }
}

TEST_F(UartDriverTest, OverrunIsClearedNotReported) {
    UART0_Initialize(BD9600);
    board.uart0().feed("AB");  // B completes while A waits: overrun, B lost
    idle(5 * sim::kMs);
    // 0x20 is RDRF and 0x08 is OR; the same mask tells the three situations of this test apart.
    ASSERT_EQ(reg(S1) & 0x28, 0x28) << "RDRF and OR";
    EXPECT_EQ(UART0_Data_Available(), 1);
    EXPECT_EQ(reg(S1) & 0x08, 0) << "OR cleared";
    EXPECT_EQ(UART0_Data_Available(), 1) << "the byte is not consumed";
    EXPECT_EQ(UART0_getch(), 'A');
    EXPECT_EQ(UART0_Data_Available(), 0);
    EXPECT_EQ(board.uart0().counters().overruns, 1u);

    // OR set with RDRF clear: Data_Available clears it and reports nothing.
    board.uart0().feed("CD");
    idle(5 * sim::kMs);
    (void)board.read(kUart0 + S1, 1);
    (void)board.read(kUart0 + D, 1);  // takes C, leaves OR
    ASSERT_EQ(reg(S1) & 0x28, 0x08);
    EXPECT_EQ(UART0_Data_Available(), 0);
    EXPECT_EQ(reg(S1) & 0x08, 0);

    // Read with RDRF clear and OR set returns the data register's content at once.
    board.uart0().feed("EF");
    idle(5 * sim::kMs);
    (void)board.read(kUart0 + S1, 1);
    (void)board.read(kUart0 + D, 1);  // takes E
    ASSERT_EQ(reg(S1) & 0x28, 0x08);
    const sim::Nanos before = board.now();
    EXPECT_EQ(UART0_Read(), 'E') << "what D holds: the byte already taken";
    // Without this, a wait still pending in the delay count would be missed by the time check
    // below.
    host::flush_nops();
    // A new character would need about a millisecond, so 10 us rules out any wait for one.
    EXPECT_LT(board.now() - before, 10 * sim::kUs) << "no wait for a new byte";
    EXPECT_EQ(reg(S1) & 0x08, 0);
}

TEST_F(UartDriverTest, HighBytesComeBackAsNegativeChars) {
    UART0_Initialize(BD9600);
    board.uart0().feed(std::string("\xE9\x41\x80", 3));
    // The bytes are sign-extended: 0xE9 is 233 - 256 = -23 and 0x80 is -128, while 0x41 stays
    // positive.
    const int expect[] = {-23, 0x41, -128};
    for (int e : expect) {
        // The loop body is empty, so the polling itself moves the virtual time on until the next
        // byte is in.
        while (UART0_Data_Available() == 0) {
        }
        EXPECT_EQ(int(UART0_getch()), e);
    }
}

TEST_F(UartDriverTest, RegisterAccessBeforeTheClockGateIsAFault) {
    // UART0_Initialize has not run, so the write hits a gated peripheral; the guard returns false
    // instead of letting the fault end the test program.
    EXPECT_FALSE(host::call_guarded([] { UART0_Write('x'); })) << "UART0 is not clocked yet";
    ASSERT_FALSE(board.faults().empty());
    EXPECT_EQ(board.faults().front().kind, sim::BoardFault::Kind::ClockGateOff);
    EXPECT_NE(board.faults().front().message.find("UART0"), std::string::npos)
        << board.faults().front().message;
}

}  // namespace
}  // namespace kestrel::test
