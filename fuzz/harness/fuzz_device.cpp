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
    : OneWireSlave(clock, std::move(pool), fuzz_timing()), in_(stream) {
    decisions_.reserve(16);  // a few resets make most runs: no growth step for them
}

FuzzDevice::~FuzzDevice() {
    cancel_all();
}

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
    std::copy(std::begin(tx_), std::end(tx_), pad.begin());
    return pad;
}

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

FuzzDevice::Answer FuzzDevice::on_reset(Nanos t) {
    cancel_all();
    const std::uint8_t r = in_.next();
    Decision rec;
    const unsigned presence = r & 3u;
    Nanos delay = 30 * kUs, length = 120 * kUs;
    if (presence == 3) {
        delay = (in_.next() % 100u) * kUs;
        length = in_.next() * 2u * kUs;
    }
    rec.presence = presence != 2 && length > 0;
    rec.normal_presence = presence < 2;
    Answer a;
    if (rec.presence) a.presence = Presence{delay, length};

    const unsigned mode = (r >> 2) & 7u;
    busy_slots_ = kBusySlots[(r >> 5) & 7u];
    const auto all = static_cast<std::uint8_t>((1u << pool().size()) - 1u);
    index_ = 0;
    chaos_ = false;
    if (mode <= kModeChaos) {
        const std::uint8_t m = in_.next() & all;
        a.codes = m != 0 ? m : all;
        chaos_ = mode == kModeChaos;
        a.twisted = chaos_;
        rec.honest = mode <= kModeHonestLast;
        rec.mask = a.codes;
    } else if (mode == kModeRaw) {
        a.role = Role::Raw;
    } else if (mode == kModeSilent) {
        a.role = Role::Silent;
    } else {
        a.role = Role::Silent;
        hold_low(t + delay + length + 70 * kUs, (in_.next() + 1u) * 100u * kUs);
    }
    decisions_.push_back(rec);
    return a;
}

bool FuzzDevice::search_step(unsigned, std::uint8_t &taking_part) {
    if (!chaos_) return false;
    // Mid-search changes: a code leaves or comes back, or an answer is inverted.
    const std::uint8_t c = in_.next();
    if ((c & 0xF0u) == 0xF0u && (c & 7u) < pool().size()) {
        taking_part = static_cast<std::uint8_t>(taking_part ^ (1u << (c & 7u)));
    } else if ((c & 0xF0u) == 0xE0u) {
        return true;
    }
    return false;
}

Nanos FuzzDevice::zero_hold() {
    return chaos_ ? (5 + in_.next() % 80u) * kUs : timing().read0_hold;
}

void FuzzDevice::raw_slot(Nanos t) {
    const std::uint8_t b = in_.next();
    if (b & 1u) hold_low(t, (5u + (b >> 1)) * kUs);
}

void FuzzDevice::function_command(std::uint8_t cmd, Nanos) {
    index_ = 0;
    switch (cmd) {
        case sim::ow::kConvertT:
            reply_ = Reply::Busy;
            send();
            break;
        case sim::ow::kReadScratchpad:
            for (auto &b : tx_) b = in_.next();
            if (in_.next() & 1u) tx_[8] = sim::crc8(tx_, 8);
            tx_reset_ = decisions_.size() - 1;
            reply_ = Reply::Scratchpad;
            send();
            break;
        case sim::ow::kWriteScratchpad:
            receive();
            break;
        case sim::ow::kCopyScratchpad:
            busy_slots_ = in_.next();
            reply_ = Reply::Busy;
            send();
            break;
        default:
            break;
    }
}

void FuzzDevice::received(std::uint8_t) {
    if (++index_ == kWriteScratchpadCmd.written) finish();
}

bool FuzzDevice::next_bit() {
    if (reply_ == Reply::Scratchpad) {
        const bool bit = (tx_[index_ / 8] >> (index_ % 8)) & 1u;
        if (++index_ == 8u * kReadScratchpadCmd.read) finish();
        return bit;
    }
    const bool done = busy_slots_ == 0;
    if (!done && busy_slots_ != UINT64_MAX) busy_slots_--;
    return done;
}

}  // namespace kestrel::fuzz
