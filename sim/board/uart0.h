/*
 * UART0 of the simulated MKL25Z4 and the serial terminal at the far end of its
 * pins (PTA2 = TX towards the terminal, PTA1 = RX from it).
 *
 * Register side: the eight-bit registers BDH..C5 with the chip's side effects.
 * The transmitter has one data buffer and a shift register; the receiver one
 * data register. Frames are 1 start bit, 8 data bits and 1 stop bit (2 with
 * BDH.SBNS). Nothing runs per bit: each frame is one scheduled event at its end,
 * and the status flags are worked out from that state when S1 is read.
 *
 * Terminal side: bytes fed in go onto the RX wire back to back at the terminal's
 * own bit rate (9600 bit/s unless set otherwise); every frame that the
 * transmitter puts on the TX pin is reported with its timing, which is enough
 * to draw both lines (UartFrame::edges()).
 *
 * Behaviour of the chip that the model keeps:
 * - writing D hands the byte to the data buffer; it moves to the shift register
 *   as soon as that is free, so TDRE is 1 again at once while the transmitter is
 *   idle, and TC is 1 only with both empty. A write while TDRE is 0 replaces the
 *   waiting byte (counted as an overwrite); a write while TE is 0 is dropped.
 * - setting TE (0 to 1) queues an idle character (preamble) before any data;
 *   clearing TE lets the data already handed over go out.
 * - BDH's SBR bits take effect when BDL is written.
 * - a frame that completes while RDRF or OR is 1 sets OR and is lost: while OR
 *   is set nothing is stored, even with D empty.
 * - IDLE rises one character time (at the receiver's rate) after the stop bit
 *   of a received frame when no new frame has started; write 1 to clear.
 * - without a UART0 clock (UART0SRC 0, or the selected clock off) or with SBR 0
 *   there is no bit clock: the transmitter holds its bytes until there is one,
 *   and the receiver takes nothing.
 *
 * Simplifications, all invisible to a polled 8N1 driver:
 * - a byte written to an idle transmitter starts at once (the real one waits for
 *   the next bit-clock edge, at most one bit time);
 * - C1 (M, PE, ...), C3, S2's MSBF/RXINV and C3.TXINV are stored but framing is
 *   always 8N1 (or 8N2 on the transmit side); NF and PF never set;
 * - PTA1/PTA2 routing is looked at when a frame starts and when it ends.
 * - Receive errors: a frame whose sender's bit rate is off the receiver's by more
 *   than 4 % is sampled at the receiver's bit centres (so its data is garbage,
 *   as on the chip) and is flagged FE. Within 4 % the data is exact, as the
 *   accumulated drift stays under 0.4 bit at the stop bit. RDRF rises at the end
 *   of the sender's stop bit.
 */
#ifndef KESTREL_SIM_UART0_H
#define KESTREL_SIM_UART0_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "../time/scheduler.h"
#include "../time/watchers.h"

namespace kestrel::sim {

/* One character on a serial line. */
struct UartFrame {
    std::uint8_t data = 0;
    Nanos start = 0;  // falling edge of the start bit
    Nanos end = 0;    // end of the last stop bit
    double bit_rate = 0.0;
    unsigned stop_bits = 1;
    bool idle = false;  // an idle character (preamble): the line stays high throughout

    /* Start of bit i: 0 = start bit, 1..8 = data bits LSB first, 9.. = stop bits. */
    Nanos bit_start(unsigned i) const;
    /* Level changes of the line from start to end: (time, level), idle = high. The
     * first entry is the start bit's falling edge, the last the rise into the
     * stop bit (if the last data bit was 0). An idle frame has none. */
    std::vector<std::pair<Nanos, bool>> edges() const;
};

class Uart0 {
  public:
    /* What UART0 needs from the rest of the chip. */
    class Wiring {
      public:
        virtual ~Wiring() = default;
        virtual std::uint32_t uart0_clock_hz() const = 0;
        virtual bool tx_routed() const = 0;  // PTA2 muxed to UART0_TX
        virtual bool rx_routed() const = 0;  // PTA1 muxed to UART0_RX
    };

    enum class RxOutcome {
        Received,      // into D, RDRF set
        FramingError,  // into D with FE set (garbage data)
        Overrun,       // lost: RDRF or OR was set
        Missed,        // the receiver did not take it: RE off, PTA1 not routed, or no clock
    };
    struct RxResult {
        UartFrame frame;  // as the terminal sent it
        RxOutcome outcome;
        std::uint8_t value;  // what went into D (Received / FramingError)
    };

