#include "onewire/slots.h"

namespace kestrel::sim {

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

SlotDecoder::SlotDecoder(Scheduler &clock, TimingChecker &checker, SlotSink &sink)
    : clock_(clock), checker_(checker), sink_(sink), classify_timer_(clock, [this] {
          if (slot_.active && slot_.released && !slot_.classified) classify(clock_.now());
      }) {}

SlotDecoder::~SlotDecoder() {
    if (held_) checker_.set_pending(nullptr);
}

void SlotDecoder::hold_back(Nanos due) {
    held_ = true;
    held_due_ = due;
    held_order_ = clock_.take_order();
    checker_.set_pending(this);
}

/* Decides the held-back classification if the timer would have by now: it
 * would have run before anything later, and before an event of its own time
 * unless that one holds an earlier place (an event at this time that runs now).
 * Else the timer takes over, in its place. */
void SlotDecoder::settle() {
    if (!held_) return;
    held_ = false;
    checker_.set_pending(nullptr);
    if (!slot_.active || !slot_.released || slot_.classified) return;
    const Nanos now = clock_.now();
    if (now > held_due_ ||
        (now == held_due_ && !(clock_.dispatching() && clock_.running_order() < held_order_))) {
        classify(held_due_);
    } else {
        classify_timer_.arm_at(held_due_, held_order_);
    }
}

void SlotDecoder::drove_high(Nanos t) {
    settle();
    checker_.master_drove_high(t);
}

void SlotDecoder::transaction_closed() {
    reset_ = nullptr;
    pulses_.clear();
}

void SlotDecoder::forget(const BitRecord *record) {
    // The slot itself stays open: it is still measured and judged, but its later values are no
    // longer recorded.
    if (slot_.record == record) slot_.record = nullptr;
}

// A null pointer stays null, since it means the slot is unclassified or its record was dropped;
// setting it would write this slot's values into another record.
void SlotDecoder::relocated(BitRecord *last_bit, ResetRecord *reset) {
    if (slot_.record) slot_.record = last_bit;
    if (reset_) reset_ = reset;
}

void SlotDecoder::forget_all() {
    transaction_closed();
    slot_.record = nullptr;
}

void SlotDecoder::master_fall(Nanos t) {
    held_ = false;  // the slot's end decides it now (close_slot), as the timer would have by now
    checker_.set_pending(nullptr);
    // The master's drive event comes before the level change it causes, so
    // level_ is still the line before this edge.
    const Nanos recovery = level_ ? t - line_rose_at_ : 0;
    if (slot_.active) close_slot(t, recovery);
    if (awaiting_first_slot_) {
        awaiting_first_slot_ = false;
        if (reset_) {
            reset_->high = t - reset_->released();
            checker_.reset_high(reset_->released(), *reset_->high);
        }
    }
    if (!pulses_.empty() && reset_) checker_.slot_during_presence(t, t - reset_->released());
    // A new slot (field by field: cheaper than assigning a fresh OpenSlot).
    slot_.active = true;
    slot_.start = t;
    slot_.released = false;
    slot_.master_low = 0;
    slot_.classified = false;
    slot_.line_low.reset();
    slot_.sample.reset();
    slot_.sample_value = true;
    slot_.samples = 0;
    slot_.record = nullptr;
}

void SlotDecoder::master_release(Nanos t) {
    if (!slot_.active) return;
    const TimingLimits &lim = checker_.limits();
    const Nanos low = t - slot_.start;
    if (low >= lim.reset_low_min) {
        classify_timer_.disarm();
        ResetRecord r{};
        r.start = slot_.start;
        r.low = low;
        slot_ = OpenSlot{};
        reset_ = sink_.reset(r);
        awaiting_first_slot_ = true;
        return;
    }
    slot_.released = true;
    slot_.master_low = low;
    checker_.slot_released(slot_.start, low);
    if (slot_.sample || t >= slot_.start + lim.slot_min) {
        classify(t);
    } else if (shortcut_ && !records_ && !waveform_ && checker_.unwatched()) {
        hold_back(slot_.start + lim.slot_min);
    } else {
        classify_timer_.arm_at(slot_.start + lim.slot_min);
    }
}

void SlotDecoder::slot_sample(Nanos t, bool level) {
    const TimingLimits &lim = checker_.limits();
    if (master_low_) checker_.sampled_while_low(t, slot_.active ? t - slot_.start : 0);
    if (awaiting_first_slot_) {
        if (reset_) {
            ++reset_->samples;
            if (!level && !reset_->first_low_sample) reset_->first_low_sample = t - reset_->released();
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
        if (!master_low_) checker_.first_sample(slot_.start, offset);
    }
    if (!slot_.released) return;
    if (!records_ && !waveform_) {
        judge(t);
    } else {
        classify(t);
    }
}

void SlotDecoder::presence_edge(Nanos t, DriverId who, PinDrive drive, DriveCause cause) {
    settle();
    if (drive == PinDrive::Low) {
        if (cause != DriveCause::Presence || !reset_) return;
        if (slot_.active)  // open from the master's first falling edge after the reset
            checker_.slot_during_presence(t, t - reset_->released());
        reset_->presences.push_back(PresenceRecord{who, t, t - reset_->released(), std::nullopt});
        pulses_.push_back(Pulse{who, reset_->presences.size() - 1});
        return;
    }
    for (auto it = pulses_.begin(); it != pulses_.end(); ++it) {
        if (it->who != who) continue;
        if (reset_) {
            PresenceRecord &p = reset_->presences[it->index];
            p.length = t - p.start;
            sink_.presence_ended(t);
        }
        pulses_.erase(it);
        return;
    }
}

void SlotDecoder::classify(Nanos t) {
    if (!records_ && !waveform_) {
        judge(t);
        return;
    }
    classify_timer_.disarm();
    if (held_) {
        held_ = false;
        checker_.set_pending(nullptr);
    }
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
    } else if (waveform_ && waveform_read(low)) {
        // Back high by tRDV is a 1; a longer low is a part's 0, under which the
        // master's own low is hidden.
        b.kind = BitKind::Read;
        b.value = low < lim.sample_max;
        b.master_low_known = b.value;
    } else if (low <= lim.low1_max || low < lim.device_sample) {
        b.kind = BitKind::Write1;  // a part sampling at its typical point sees a 1
        b.value = true;
    } else {
        b.kind = BitKind::Write0;
        b.value = false;
    }
    checker_.slot_classified(b.start, low, b.kind != BitKind::Read);
    slot_.classified = true;
    slot_.record = sink_.slot(b, t);
}

void SlotDecoder::flush() {
    settle();
    if (slot_.active && slot_.released && !slot_.classified) classify(clock_.now());
}

bool SlotDecoder::waveform_read(Nanos low) const {
    const TimingLimits &lim = checker_.limits();
    switch (sink_.next_slot()) {
        case SlotHint::Read:
            return true;
        case SlotHint::Write:
            return false;
        case SlotHint::Unknown:
            break;
    }
    // No master writes a low this long that is not a 0 (tLOW0 is 60 us and more).
    return low > lim.low1_max && low < lim.low0_min;
}

void SlotDecoder::waveform_level(Nanos t, bool level) {
    if (level == level_) return;
    if (!level) {
        if (reset_ && awaiting_first_slot_ && reset_->presences.empty() &&
            t - reset_->released() <= checker_.limits().presence_wait_max + resolution_) {
            // One low however many parts answer: their pulses overlap on the line.
            reset_->presences.push_back(
                PresenceRecord{kUnknownDriver, t, t - reset_->released(), std::nullopt});
            pulses_.push_back(Pulse{kUnknownDriver, reset_->presences.size() - 1});
            level_ = false;
            return;
        }
        master_fall(t);  // level_ is still the line before the edge: the recovery is measured
        master_low_ = true;
        level_ = false;
        return;
    }
    level_ = true;
    line_rose(t);
    if (!pulses_.empty()) {
        if (reset_) {
            PresenceRecord &p = reset_->presences[pulses_.front().index];
            p.length = t - p.start;
            sink_.presence_ended(t);
        }
        pulses_.clear();
        return;
    }
    if (!master_low_ || !slot_.active) return;
    master_low_ = false;
    const Nanos low = t - slot_.start;
    if (low >= checker_.limits().reset_low_min) {
        master_release(t);
        return;
    }
    slot_.released = true;
    slot_.master_low = low;
    checker_.slot_released(slot_.start, low);
    classify(t);
}

}  // namespace kestrel::sim
