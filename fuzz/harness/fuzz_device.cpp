#include "fuzz_device.h"

#include <algorithm>
#include <memory>

namespace kestrel::fuzz {

using sim::kUs;
using sim::Nanos;

namespace {

/* Read slots a conversion keeps answering 0 for, by the decision byte's top
 * bits: the firmware gives up after 10000. */
constexpr std::uint64_t kBusySlots[8] = {0, 1, 1700, 6800, 9999, 10000, 10001, UINT64_MAX};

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

FuzzDevice::FuzzDevice(sim::Scheduler &clock, std::vector<sim::RomCode> pool, ByteStream stream)
    : clock_(clock), pool_(std::move(pool)), in_(stream) {
    if (pool_.size() > 8) pool_.resize(8);
}

FuzzDevice::~FuzzDevice() {
    cancel_all();
    leave_line();
}

bool FuzzDevice::stable_since(std::size_t first, std::uint8_t &mask) const {
    if (first >= resets_.size()) return false;
    mask = resets_[first].mask;
    for (std::size_t i = first; i < resets_.size(); i++) {
        const ResetRecord &r = resets_[i];
        if (!r.honest || !r.normal_presence || r.mask != mask) return false;
    }
    return true;
}

void FuzzDevice::later(Nanos t, std::function<void()> fn) {
    auto id = std::make_shared<sim::Scheduler::EventId>(0);
    *id = clock_.at(t, [this, id, fn = std::move(fn)] {
        events_.erase(std::find(events_.begin(), events_.end(), *id));
        fn();
    });
    events_.push_back(*id);
}

void FuzzDevice::cancel_all() {
    for (auto id : events_) clock_.cancel(id);
    events_.clear();
}

void FuzzDevice::hold_low(Nanos start, Nanos length) {
    auto release = [this] { pull_low(false, sim::DriveCause::ReadZero); };
    if (start <= clock_.now()) {
        pull_low(true, sim::DriveCause::ReadZero);
    } else {
        later(start, [this] { pull_low(true, sim::DriveCause::ReadZero); });
    }
    later(start + length, release);
}

void FuzzDevice::on_power(bool on, Nanos) {
    cancel_all();
    phase_ = on ? Phase::Idle : Phase::Off;
    master_low_ = false;
}

void FuzzDevice::on_level(bool level, Nanos t) {
    if (phase_ == Phase::Off) return;
    if (!level) {
        if (!master_low_ && line()->master_drive() == sim::PinDrive::Low) {
            master_low_ = true;
            fell_ = t;
            master_fall(t);
        }
        return;
    }
    if (master_low_) {
        master_low_ = false;
        if (t - fell_ >= 480 * kUs) reset(t);
    }
}

void FuzzDevice::reset(Nanos t) {
    cancel_all();
    pull_low(false);
    const std::uint8_t r = in_.next();
    ResetRecord rec;
    const unsigned presence = r & 3u;
    Nanos delay = 30 * kUs, length = 120 * kUs;
    if (presence == 3) {
        delay = (in_.next() % 100u) * kUs;
        length = in_.next() * 2u * kUs;
    }
    rec.presence = presence != 2 && length > 0;
    rec.normal_presence = presence < 2;
    if (rec.presence) {
        later(t + delay, [this] { pull_low(true, sim::DriveCause::Presence); });
        later(t + delay + length, [this] { pull_low(false, sim::DriveCause::Presence); });
    }

    const unsigned mode = (r >> 2) & 7u;
    busy_slots_ = kBusySlots[(r >> 5) & 7u];
    const std::uint8_t all = static_cast<std::uint8_t>((1u << pool_.size()) - 1u);
    index_ = 0;
    rx_ = 0;
    rx_bits_ = 0;
    chaos_ = false;
    hold_ = 30 * kUs;
    if (mode <= kModeChaos) {
        const std::uint8_t m = in_.next() & all;
        mask_ = m != 0 ? m : all;
        selected_ = mask_;
        chaos_ = mode == kModeChaos;
        rec.honest = mode <= kModeHonestLast;
        rec.mask = mask_;
        phase_ = Phase::RomCommand;
    } else if (mode == kModeRaw) {
        phase_ = Phase::Raw;
    } else if (mode == kModeSilent) {
        phase_ = Phase::Done;
    } else {
        phase_ = Phase::Done;
        hold_low(t + delay + length + 70 * kUs, (in_.next() + 1u) * 100u * kUs);
    }
    resets_.push_back(rec);
}

bool FuzzDevice::wired_and(unsigned i, bool complement) const {
    bool v = true;
    for (unsigned c = 0; c < pool_.size(); c++) {
        if ((mask_ >> c) & 1u) v = v && (code_bit(c, i) != complement);
    }
    return v;
}

void FuzzDevice::answer(bool bit, Nanos t) {
    if (bit) return;
    hold_low(t, chaos_ ? (5 + in_.next() % 80u) * kUs : hold_);
}

void FuzzDevice::master_fall(Nanos t) {
    switch (phase_) {
        case Phase::RomCommand:
        case Phase::MatchRom:
        case Phase::FunctionCommand:
        case Phase::SearchDirection:
        case Phase::WriteScratchpad:
            later(t + 30 * kUs, [this] { received(line()->level()); });
            return;
        case Phase::SearchBit: {
            bool invert = false;
            if (chaos_) {
                // Mid-search changes: a code leaves or comes back, or an answer is inverted.
                const std::uint8_t c = in_.next();
                if ((c & 0xF0u) == 0xF0u && (c & 7u) < pool_.size()) {
                    mask_ = static_cast<std::uint8_t>(mask_ ^ (1u << (c & 7u)));
                } else if ((c & 0xF0u) == 0xE0u) {
                    invert = true;
                }
            }
            phase_ = Phase::SearchComplement;
            answer(wired_and(index_, false) != invert, t);
            return;
        }
        case Phase::SearchComplement:
            phase_ = Phase::SearchDirection;
            answer(wired_and(index_, true), t);
            return;
        case Phase::ReadRom: {
            const bool bit = wired_and(index_, false);
            if (++index_ == 64) {
                phase_ = Phase::FunctionCommand;
                rx_bits_ = 0;
            }
            answer(bit, t);
            return;
        }
        case Phase::Busy: {
            const bool done = busy_slots_ == 0;
            if (!done && busy_slots_ != UINT64_MAX) busy_slots_--;
            answer(done, t);
            return;
        }
        case Phase::SendScratchpad: {
            const bool bit = (tx_[index_ / 8] >> (index_ % 8)) & 1u;
            if (++index_ == 72) phase_ = Phase::Done;
            answer(bit, t);
            return;
        }
        case Phase::Raw: {
            const std::uint8_t b = in_.next();
            if (b & 1u) hold_low(t, (5u + (b >> 1)) * kUs);
            return;
        }
        default:
            return;
    }
}

bool FuzzDevice::take_bit(bool bit, std::uint8_t &byte) {
    rx_ = static_cast<std::uint8_t>((rx_ >> 1) | (bit ? 0x80u : 0u));
    if (++rx_bits_ < 8) return false;
    rx_bits_ = 0;
    byte = rx_;
    return true;
}

void FuzzDevice::received(bool bit) {
    std::uint8_t byte = 0;
    switch (phase_) {
        case Phase::RomCommand:
            if (!take_bit(bit, byte)) return;
            index_ = 0;
            if (byte == 0xF0) {
                phase_ = Phase::SearchBit;
            } else if (byte == 0x33) {
                phase_ = Phase::ReadRom;
            } else if (byte == 0x55) {
                phase_ = Phase::MatchRom;
                selected_ = mask_;
            } else if (byte == 0xCC) {
                phase_ = Phase::FunctionCommand;
                selected_ = mask_;
            } else {
                phase_ = Phase::Done;
            }
            return;
        case Phase::MatchRom:
            for (unsigned c = 0; c < pool_.size(); c++) {
                if (code_bit(c, index_) != bit) selected_ = static_cast<std::uint8_t>(selected_ & ~(1u << c));
            }
            if (++index_ == 64) {
                phase_ = selected_ != 0 ? Phase::FunctionCommand : Phase::Done;
                rx_bits_ = 0;
            }
            return;
        case Phase::SearchDirection:
            for (unsigned c = 0; c < pool_.size(); c++) {
                if (code_bit(c, index_) != bit) mask_ = static_cast<std::uint8_t>(mask_ & ~(1u << c));
            }
            phase_ = ++index_ == 64 ? Phase::Done : Phase::SearchBit;
            return;
        case Phase::FunctionCommand:
            if (!take_bit(bit, byte)) return;
            index_ = 0;
            if (byte == 0x44) {
                phase_ = Phase::Busy;
            } else if (byte == 0xBE) {
                for (auto &b : tx_) b = in_.next();
                if (in_.next() & 1u) tx_[8] = sim::crc8(tx_, 8);
                phase_ = Phase::SendScratchpad;
            } else if (byte == 0x4E) {
                phase_ = Phase::WriteScratchpad;
            } else if (byte == 0x48) {
                busy_slots_ = in_.next();
                phase_ = Phase::Busy;
            } else {
                phase_ = Phase::Done;
            }
            return;
        case Phase::WriteScratchpad:
            if (take_bit(bit, byte) && ++index_ == 3) phase_ = Phase::Done;
            return;
        default:
            return;
    }
}

}  // namespace kestrel::fuzz
