/*
 * Models a serial port frame by frame: each direction computes a frame's end time, schedules one
 * event there and settles flags, counters and watchers when it fires. On the transmit side a write
 * to D, TE being set or a clock change all lead to try_start_tx(), which tx_frame_done() calls
 * again to drain the buffer. On the receive side feed() fills a queue that start_rx_frame() and
 * rx_frame_done() empty one frame at a time. Both sides share the register array and the cached
 * bit rate, so a clock or divisor change must go through clock_changed().
 */
#include "uart0.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace kestrel::sim {

namespace {

constexpr std::uint8_t kS1Tdre = 0x80, kS1Tc = 0x40, kS1Rdrf = 0x20, kS1Idle = 0x10, kS1Or = 0x08,
                       kS1Fe = 0x02;
constexpr std::uint8_t kS1W1c = 0x0F;  // OR, NF, FE, PF (IDLE handled on its own)
constexpr std::uint8_t kC2Te = 0x08, kC2Re = 0x04;
constexpr std::uint8_t kBdhSbns = 0x20;
// RAF is worked out in peek() from the frame in flight, so the writable mask keeps it out of the
// stored S2.
constexpr std::uint8_t kS2Raf = 0x01, kS2Writable = 0x3E;
constexpr std::uint8_t kC5Writable = 0xA3;
constexpr unsigned kDataBits = 8;

// Rounds to the nearest nanosecond; rate must be above 0. Ten bits at 9600 bit/s give 1041667 ns.
Nanos bits_to_ns(double bits, double rate) {
    return static_cast<Nanos>(std::llround(bits * 1e9 / rate));
}

/* Level that a receiver running at rx_rate samples in the middle of its bit k,
 * on a frame sent at tx_rate (k = 0 start bit, 1..8 data, 9 stop). */
unsigned sample(std::uint8_t data, double tx_rate, double rx_rate, unsigned k) {
    // The middle of receiver bit k, measured in sender bits. At tx_rate 19200 and rx_rate 9600, k
    // = 1 gives 3.0, so the receiver's first data bit reads the sender's third. At a ratio of 1.04
    // the stop bit gives 9.88, still inside bit 9.
    const double pos = (k + 0.5) * tx_rate / rx_rate;
    const auto j = static_cast<unsigned long>(std::floor(pos));
    if (j == 0) return 0;
    if (j <= kDataBits) return (data >> (j - 1)) & 1u;
    return 1;  // stop bit, then idle
}

}  // namespace

Nanos UartFrame::bit_start(unsigned i) const {
    return start + bits_to_ns(i, bit_rate);
}

std::vector<std::pair<Nanos, bool>> UartFrame::edges() const {
    std::vector<std::pair<Nanos, bool>> out;
    if (idle) return out;
    bool level = true;
    // Stops at the first stop bit, since a second one cannot change the level. Data 0xFF yields
    // two edges (bits 0 and 1), 0x55 yields ten.
    for (unsigned i = 0; i <= kDataBits + 1; i++) {
        const bool bit = i == 0 ? false : i <= kDataBits ? ((data >> (i - 1)) & 1u) != 0 : true;
        if (bit != level) {
            out.emplace_back(bit_start(i), bit);
            level = bit;
        }
    }
    return out;
}

Uart0::Subscription Uart0::on_tx_start(FrameFn fn) {
    return tx_start_watchers_.add(std::move(fn));
}
Uart0::Subscription Uart0::on_tx_byte(FrameFn fn) {
    return tx_byte_watchers_.add(std::move(fn));
}
Uart0::Subscription Uart0::on_rx_start(FrameFn fn) {
    return rx_start_watchers_.add(std::move(fn));
}
Uart0::Subscription Uart0::on_rx_byte(RxFn fn) {
    return rx_byte_watchers_.add(std::move(fn));
}

Uart0::Uart0(Scheduler &clock, const Wiring &wiring) : clock_(clock), wiring_(wiring) {
    for (auto &r : regs_) r = 0;
    // Must agree with the initial sbr_ of 4, which is otherwise set only by a BDL write.
    regs_[BDL] = 0x04;
    regs_[C4] = 0x0F;
}

