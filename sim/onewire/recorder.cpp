#include "onewire/recorder.h"

#include <cstdio>
#include <type_traits>

namespace kestrel::sim {

const char *to_string(Window window) {
    switch (window) {
        case Window::ResetTooShort:
            return "reset low too short";
        case Window::Write0Low:
            return "write-0 low";
        case Window::Write1Low:
            return "write-1 low";
        case Window::LowTooShort:
            return "slot low too short";
        case Window::SlotTooShort:
            return "slot too short";
        case Window::SampleLate:
            return "read sampled late";
        case Window::SampleWhileMasterLow:
            return "sample while the master holds the line low";
        case Window::RecoveryTooShort:
            return "recovery too short";
        case Window::SlotDuringPresence:
            return "slot during a presence pulse";
        case Window::MasterDrivesHigh:
            return "master drives the line high";
        case Window::ResetHighShort:
            return "line high after reset below tRSTH";
    }
    return "?";
}

const char *to_string(BitKind kind) {
    switch (kind) {
        case BitKind::Write0:
            return "write-0";
        case BitKind::Write1:
            return "write-1";
        case BitKind::Read:
            return "read";
    }
    return "?";
}

std::string Finding::describe() const {
    char buf[160];
    const double t_ms = static_cast<double>(when) / 1e6;
    const double fig = static_cast<double>(figure) / 1e3;
    int n;
    if (max != 0) {
        n = std::snprintf(buf, sizeof buf, "%.6f ms %s %s %.3f us, window %.3f..%.3f us", t_ms,
                          is_margin(window) ? "margin:" : "VIOLATION:", to_string(window), fig,
                          static_cast<double>(min) / 1e3, static_cast<double>(max) / 1e3);
    } else if (min != 0) {
        n = std::snprintf(buf, sizeof buf, "%.6f ms %s %s %.3f us, minimum %.3f us", t_ms,
                          is_margin(window) ? "margin:" : "VIOLATION:", to_string(window), fig,
                          static_cast<double>(min) / 1e3);
    } else {
        n = std::snprintf(buf, sizeof buf, "%.6f ms %s %s (at %.3f us)", t_ms,
                          is_margin(window) ? "margin:" : "VIOLATION:", to_string(window), fig);
    }
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::size_t TimingChecker::count(Window w) const {
    std::size_t n = 0;
    for (const auto &f : violations_) n += f.window == w;
    for (const auto &f : margins_) n += f.window == w;
    return n;
}

void TimingChecker::clear() {
    violations_.clear();
    margins_.clear();
}

void TimingChecker::add(const Finding &f) {
    (is_margin(f.window) ? margins_ : violations_).push_back(f);
    if (on_finding_) on_finding_(f);
    for (const auto &w : watchers_) w.second(f);
}

Recorder::Recorder(Scheduler &clock, TimingChecker &checker) : clock_(clock), checker_(checker) {}

Recorder::~Recorder() {
    cancel_timer();
}

void Recorder::set_history_limit(std::size_t n) {
    limit_ = n;
    trim(edges_);
    trim(bits_);
    trim(bytes_);
    trim(transactions_);
}

template <class T>
void Recorder::trim(std::deque<T> &list) {
    if (limit_ == 0) return;
    while (list.size() > limit_) {
        if constexpr (std::is_same_v<T, BitRecord>) {
            if (slot_.record == &list.front()) slot_.record = nullptr;
        }
        list.pop_front();
    }
}

void Recorder::cancel_timer() {
    if (timer_) {
        clock_.cancel(*timer_);
        timer_.reset();
    }
}

void Recorder::violation(Window w, Nanos when, Nanos figure, Nanos min, Nanos max) {
    checker_.add(Finding{w, when, figure, min, max});
    if (!is_margin(w) && open_) ++transactions_.back().violations;
}

Transaction &Recorder::tx() {
    if (!open_) open_transaction(std::nullopt, clock_.now());
    return transactions_.back();
}

void Recorder::open_transaction(std::optional<ResetRecord> reset, Nanos t) {
    Transaction x;
    x.start = t;
    x.end = reset ? reset->released() : t;
    x.reset = std::move(reset);
    phase_ = x.reset ? Phase::RomCommand : Phase::Raw;
    transactions_.push_back(std::move(x));
    open_ = true;
    trim(transactions_);
    acc_[0] = acc_[1] = 0;
    nacc_[0] = nacc_[1] = 0;
    pacc_ = 0;
    pn_ = 0;
    dacc_[0] = dacc_[1] = 0;
    dn_[0] = dn_[1] = 0;
}

void Recorder::close_transaction() {
    if (!open_) return;
    open_ = false;
    presences_.clear();
    if (on_transaction_) on_transaction_(transactions_.back());
    for (const auto &w : watchers_) w.second(transactions_.back());
}

void Recorder::feed(const LineEvent &e) {
    if (keep_edges_) {
        edges_.push_back(e);
        trim(edges_);
    }
    switch (e.kind) {
        case LineEvent::Kind::Drive:
            if (e.who == kMasterId) {
                if (e.drive == PinDrive::High) violation(Window::MasterDrivesHigh, e.t, 0, 0, 0);
                const bool low = e.drive == PinDrive::Low;
                if (low && !master_low_) {
                    master_fall(e.t);
                    master_low_ = true;
                } else if (!low && master_low_) {
                    master_low_ = false;
                    master_release(e.t);
                }
            } else {
                presence_edge(e);
            }
            break;
        case LineEvent::Kind::Level: {
            const bool rose = e.level && !level_;
            level_ = e.level;
            if (rose) {
                line_rose_ = e.t;
                if (slot_.active && !slot_.line_low) {
                    slot_.line_low = e.t - slot_.start;
                    if (slot_.record) slot_.record->line_low = slot_.line_low;
                }
            }
            break;
        }
        case LineEvent::Kind::Sample:
            sample(e.t, e.level);
            break;
        case LineEvent::Kind::Attach:
        case LineEvent::Kind::Detach:
            break;
    }
}

void Recorder::master_fall(Nanos t) {
    // The master's drive event comes before the level change it causes, so
    // level_ is still the line before this edge.
    const Nanos recovery = level_ ? t - line_rose_ : 0;
    if (slot_.active) close_slot(t, recovery);
    if (after_reset_) {
        after_reset_ = false;
        if (open_ && transactions_.back().reset) {
            ResetRecord &r = *transactions_.back().reset;
            r.high = t - r.released();
            if (*r.high < checker_.limits().reset_high_min)
                violation(Window::ResetHighShort, r.released(), *r.high, checker_.limits().reset_high_min, 0);
        }
    }
    if (!presences_.empty() && open_ && transactions_.back().reset)
        violation(Window::SlotDuringPresence, t, t - transactions_.back().reset->released(), 0, 0);
    slot_ = OpenSlot{};
    slot_.active = true;
    slot_.start = t;
}

void Recorder::master_release(Nanos t) {
    if (!slot_.active) return;
    const TimingLimits &lim = checker_.limits();
    const Nanos low = t - slot_.start;
    if (low >= lim.reset_low_min) {
        cancel_timer();
        ResetRecord r{};
        r.start = slot_.start;
        r.low = low;
        slot_ = OpenSlot{};
        close_transaction();
        open_transaction(std::move(r), t - low);
        after_reset_ = true;
        return;
    }
    slot_.released = true;
    slot_.master_low = low;
    if (low > lim.slot_low_max) violation(Window::ResetTooShort, slot_.start, low, lim.reset_low_min, 0);
    if (slot_.sample || t >= slot_.start + lim.slot_min) {
        classify(t);
    } else {
        timer_ = clock_.at(slot_.start + lim.slot_min, [this] {
            timer_.reset();
            if (slot_.active && slot_.released && !slot_.classified) classify(clock_.now());
        });
    }
}

void Recorder::sample(Nanos t, bool level) {
    const TimingLimits &lim = checker_.limits();
    if (master_low_) violation(Window::SampleWhileMasterLow, t, slot_.active ? t - slot_.start : 0, 0, 0);
    if (after_reset_) {
        if (open_ && transactions_.back().reset) {
            ResetRecord &r = *transactions_.back().reset;
            ++r.samples;
            if (!level && !r.first_low_sample) r.first_low_sample = t - r.released();
        }
        return;
    }
    if (!slot_.active) return;
    const Nanos offset = t - slot_.start;
    // Past the shortest slot the master is looking at an idle line.
    if (!master_low_ && offset >= lim.slot_min) return;
    ++slot_.samples;
    if (slot_.classified) {
        if (slot_.record) ++slot_.record->samples;
        return;
    }
    if (!slot_.sample) {
        slot_.sample = offset;
        slot_.sample_value = level;
        if (!master_low_ && offset > lim.sample_max)
            violation(Window::SampleLate, slot_.start, offset, 0, lim.sample_max);
    }
    if (slot_.released) classify(t);
}

void Recorder::presence_edge(const LineEvent &e) {
    if (e.drive == PinDrive::Low) {
        if (e.cause != DriveCause::Presence || !open_ || !transactions_.back().reset) return;
        ResetRecord &r = *transactions_.back().reset;
        if (slot_.active)  // open from the master's first falling edge after the reset
            violation(Window::SlotDuringPresence, e.t, e.t - r.released(), 0, 0);
        r.presences.push_back(PresenceRecord{e.who, e.t, e.t - r.released(), std::nullopt});
        presences_.push_back(ActivePresence{e.who, r.presences.size() - 1});
        return;
    }
    for (auto it = presences_.begin(); it != presences_.end(); ++it) {
        if (it->who != e.who) continue;
        if (open_ && transactions_.back().reset) {
            Transaction &x = transactions_.back();
            PresenceRecord &p = x.reset->presences[it->index];
            p.length = e.t - p.start;
            x.end = e.t;
        }
        presences_.erase(it);
        return;
    }
}

void Recorder::classify(Nanos t) {
    cancel_timer();
    const TimingLimits &lim = checker_.limits();
    BitRecord b{};
    b.start = slot_.start;
    b.master_low = slot_.released ? slot_.master_low : t - slot_.start;
    b.line_low = slot_.line_low;
    b.sample = slot_.sample;
    b.samples = slot_.samples;
    const Nanos low = b.master_low;
    if (slot_.sample) {
        b.kind = BitKind::Read;
        b.value = slot_.sample_value;
    } else if (low <= lim.low1_max) {
        b.kind = BitKind::Write1;
        b.value = true;
    } else if (low < lim.device_sample) {
        // A part sampling at its typical point still sees a 1.
        b.kind = BitKind::Write1;
        b.value = true;
        violation(Window::Write1Low, b.start, low, lim.low_min, lim.low1_max);
    } else {
        b.kind = BitKind::Write0;
        b.value = false;
        if (low < lim.low0_min) violation(Window::Write0Low, b.start, low, lim.low0_min, lim.slot_low_max);
    }
    if (low < lim.low_min) violation(Window::LowTooShort, b.start, low, lim.low_min, 0);
    bits_.push_back(b);
    trim(bits_);
    slot_.record = &bits_.back();
    slot_.classified = true;
    tx().end = t;
    decode(bits_.back());
}

void Recorder::close_slot(Nanos t, Nanos recovery) {
    if (!slot_.classified) classify(t);
    const TimingLimits &lim = checker_.limits();
    const Nanos length = t - slot_.start;
    if (slot_.record) {
        slot_.record->slot = length;
        slot_.record->recovery = recovery;
    }
    if (length < lim.slot_min) violation(Window::SlotTooShort, slot_.start, length, lim.slot_min, 0);
    if (recovery < lim.recovery_min) violation(Window::RecoveryTooShort, t, recovery, lim.recovery_min, 0);
    slot_.active = false;
}

void Recorder::add_byte(Direction dir, std::uint8_t value, Nanos start) {
    bytes_.push_back(ByteRecord{start, dir, value});
    trim(bytes_);
    Transaction &x = transactions_.back();
    (dir == Direction::ToDevices ? x.written : x.read).push_back(value);
}

void Recorder::decode(const BitRecord &bit) {
    Transaction &x = tx();
    const bool w = bit.kind != BitKind::Read;
    const int d = w ? 0 : 1;
    const unsigned v = bit.value ? 1u : 0u;

    // Link layer: whole bytes per direction.
    if (nacc_[d] == 0) byte_start_[d] = bit.start;
    acc_[d] = static_cast<std::uint8_t>(acc_[d] | v << nacc_[d]);
    ++(w ? x.written_bits : x.read_bits);
    if (++nacc_[d] == 8) {
        add_byte(w ? Direction::ToDevices : Direction::ToMaster, acc_[d], byte_start_[d]);
        acc_[d] = 0;
        nacc_[d] = 0;
    }

    // Protocol layer. Anything that does not fit the expected slot kind ends
    // decoding until the next reset (the link layer goes on).
    auto take = [&](unsigned bits) {
        pacc_ |= static_cast<std::uint64_t>(v) << pn_;
        if (++pn_ < bits) return false;
        pn_ = 0;
        return true;
    };
    auto rom_of = [](std::uint64_t a) {
        RomCode r{};
        for (int i = 0; i < 8; ++i) r[i] = static_cast<std::uint8_t>(a >> (8 * i));
        return r;
    };
    switch (phase_) {
        case Phase::RomCommand:
            if (!w) {
                phase_ = Phase::Raw;
            } else if (take(8)) {
                const auto cmd = static_cast<std::uint8_t>(pacc_);
                pacc_ = 0;
                x.rom_command = cmd;
                switch (cmd) {
                    case 0x55:
                        phase_ = Phase::MatchRom;
                        break;
                    case 0x33:
                        phase_ = Phase::ReadRom;
                        break;
                    case 0xCC:
                        phase_ = Phase::Function;
                        break;
                    case 0xF0:
                    case 0xEC:
                        phase_ = Phase::Search;
                        break;
                    default:
                        phase_ = Phase::Raw;
                        break;
                }
            }
            break;
        case Phase::MatchRom:
        case Phase::ReadRom:
            if (w != (phase_ == Phase::MatchRom)) {
                phase_ = Phase::Raw;
            } else if (take(64)) {
                x.rom = rom_of(pacc_);
                pacc_ = 0;
                phase_ = Phase::Function;
            }
            break;
        case Phase::Search:
            // per position: read (bit), read (complement), write (direction)
            if (w != (pn_ == 2)) {
                phase_ = Phase::Raw;
            } else if (pn_ == 0) {
                step_.bit = bit.value;
                pn_ = 1;
            } else if (pn_ == 1) {
                step_.complement = bit.value;
                pn_ = 2;
            } else {
                step_.direction = bit.value;
                pacc_ |= static_cast<std::uint64_t>(v) << x.search.size();
                x.search.push_back(step_);
                pn_ = 0;
                if (x.search.size() == 64) {
                    x.rom = rom_of(pacc_);
                    phase_ = Phase::Raw;  // the master must reset after a search
                }
            }
            break;
        case Phase::Function:
            if (!w) {
                phase_ = Phase::Raw;
            } else if (take(8)) {
                x.function_command = static_cast<std::uint8_t>(pacc_);
                pacc_ = 0;
                phase_ = Phase::Data;
            }
            break;
        case Phase::Data:
            if (!w) x.data_read_bits.push_back(bit.value);
            dacc_[d] = static_cast<std::uint8_t>(dacc_[d] | v << dn_[d]);
            if (++dn_[d] == 8) {
                (w ? x.data_written : x.data_read).push_back(dacc_[d]);
                dacc_[d] = 0;
                dn_[d] = 0;
            }
            break;
        case Phase::Raw:
            break;
    }
}

void Recorder::flush() {
    if (slot_.active && slot_.released && !slot_.classified) classify(clock_.now());
}

void Recorder::finish() {
    flush();
    close_transaction();
}

void Recorder::clear() {
    edges_.clear();
    bits_.clear();
    bytes_.clear();
    transactions_.clear();
    open_ = false;
    slot_.record = nullptr;
    presences_.clear();
}

}  // namespace kestrel::sim