    struct Counters {
        std::uint64_t bytes_sent = 0;      // frames that left on the TX pin
        std::uint64_t bytes_received = 0;  // bytes that reached D (framing errors included)
        std::uint64_t overruns = 0;        // bytes lost to a full receiver (OR)
        std::uint64_t framing_errors = 0;
        std::uint64_t tx_overwrites = 0;  // D written while TDRE was 0: the waiting byte replaced
        std::uint64_t tx_dropped = 0;     // D written while TE was 0
        std::uint64_t tx_unrouted = 0;    // frames shifted out while PTA2 was not UART0_TX
        std::uint64_t rx_missed = 0;      // frames on the RX wire that the receiver did not take
        std::uint64_t rx_refused = 0;     // bytes fed while the terminal's queue was full: never sent
    };

    using FrameFn = std::function<void(const UartFrame &)>;
    using RxFn = std::function<void(const RxResult &)>;

    static constexpr double kDefaultTerminalRate = 9600.0;
    /* Beyond this relative bit-rate difference a received frame has a framing error. */
    static constexpr double kRateTolerance = 0.04;
    /* Bytes the terminal side holds for the RX wire, the one in flight included:
     * about what a USB serial adapter buffers. A caller that feeds faster than
     * the wire sends is told so by rx_room() and loses what does not fit. */
    static constexpr std::size_t kRxQueueLimit = 4096;
    /* Slowest terminal bit rate: a frame of 10 bits then lasts 10 s. */
    static constexpr double kMinTerminalRate = 1.0;

    /* Register offsets. */
    enum : unsigned { BDH = 0, BDL, C1, C2, S1, S2, C3, D, MA1, MA2, C4, C5, kRegisterCount };

    Uart0(Scheduler &clock, const Wiring &wiring);
    Uart0(const Uart0 &) = delete;
    Uart0 &operator=(const Uart0 &) = delete;

    /* ---- register side (offset 0..11) ---- */
    std::uint8_t read(unsigned offset);
    void write(unsigned offset, std::uint8_t value);
    std::uint8_t peek(unsigned offset) const;
    /* See Board::steady_until: D's read clears RDRF; S1's IDLE rises by itself. */
    Nanos steady_until(unsigned offset) const;
    /* The UART0 clock may have changed: a transmitter stalled for want of a bit
     * clock starts. */
    void clock_changed();

    /* Bit rate as the registers and the UART0 clock give it now; 0 when there is
     * no clock or SBR is 0. An OSR field below 3 (ratio under 4) counts as ratio 16. */
    double bit_rate() const;
    unsigned oversampling_ratio() const;
    unsigned sbr() const { return sbr_; }

    /* ---- terminal side ---- */
    /* Throws std::invalid_argument unless 1 bit/s <= bps <= 10 Mbit/s. Applies to
     * frames that have not started yet. */
    void set_terminal_rate(double bps);
    double terminal_rate() const { return terminal_rate_; }
    /* Queues bytes for the RX wire; a byte beyond kRxQueueLimit is refused
     * (counted in rx_refused). Returns the number of bytes taken. */
    std::size_t feed(std::uint8_t byte);
    std::size_t feed(std::string_view bytes);
    /* Frames fed and not yet finished on the wire (the one in flight included). */
    std::size_t rx_pending() const { return rx_queue_.size() + (rx_busy_ ? 1 : 0); }
    /* Bytes that feed() would take now. */
    std::size_t rx_room() const { return kRxQueueLimit - rx_pending(); }
    /* Reads of S1 in a row that found nothing to do: no byte received (RDRF
     * and OR clear), nothing on its way in or out. Any other access, a byte
     * starting on the RX wire or a byte handed over starts the count again. A
     * firmware that polls its console and has nothing else to do makes this
     * grow; one that is busy (printing, or with other work between its polls)
     * keeps it low. */
    std::uint64_t quiet_polls() const { return quiet_polls_; }
    /* A received byte waits in D for the firmware (RDRF), or OR is set: one
     * more byte now would be lost. */
    bool rx_held() const;
    /* Time at which the RX wire has sent everything queued so far. */
    Nanos rx_idle_at() const;

    /* A subscriber's hold on its calls: they stop when it goes (or at reset()).
     * Movable; inert once the UART is gone, so either may outlive the other. */
    using Subscription = Watch;