unsigned Uart0::oversampling_ratio() const {
    const unsigned osr = regs_[C4] & 0x1Fu;
    return osr < 3 ? 16 : osr + 1;
}

double Uart0::bit_rate() const {
    // Worked out again only after a change of the clock, SBR or OSR (clock_changed()):
    // every frame asks for it, and the clock tree's answer takes a few calls and a division.
    if (rate_stale_) {
        const std::uint32_t hz = wiring_.uart0_clock_hz();
        // A rate of 0 stands for "no bit clock" and also avoids dividing by zero. For example 8
        // MHz, ratio 16 and SBR 52 give about 9615 bit/s.
        rate_ = hz == 0 || sbr_ == 0
                    ? 0.0
                    : static_cast<double>(hz) / (static_cast<double>(oversampling_ratio()) * sbr_);
        rate_stale_ = false;
    }
    return rate_;
}

std::uint8_t Uart0::s1_at(Nanos t) const {
    std::uint8_t s = err_flags_;
    if (!tx_buf_full_) s |= kS1Tdre;
    if (tx_idle()) s |= kS1Tc;
    if (rdrf_) s |= kS1Rdrf;
    // An armed idle time that has passed counts as set even before read() latches it, so peek()
    // shows the same flag without changing state.
    if (idle_flag_ || (idle_armed_ && t >= idle_at_)) s |= kS1Idle;
    return s;
}

std::uint8_t Uart0::peek(unsigned offset) const {
    switch (offset) {
        case S1:
            return s1_at(clock_.now());
        case D:
            return rx_data_;
        case S2:
            return static_cast<std::uint8_t>(regs_[S2] | (rx_busy_ && rx_taken_ ? kS2Raf : 0));
        default:
            return offset < kRegisterCount ? regs_[offset] : 0;
    }
}

// The same condition makes rx_frame_done() lose a frame, so the two must change together.
bool Uart0::rx_held() const {
    return rdrf_ || (err_flags_ & kS1Or) != 0;
}

Nanos Uart0::steady_until(unsigned offset) const {
    // A result of 0 means the value may never be reused: each read of D has a side effect.
    if (offset == D) return 0;
    if (offset == S1 && idle_armed_) return idle_at_;
    return UINT64_MAX;
}

std::uint8_t Uart0::read(unsigned offset) {
    switch (offset) {
        case S1: {
            const Nanos t = clock_.now();
            if (idle_armed_ && t >= idle_at_) {
                idle_flag_ = true;
                idle_armed_ = false;
            }
            const std::uint8_t s = s1_at(t);
            // Uses rx_pending() and tx_idle() as well as the flags, so a poll during a frame in
            // either direction resets the count.
            const bool quiet = !(s & (kS1Rdrf | kS1Or)) && tx_idle() && rx_pending() == 0;
            quiet_polls_ = quiet ? quiet_polls_ + 1 : 0;
            return s;
        }
        case D:
            rdrf_ = false;
            quiet_polls_ = 0;
            return rx_data_;
        default:
            return peek(offset);
    }
}

