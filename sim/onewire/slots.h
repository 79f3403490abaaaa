/*
 * The slot decoder: from the line's events to resets, presence pulses and
 * time slots, measured and handed to the timing checker.
 *
 * It works from the master's drive, the line level, the master's samples and
 * the devices' drives (with their cause), so it knows who pulled the line low
 * and when the master looked. A slot is classified once its kind is certain:
 * at the master's sample (a read slot), or once the master has released the
 * line and the shortest legal slot (60 us) has passed (a write slot; decided
 * by the master's low time). Slot length and recovery are known only at the
 * next falling edge and are filled in then.
 */
#ifndef KESTREL_SIM_ONEWIRE_SLOTS_H
#define KESTREL_SIM_ONEWIRE_SLOTS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "onewire/line.h"
#include "onewire/timing.h"

namespace kestrel::sim {

enum class BitKind : std::uint8_t { Write0, Write1, Read };
const char *to_string(BitKind kind);

/* What the protocol expects of the next slot, as far as it can tell. */
enum class SlotHint : std::uint8_t { Unknown, Write, Read };

struct BitRecord {
    Nanos start;  // the master's falling edge
    BitKind kind;
    bool value;                     // written bit, or the level the master sampled
    Nanos master_low;               // how long the master held the line low
    bool master_low_known = true;   // false in a capture's read-0: the master's low hides under the part's
    std::optional<Nanos> line_low;  // falling edge to the line's rise (a device may stretch it)
    std::optional<Nanos> sample;    // first master sample, from the falling edge
    unsigned samples = 0;
    std::optional<Nanos> slot;      // falling edge to the next master falling edge
    std::optional<Nanos> recovery;  // line high before that next falling edge
};

struct PresenceRecord {
    DriverId who;
    Nanos start;                  // absolute
    Nanos delay;                  // from the reset's release (tPDHIGH)
    std::optional<Nanos> length;  // tPDLOW; empty while the pulse lasts
};

struct ResetRecord {
    Nanos start;  // the master's falling edge
    Nanos low;    // tRSTL
    std::vector<PresenceRecord> presences;
    unsigned samples = 0;                   // master samples between the release and the next slot
    std::optional<Nanos> first_low_sample;  // from the release: when the master first saw a presence
    std::optional<Nanos> high;              // release to the next master falling edge (tRSTH)
    Nanos released() const { return start + low; }
    bool presence_seen() const { return first_low_sample.has_value(); }
};

/* Where the slot decoder's records go (the recorder). */
class SlotSink {
  public:
    /* The master released a reset low: a new transaction. Returns the record
     * to fill in as the line goes on (presences, samples, the high time). */
    virtual ResetRecord *reset(const ResetRecord &r) = 0;
    /* A slot's kind is certain at t. Returns where the record is kept, so that
     * its slot length and recovery can be filled in, or nullptr. */
    virtual BitRecord *slot(const BitRecord &b, Nanos t) = 0;
    /* A presence pulse of the open transaction ended at t. */
    virtual void presence_ended(Nanos t) = 0;
    /* What kind of slot the open transaction expects next (a capture's slots are told by it). */
    virtual SlotHint next_slot() const { return SlotHint::Unknown; }

  protected:
    ~SlotSink() = default;
};

class SlotDecoder final : private TimingChecker::Pending {
  public:
    SlotDecoder(Scheduler &clock, TimingChecker &checker, SlotSink &sink);
    ~SlotDecoder();
    SlotDecoder(const SlotDecoder &) = delete;
    SlotDecoder &operator=(const SlotDecoder &) = delete;

    /* A capture of the line alone (a logic analyser's): Level events only, no
     * drives and no samples. A low that falls within tPDHIGH (plus
     * `resolution`, the capture's sample period) of a reset's release is the
     * parts' presence; any other fall starts a slot, classified when the line
     * rises: by what the protocol expects next (the sink's hint) and its low
     * time; without a hint a low between tLOW1 and tLOW0 is a part's read-0. */
    void set_waveform_only(bool on, Nanos resolution = 0) {
        settle();
        waveform_ = on;
        resolution_ = resolution;
    }
    bool waveform_only() const { return waveform_; }
    /* Whether the sink keeps what slot() returns (else a slot is only judged). */
    void set_records(bool keep) {
        settle();
        records_ = keep;
    }
    /* A released write slot's kind is certain once the shortest slot has
     * passed. Where nobody can see when it is decided (no records, nobody told
     * of findings as they come), the decision waits for whatever comes next
     * in the slot (its sample, the next fall, a reader of the checker) instead
     * of a timer of its own; any other event in the slot first decides it as
     * the timer would have, in the timer's place among equal times. On by
     * default; off, every released slot arms the timer. */
    void set_shortcut(bool on) {
        settle();
        shortcut_ = on;
    }
    bool shortcut() const { return shortcut_; }

