/*
 * Turns bytes of a stream into the behaviour of a 1-Wire slave. Each reset draws a decision in
 * on_reset(), which sets up slots_ and logs a Decision; function commands, search steps and raw
 * slots then draw further bytes from the same stream, so the order of draws is part of the input
 * format. Bits for read slots come from slots_, prepared before send() is called. The device's own
 * line holds are scheduler events listed in events_, and a new reset, a power change or
 * destruction cancels them. stable_since() and scratchpad_since() let a caller look back over the
 * logged resets.
 */
#include "fuzz_device.h"

#include <algorithm>

#include "onewire/protocol.h"

namespace kestrel::fuzz {

using sim::kUs;
using sim::Nanos;

namespace {

/* Read slots a conversion keeps answering 0 for, by the decision byte's top
 * bits: the firmware gives up after 10000. */
// At least ten busy slots (DS18B20_BUSY_SLOTS): a part that heard CONVERT T is
// busy for many polls (the raw and silent modes answer 1 at once, as a part
// that missed it).
constexpr std::uint64_t kBusySlots[8] = {10, 11, 1700, 6800, 9992, 9993, 10000, UINT64_MAX};

constexpr unsigned kModeHonestLast = 3, kModeChaos = 4, kModeRaw = 5, kModeSilent = 6;
// Mode 7 holds the line low for a while after the presence.

}  // namespace

// The position wraps only when a further byte is wanted, while used_ counts on past the wrap, so
// exhausted() stays true once reached.
std::uint8_t ByteStream::next() {
    if (size_ == 0) return 0;
    if (pos_ == size_) {
        if (!ring_) return 0;
        pos_ = 0;
    }
    used_++;
    return data_[pos_++];
}

namespace {

sim::OneWireSlave::Timing fuzz_timing() {
    sim::OneWireSlave::Timing t;  // the data sheet's typical points
    t.master_falls_only = true;
    return t;
}

constexpr sim::ow::Command kWriteScratchpadCmd =
    sim::ow::function(sim::ow::kDs18b20Functions, sim::ow::kWriteScratchpad);
constexpr sim::ow::Command kReadScratchpadCmd =
    sim::ow::function(sim::ow::kDs18b20Functions, sim::ow::kReadScratchpad);

}  // namespace

FuzzDevice::FuzzDevice(sim::Scheduler &clock, std::vector<sim::RomCode> pool, ByteStream stream)
    : OneWireSlave(clock, std::move(pool), fuzz_timing()) {
    slots_.in = stream;
    slots_.read0_hold = timing().read0_hold;
    decisions_.reserve(16);  // a few resets make most runs: no growth step for them
}

FuzzDevice::~FuzzDevice() {
    // The pending callbacks capture this, so none may outlive the object.
    cancel_all();
}

// mask is written as soon as first is in range, so it means something only when true is returned.
bool FuzzDevice::stable_since(std::size_t first, std::uint8_t &mask) const {
    if (first >= decisions_.size()) return false;
    mask = decisions_[first].mask;
    for (std::size_t i = first; i < decisions_.size(); i++) {
        const Decision &r = decisions_[i];
        if (!r.honest || !r.normal_presence || r.mask != mask) return false;
    }
    return true;
}

std::optional<std::array<std::uint8_t, 9>> FuzzDevice::scratchpad_since(std::size_t first) const {
    if (tx_reset_ == SIZE_MAX || tx_reset_ < first) return std::nullopt;
    std::array<std::uint8_t, 9> pad;
    std::copy(std::begin(slots_.tx), std::end(slots_.tx), pad.begin());
    return pad;
}

// The scheduler's id is known only after at() returns, too late for the callback to capture it.
// Each event therefore carries its own number, by which it finds and removes its entry before
// driving the line.
void FuzzDevice::drive_at(Nanos t, bool low) {
    const std::uint64_t number = ++last_number_;
    const auto id = clock().at(t, [this, number, low] {
        events_.erase(std::find_if(events_.begin(), events_.end(),
                                   [number](const Pending &p) { return p.number == number; }));
        pull_low(low, sim::DriveCause::ReadZero);
    });
    events_.push_back(Pending{number, id});
}

void FuzzDevice::cancel_all() {
    for (const Pending &p : events_) clock().cancel(p.id);
    events_.clear();
}

void FuzzDevice::hold_low(Nanos start, Nanos length) {
    if (start <= clock().now()) {
        pull_low(true, sim::DriveCause::ReadZero);
    } else {
        drive_at(start, true);
    }
    drive_at(start + length, false);
}

void FuzzDevice::powered(bool, Nanos) {
    cancel_all();
}

// Bits 0-1 choose the presence, bits 2-4 the mode, bits 5-7 the busy time. For example 0x4E gives
// presence 2 (none), mode 3 (honest) and kBusySlots[2], 1700 slots.
FuzzDevice::Answer FuzzDevice::on_reset(Nanos t) {
    cancel_all();
    const std::uint8_t r = slots_.in.next();
    Decision rec;
    const unsigned presence = r & 3u;
    Nanos delay = 30 * kUs, length = 120 * kUs;
    // Two more bytes give a delay of 0 to 99 us and a length of 0 to 510 us; length 0 counts as no
    // presence.
    if (presence == 3) {
        delay = (slots_.in.next() % 100u) * kUs;
        length = slots_.in.next() * 2u * kUs;
    }
    rec.presence = presence != 2 && length > 0;
    rec.normal_presence = presence < 2;
    Answer a;
    if (rec.presence) a.presence = Presence{delay, length};

    const unsigned mode = (r >> 2) & 7u;
    slots_.busy_slots = kBusySlots[(r >> 5) & 7u];
    // One bit per pool code: three codes give 0x07. A drawn mask of 0 is replaced by the full set,
    // so at least one code takes part.
    const auto all = static_cast<std::uint8_t>((1u << pool().size()) - 1u);
    slots_.index = 0;
    slots_.chaos = false;
    if (mode <= kModeChaos) {
        const std::uint8_t m = slots_.in.next() & all;
        a.codes = m != 0 ? m : all;
        slots_.chaos = mode == kModeChaos;
        a.twisted = slots_.chaos;
        rec.honest = mode <= kModeHonestLast;
        rec.mask = a.codes;
    } else if (mode == kModeRaw) {
        a.role = Role::Raw;
    } else if (mode == kModeSilent) {
        a.role = Role::Silent;
    } else {
        a.role = Role::Silent;
        // The hold begins 70 us after the presence would end, even if none was sent, and lasts 100
        // us to 25.6 ms.
        hold_low(t + delay + length + 70 * kUs, (slots_.in.next() + 1u) * 100u * kUs);
    }
    decisions_.push_back(rec);
    return a;
}

bool FuzzDevice::search_step(unsigned, std::uint8_t &taking_part) {
    if (!slots_.chaos) return false;
    // Mid-search changes: a code leaves or comes back, or an answer is inverted.
    const std::uint8_t c = slots_.in.next();
    // 0xF1 toggles code 1, so a second one brings it back; an index beyond the pool changes
    // nothing.
    if ((c & 0xF0u) == 0xF0u && (c & 7u) < pool().size()) {
        taking_part = static_cast<std::uint8_t>(taking_part ^ (1u << (c & 7u)));
    } else if ((c & 0xF0u) == 0xE0u) {
        return true;
    }
    return false;
}

Nanos FuzzDevice::Slots::zero_hold() {
    return chaos ? (5 + in.next() % 80u) * kUs : read0_hold;
}

Nanos FuzzDevice::zero_hold() {
    return slots_.zero_hold();
}

void FuzzDevice::raw_slot(Nanos t) {
    const std::uint8_t b = slots_.in.next();
    // An even byte leaves the slot alone; an odd one holds the line low for 5 to 132 us.
    if (b & 1u) hold_low(t, (5u + (b >> 1)) * kUs);
}

void FuzzDevice::function_command(std::uint8_t cmd, Nanos) {
    slots_.index = 0;
    switch (cmd) {
        case sim::ow::kConvertT:
            slots_.reply = Reply::Busy;
            send();
            break;
        case sim::ow::kReadScratchpad:
            for (auto &b : slots_.tx) b = slots_.in.next();
            // The tenth byte drawn decides whether the ninth is replaced by a matching CRC;
            // otherwise all nine go out as drawn.
            if (slots_.in.next() & 1u) slots_.tx[8] = sim::crc8(slots_.tx, 8);
            tx_reset_ = decisions_.size() - 1;
            slots_.reply = Reply::Scratchpad;
            send();
            break;
        case sim::ow::kWriteScratchpad:
            receive();
            break;
        case sim::ow::kCopyScratchpad:
            // A byte of its own, 0 to 255 slots, replaces the busy time chosen at the reset.
            slots_.busy_slots = slots_.in.next();
            slots_.reply = Reply::Busy;
            send();
            break;
        default:
            break;
    }
}

void FuzzDevice::received(std::uint8_t) {
    if (++slots_.index == kWriteScratchpadCmd.written) finish();
}

bool FuzzDevice::Slots::next_bit(bool &done) {
    if (reply == Reply::Scratchpad) {
        // Least significant bit first: index 13 is bit 5 of tx[1].
        const bool bit = (tx[index / 8] >> (index % 8)) & 1u;
        done = ++index == 8u * kReadScratchpadCmd.read;
        return bit;
    }
    const bool ready = busy_slots == 0;
    // A count of 10 answers ten zeros and then ones; UINT64_MAX is not counted down, so it stays
    // busy until the next reset.
    if (!ready && busy_slots != UINT64_MAX) busy_slots--;
    return ready;
}

bool FuzzDevice::next_bit() {
    bool done = false;
    const bool bit = slots_.next_bit(done);
    if (done) finish();
    return bit;
}

}  // namespace kestrel::fuzz