void Uart0::write(unsigned offset, std::uint8_t value) {
    quiet_polls_ = 0;
    switch (offset) {
        case BDH:
            regs_[BDH] = value;  // the SBR half waits for the BDL write
            break;
        case BDL:
            regs_[BDL] = value;
            sbr_ = (static_cast<unsigned>(regs_[BDH] & 0x1Fu) << 8) | value;
            clock_changed();
            break;
        case C2: {
            const std::uint8_t old = regs_[C2];
            regs_[C2] = value;
            if ((old & kC2Te) && !(value & kC2Te)) {
                // Data already handed over still goes out; an unstarted preamble does not.
                tx_preamble_pending_ = false;
            } else if (!(old & kC2Te) && (value & kC2Te)) {
                tx_preamble_pending_ = true;
                try_start_tx();
            }
            // Dropping RE loses the frame in flight for good: setting RE again before its end does
            // not restore rx_taken_.
            if ((old & kC2Re) && !(value & kC2Re)) rx_taken_ = false;
            break;
        }
        case S1:
            err_flags_ &= static_cast<std::uint8_t>(~(value & kS1W1c));
            if (value & kS1Idle) {
                idle_flag_ = false;
                // Disarms an idle time already reached, or s1_at() would raise the flag again at
                // once. One still ahead stays armed.
                if (idle_armed_ && clock_.now() >= idle_at_) idle_armed_ = false;
            }
            break;
        case S2:
            regs_[S2] = value & kS2Writable;
            break;
        case D:
            if (!(regs_[C2] & kC2Te)) {
                counters_.tx_dropped++;
            } else if (tx_buf_full_) {
                // With the transmitter idle and clocked, writing A, B, C in a row sends A at once,
                // parks B, then replaces B with C.
                counters_.tx_overwrites++;
                tx_buf_ = value;
            } else {
                tx_buf_ = value;
                tx_buf_full_ = true;
                try_start_tx();
            }
            break;
        case C4:
            regs_[C4] = value;
            clock_changed();
            break;
        case C5:
            regs_[C5] = value & kC5Writable;
            break;
        default:
            if (offset < kRegisterCount) regs_[offset] = value;
            break;
    }
}

void Uart0::clock_changed() {
    // Must come before try_start_tx(), which reads bit_rate(). A frame already in flight keeps the
    // rate and end time it started with.
    rate_stale_ = true;
    try_start_tx();
}

UartFrame Uart0::make_frame(std::uint8_t data, Nanos start, double rate, unsigned stop_bits) const {
    UartFrame f;
    f.data = data;
    f.start = start;
    f.bit_rate = rate;
    f.stop_bits = stop_bits;
    f.end = start + bits_to_ns(1 + kDataBits + stop_bits, rate);
    return f;
}

// May be called at any time: it does nothing while a frame is in flight or nothing waits. It does
// not test TE, which is how buffered data still leaves after TE is cleared.
void Uart0::try_start_tx() {
    if (tx_busy_ || (!tx_preamble_pending_ && !tx_buf_full_)) return;
    const double rate = bit_rate();
    if (rate <= 0.0) return;  // no bit clock: wait for one
    const unsigned stop_bits = (regs_[BDH] & kBdhSbns) ? 2 : 1;
    if (tx_preamble_pending_) {
        tx_frame_ = make_frame(0xFF, clock_.now(), rate, stop_bits);
        tx_frame_.idle = true;
        tx_preamble_pending_ = false;
    } else {
        tx_frame_ = make_frame(tx_buf_, clock_.now(), rate, stop_bits);
        tx_buf_full_ = false;
    }
    // Set before the watchers run, so a D write from one of them only fills the buffer instead of
    // starting a second frame.
    tx_busy_ = true;
    tx_frame_routed_ = wiring_.tx_routed();
    if (tx_frame_routed_ && !tx_frame_.idle) tx_start_watchers_(tx_frame_);
    // The event carries its own number, and tx_frame_done() ignores it if a later frame has taken
    // over. It also captures this, so the UART must still exist when it runs.
    const std::uint64_t generation = ++tx_generation_;
    clock_.at(tx_frame_.end, [this, generation] { tx_frame_done(generation); });
}

void Uart0::tx_frame_done(std::uint64_t generation) {
    if (generation != tx_generation_ || !tx_busy_) return;
    tx_busy_ = false;
    if (!tx_frame_.idle) {
        // The pin must be routed at both start and end for the byte to count as sent. Preambles
        // touch no counter.
        if (tx_frame_routed_ && wiring_.tx_routed()) {
            counters_.bytes_sent++;
            tx_byte_watchers_(tx_frame_);
        } else {
            counters_.tx_unrouted++;
        }
    }
    try_start_tx();  // back to back when the buffer holds the next byte
}

void Uart0::set_terminal_rate(double bps) {
    // Written as a negated range so that NaN, which fails every comparison, is rejected too.
    if (!(bps >= kMinTerminalRate && bps <= 10e6)) {
        throw std::invalid_argument("terminal bit rate must be from 1 bit/s to 10 Mbit/s, not " +
                                    std::to_string(bps));
    }
    terminal_rate_ = bps;
}