    /* Inline: the line's every event comes here. */
    void feed(const LineEvent &e) {
        if (waveform_) {
            if (e.kind == LineEvent::Kind::Level) waveform_level(e.t, e.level);
            return;
        }
        switch (e.kind) {
            case LineEvent::Kind::Drive:
                e.who == kMasterId ? master_drive(e.t, e.drive) : device_drive(e.t, e.who, e.drive, e.cause);
                break;
            case LineEvent::Kind::Level:
                level(e.t, e.level);
                break;
            case LineEvent::Kind::Sample:
                sample(e.t, e.level);
                break;
            case LineEvent::Kind::Attach:
            case LineEvent::Kind::Detach:
                break;
        }
    }
    /* The same events, typed: the line calls these when nobody keeps its
     * events as such (no edge list, no subscriber). Not for a capture. */
    void master_drive(Nanos t, PinDrive drive) {
        if (drive == PinDrive::High) drove_high(t);
        const bool low = drive == PinDrive::Low;
        if (low && !master_low_) {
            master_fall(t);
            master_low_ = true;
        } else if (!low && master_low_) {
            master_low_ = false;
            master_release(t);
        }
    }
    void device_drive(Nanos t, DriverId who, PinDrive drive, DriveCause cause) {
        if (drive == PinDrive::Low ? cause == DriveCause::Presence && reset_ != nullptr : !pulses_.empty())
            presence_edge(t, who, drive, cause);
    }
    void level(Nanos t, bool level) {
        const bool rose = level && !level_;
        level_ = level;
        if (rose) line_rose(t);
    }
    void sample(Nanos t, bool level) {
        // Most samples look at an idle line past the shortest slot: nothing to note.
        if (!master_low_ && !awaiting_first_slot_ &&
            (!slot_.active || t - slot_.start >= checker_.limits().slot_min))
            return;
        slot_sample(t, level);
    }

    /* A presence pulse is going on (a device's release may end it). */
    bool pulse_open() const { return !pulses_.empty(); }
    /* Classifies a slot whose kind is still open as if it ended now. */
    void flush();
    /* The sink closed its transaction: its reset record is no longer to be filled in. */
    void transaction_closed();
    /* The sink dropped this record (history limit), or all of them. */
    void forget(const BitRecord *record);
    void forget_all();
    /* The sink moved its records: the slot's (if it has one) is now `last_bit`,
     * the open transaction's reset (if there is one) `reset`. */
    void relocated(BitRecord *last_bit, ResetRecord *reset);

  private:
    struct OpenSlot {
        bool active = false;
        Nanos start = 0;
        bool released = false;
        Nanos master_low = 0;
        bool classified = false;
        std::optional<Nanos> line_low;
        std::optional<Nanos> sample;
        bool sample_value = true;
        unsigned samples = 0;
        BitRecord *record = nullptr;  // once classified
    };
    struct Pulse {
        DriverId who;
        std::size_t index;  // into the reset's presences
    };

    // TimingChecker::Pending: the held-back classification, if it is due by now
    void settle() override;
    void hold_back(Nanos due);
    void drove_high(Nanos t);
    void line_rose(Nanos t) {
        line_rose_at_ = t;
        if (slot_.active && !slot_.line_low) {
            slot_.line_low = t - slot_.start;
            if (slot_.record) slot_.record->line_low = slot_.line_low;
        }
    }
    void master_fall(Nanos t);
    void master_release(Nanos t);
    void slot_sample(Nanos t, bool level);
    void presence_edge(Nanos t, DriverId who, PinDrive drive, DriveCause cause);
    void classify(Nanos t);
    /* classify() where no record is kept: the checker's judgement alone (a
     * read slot is one with a sample). */
    void judge(Nanos t) {
        classify_timer_.disarm();
        if (held_) {
            held_ = false;
            checker_.set_pending(nullptr);
        }
        checker_.slot_classified(slot_.start, slot_.released ? slot_.master_low : t - slot_.start,
                                 !slot_.sample);
        slot_.classified = true;
        slot_.record = nullptr;
    }
    void waveform_level(Nanos t, bool level);
    bool waveform_read(Nanos low) const;
    void close_slot(Nanos t, Nanos recovery) {
        if (!slot_.classified) classify(t);
        const Nanos length = t - slot_.start;
        if (slot_.record) {
            slot_.record->slot = length;
            slot_.record->recovery = recovery;
        }
        checker_.slot_end(slot_.start, length, t, recovery);
        slot_.active = false;
    }

    Scheduler &clock_;
    TimingChecker &checker_;
    SlotSink &sink_;

    bool master_low_ = false;
    bool level_ = true;
    Nanos line_rose_at_ = 0;
    OpenSlot slot_;
    ResetRecord *reset_ = nullptr;      // the open transaction's reset, while it is open
    bool awaiting_first_slot_ = false;  // between a reset's release and the next falling edge
    std::vector<Pulse> pulses_;         // presence pulses still going on
    Scheduler::Timer classify_timer_;   // a released slot's kind is certain at tSLOT
    bool waveform_ = false;
    Nanos resolution_ = 0;
    bool records_ = true;
    bool shortcut_ = true;
    // the classification held back instead of classify_timer_ (held_ while it is)
    bool held_ = false;
    Nanos held_due_ = 0;
    std::uint64_t held_order_ = 0;
};

}  // namespace kestrel::sim

#endif