    /* Called when a frame's start bit begins on the TX pin / ends its stop bit.
     * Each call adds a subscriber (a console, a waveform writer, a log ...). */
    [[nodiscard]] Subscription on_tx_start(FrameFn fn);
    [[nodiscard]] Subscription on_tx_byte(FrameFn fn);
    /* Called when the terminal's frame starts on the RX wire / when it has been received. */
    [[nodiscard]] Subscription on_rx_start(FrameFn fn);
    [[nodiscard]] Subscription on_rx_byte(RxFn fn);

    const Counters &counters() const { return counters_; }
    /* Nothing in the data buffer or the shift register. */
    bool tx_idle() const { return !tx_buf_full_ && !tx_busy_ && !tx_preamble_pending_; }
    /* What the transmitter still holds, for a caller that compares states: the
     * frame in flight (meaningful while busy), the byte waiting in D, and
     * whether a preamble is owed and the frame in flight leaves on the pin. */
    struct TxState {
        bool busy, buffered, preamble, routed;
        std::uint8_t waiting;
        UartFrame frame;
    };
    /* When the receiver's IDLE flag comes on, if it is still to come (else UINT64_MAX). */
    Nanos idle_flag_due() const { return idle_armed_ && !idle_flag_ ? idle_at_ : UINT64_MAX; }
    TxState tx_state() const {
        return TxState{tx_busy_, tx_buf_full_, tx_preamble_pending_, tx_frame_routed_, tx_buf_, tx_frame_};
    }

  private:
    std::uint8_t s1_at(Nanos t) const;
    void try_start_tx();
    void tx_frame_done(std::uint64_t generation);
    void start_rx_frame();
    void rx_frame_done();
    UartFrame make_frame(std::uint8_t data, Nanos start, double rate, unsigned stop_bits) const;

    Scheduler &clock_;
    const Wiring &wiring_;
    std::uint8_t regs_[kRegisterCount];
    mutable double rate_ = 0.0;  // bit_rate(), kept until clock_changed()
    mutable bool rate_stale_ = true;
    unsigned sbr_ = 4;  // working divisor: BDH's half takes effect when BDL is written

    // S1 flags kept as state (TDRE, TC follow the transmitter; IDLE is timed).
    bool rdrf_ = false;
    std::uint8_t err_flags_ = 0;  // OR, NF, FE, PF
    bool idle_flag_ = false;
    bool idle_armed_ = false;
    Nanos idle_at_ = UINT64_MAX;
    std::uint8_t rx_data_ = 0;

    // transmitter
    bool tx_buf_full_ = false;
    std::uint8_t tx_buf_ = 0;
    bool tx_busy_ = false;
    bool tx_preamble_pending_ = false;
    UartFrame tx_frame_;
    bool tx_frame_routed_ = false;
    std::uint64_t tx_generation_ = 0;

    // receive wire and receiver
    double terminal_rate_ = kDefaultTerminalRate;
    /* The bytes waiting for the RX wire, oldest first: no allocation until the
     * first (a fuzzer makes a board per execution; a deque allocated two blocks
     * for every one). */
    class ByteQueue {
      public:
        std::size_t size() const { return bytes_.size() - head_; }
        bool empty() const { return size() == 0; }
        void push_back(std::uint8_t b) { bytes_.push_back(b); }
        std::uint8_t pop_front() {
            const std::uint8_t b = bytes_[head_++];
            if (head_ == bytes_.size()) {
                bytes_.clear();
                head_ = 0;
            } else if (head_ >= 1024 && head_ * 2 >= bytes_.size()) {
                bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
                head_ = 0;
            }
            return b;
        }

      private:
        std::vector<std::uint8_t> bytes_;
        std::size_t head_ = 0;
    };
    ByteQueue rx_queue_;  // at most kRxQueueLimit, with the frame in flight
    bool rx_busy_ = false;
    UartFrame rx_frame_;
    bool rx_taken_ = false;  // the receiver saw the start of the frame in flight
    double rx_sample_rate_ = 0.0;

    std::uint64_t quiet_polls_ = 0;

    Counters counters_;
    Watchers<UartFrame> tx_start_watchers_, tx_byte_watchers_, rx_start_watchers_;
    Watchers<RxResult> rx_byte_watchers_;
};

}  // namespace kestrel::sim

#endif