std::size_t Uart0::feed(std::uint8_t byte) {
    if (rx_room() == 0) {
        counters_.rx_refused++;
        return 0;
    }
    rx_queue_.push_back(byte);
    if (!rx_busy_) start_rx_frame();
    return 1;
}

std::size_t Uart0::feed(std::string_view bytes) {
    std::size_t taken = 0;
    // Goes on after a refusal, so each byte that does not fit is counted in rx_refused. Feeding
    // 5000 bytes to an idle wire takes 4096 and refuses 904.
    for (const char c : bytes) taken += feed(static_cast<std::uint8_t>(c));
    return taken;
}

Nanos Uart0::rx_idle_at() const {
    if (!rx_busy_) return clock_.now();
    // Rounds per frame, as make_frame() does, so the sum matches the scheduled ends. It assumes
    // the terminal rate stays as it is now.
    return rx_frame_.end + rx_queue_.size() * bits_to_ns(1 + kDataBits + 1, terminal_rate_);
}

void Uart0::start_rx_frame() {
    const std::uint8_t byte = rx_queue_.pop_front();
    const Nanos now = clock_.now();
    rx_frame_ = make_frame(byte, now, terminal_rate_, 1);
    rx_busy_ = true;
    quiet_polls_ = 0;
    // Fixed for the whole frame: later register or clock changes do not alter how it is sampled.
    rx_sample_rate_ = bit_rate();
    rx_taken_ = (regs_[C2] & kC2Re) && rx_sample_rate_ > 0.0 && wiring_.rx_routed();
    // A new start bit ends the idle count; an idle time already reached stays flagged.
    if (idle_armed_ && now >= idle_at_) idle_flag_ = true;
    idle_armed_ = false;
    rx_start_watchers_(rx_frame_);
    clock_.at(rx_frame_.end, [this] { rx_frame_done(); });
}

void Uart0::rx_frame_done() {
    rx_busy_ = false;
    RxResult result{rx_frame_, RxOutcome::Missed, 0};
    if (!(rx_taken_ && (regs_[C2] & kC2Re) && wiring_.rx_routed())) {
        counters_.rx_missed++;
    } else {
        // An overrun leaves rx_data_ alone, so the older unread byte survives.
        if (rdrf_ || (err_flags_ & kS1Or)) {
            // The chip stores nothing more while OR is set, even with room in D.
            err_flags_ |= kS1Or;
            counters_.overruns++;
            result.outcome = RxOutcome::Overrun;
        } else {
            const double tx_rate = rx_frame_.bit_rate, rx_rate = rx_sample_rate_;
            std::uint8_t value = 0;
            for (unsigned k = 1; k <= kDataBits; k++) {
                value |= static_cast<std::uint8_t>(sample(rx_frame_.data, tx_rate, rx_rate, k) << (k - 1));
            }
            // The rate test is needed besides the start and stop samples: 0x00 sent at twice the
            // receiver's rate passes both, yet reads as 0xF8.
            const bool framed = sample(rx_frame_.data, tx_rate, rx_rate, 0) == 0 &&
                                sample(rx_frame_.data, tx_rate, rx_rate, kDataBits + 1) == 1 &&
                                std::fabs(tx_rate - rx_rate) <= kRateTolerance * rx_rate;
            rx_data_ = value;
            rdrf_ = true;
            counters_.bytes_received++;
            result.value = value;
            result.outcome = RxOutcome::Received;
            if (!framed) {
                err_flags_ |= kS1Fe;
                counters_.framing_errors++;
                result.outcome = RxOutcome::FramingError;
            }
        }
        // Armed after an overrun as well, since the line was still active. It precedes
        // start_rx_frame() below, which disarms it, so back-to-back frames raise no IDLE between
        // them.
        idle_armed_ = true;
        idle_at_ = clock_.now() + bits_to_ns(1 + kDataBits + 1, rx_sample_rate_);
    }
    rx_byte_watchers_(result);
    if (!rx_queue_.empty()) start_rx_frame();
}

}  // namespace kestrel::sim
