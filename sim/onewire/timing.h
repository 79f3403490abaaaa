/*
 * The data-sheet timing windows of standard speed and the checker that judges
 * the master against them. The slot decoder (slots.h) measures; the checker
 * holds the limits and the rules, and keeps what broke them.
 */
#ifndef KESTREL_SIM_ONEWIRE_TIMING_H
#define KESTREL_SIM_ONEWIRE_TIMING_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "onewire/line.h"
#include "time/watchers.h"

namespace kestrel::sim {

/* Standard-speed windows of the data sheet, in ns. */
struct TimingLimits {
    Nanos reset_low_min = 480 * kUs;     // tRSTL: a shorter low resets nothing
    Nanos reset_high_min = 480 * kUs;    // tRSTH: reported as a margin only
    Nanos slot_low_max = 120 * kUs;      // longest low that is still a slot (tLOW0 max)
    Nanos slot_min = 60 * kUs;           // tSLOT
    Nanos low0_min = 60 * kUs;           // tLOW0
    Nanos low1_max = 15 * kUs;           // tLOW1
    Nanos low_min = 1 * kUs;             // tLOW1 / tINIT minimum
    Nanos sample_max = 15 * kUs;         // tRDV: the master must sample before this
    Nanos recovery_min = 1 * kUs;        // tREC
    Nanos device_sample = 30 * kUs;      // typical write sample of a part: splits a low between 15 and 60
    Nanos presence_wait_max = 60 * kUs;  // tPDHIGH: a part answers a reset's release by then
};

/* A timing window the master broke. All but ResetHighShort are violations
 * (a real part may misread the bus); ResetHighShort is a margin. */
enum class Window : std::uint8_t {
    ResetTooShort,         // low longer than a slot but shorter than tRSTL
    Write0Low,             // write-0 low outside tLOW0
    Write1Low,             // write-1 low over 15 us
    LowTooShort,           // slot low under 1 us
    SlotTooShort,          // falling edge to falling edge under tSLOT
    SampleLate,            // read sampled later than tRDV after the falling edge
    SampleWhileMasterLow,  // the master read the line while it held it low itself
    RecoveryTooShort,      // line high under tREC before a falling edge
    SlotDuringPresence,    // a slot overlapping a presence pulse
    MasterDrivesHigh,      // push-pull high on an open-drain bus
    ResetHighShort,        // margin: line released after a reset for less than tRSTH
};

const char *to_string(Window window);
constexpr bool is_margin(Window w) {
    return w == Window::ResetHighShort;
}

struct Finding {
    Window window;
    Nanos when;    // the start of the slot or reset it concerns (or the event itself)
    Nanos figure;  // the measured length
    Nanos min;     // window bounds; max 0 = no upper bound
    Nanos max;
    /* One line: "1.234567 ms write-1 low 20.000 us, window 1.000..15.000 us". */
    std::string describe() const;
};

class TimingChecker {
  public:
    TimingChecker() = default;
    /* Not copied: a copy would settle the original's held-back judgement (pending_). */
    TimingChecker(const TimingChecker &) = delete;
    TimingChecker &operator=(const TimingChecker &) = delete;

    /* Whoever holds back a judgement it has not made yet (the slot decoder's
     * classification of a released slot, decided when someone could see it):
     * settle() makes every judgement that is due by now. */
    class Pending {
      public:
        virtual void settle() = 0;

      protected:
        ~Pending() = default;
    };

    const std::vector<Finding> &violations() const {
        settle();
        return violations_;
    }
    const std::vector<Finding> &margins() const {
        settle();
        return margins_;
    }
    std::size_t violation_count() const { return violations().size(); }
    std::size_t margin_count() const { return margins().size(); }
    std::size_t count(Window w) const;
    bool clean() const { return violations().empty(); }
    void clear();

    const TimingLimits &limits() const { return limits_; }
    void set_limits(const TimingLimits &limits) {
        settle();
        limits_ = limits;
    }

    /* Called at each finding as it is recorded (a --trace prints them live). */
    void on_finding(std::function<void(const Finding &)> fn) {
        settle();
        on_finding_ = std::move(fn);
    }
    /* More listeners beside on_finding's (a log, an expectation): each gets every
     * finding for as long as its handle is kept. */
    using Watch = sim::Watch;
    [[nodiscard]] Watch watch(std::function<void(const Finding &)> fn) {
        settle();
        return watchers_.add(std::move(fn));
    }
    /* Nobody is told of a finding as it is made: when one is made cannot be seen. */
    bool unwatched() const { return !on_finding_ && watchers_.empty(); }
    /* The decoder holds a judgement back (null: none). */
    void set_pending(Pending *p) { pending_ = p; }

    void add(const Finding &f);

    // --- the rules, fed by the slot decoder as it measures (inline: the pass is a compare) ---
    void master_drove_high(Nanos t);
    /* The master let go after a low of `low` that is no reset (under tRSTL). */
    void slot_released(Nanos start, Nanos low) {
        if (low > limits_.slot_low_max) found(Window::ResetTooShort, start, low, limits_.reset_low_min, 0);
    }
    void reset_high(Nanos released, Nanos high);
    void slot_during_presence(Nanos t, Nanos since_release);
    /* The master sampled while it held the line low itself; offset from the slot's fall (or 0). */
    void sampled_while_low(Nanos t, Nanos offset);
    /* The first sample of a slot, `offset` after its falling edge. */
    void first_sample(Nanos slot_start, Nanos offset) {
        if (offset > limits_.sample_max) found(Window::SampleLate, slot_start, offset, 0, limits_.sample_max);
    }
    /* A slot's kind is known: a write slot's low must keep its window, any slot's the minimum. */
    void slot_classified(Nanos start, Nanos master_low, bool write) {
        if ((write && master_low > limits_.low1_max) || master_low < limits_.low_min)
            low_broken(start, master_low, write);
    }
    /* Falling edge to the next falling edge at t, and the line's high time before it. */
    void slot_end(Nanos start, Nanos length, Nanos t, Nanos recovery) {
        if (length < limits_.slot_min || recovery < limits_.recovery_min)
            end_broken(start, length, t, recovery);
    }

    /* The recorder counts the violations of each transaction. */
    void on_violation(std::function<void()> fn) { on_violation_ = std::move(fn); }

  private:
    void settle() const {
        if (pending_ != nullptr) pending_->settle();
    }
    void record(const Finding &f);
    void found(Window w, Nanos when, Nanos figure, Nanos min, Nanos max);
    void low_broken(Nanos start, Nanos master_low, bool write);
    void end_broken(Nanos start, Nanos length, Nanos t, Nanos recovery);

    TimingLimits limits_;
    std::vector<Finding> violations_;
    std::vector<Finding> margins_;
    std::function<void(const Finding &)> on_finding_;
    Watchers<Finding> watchers_;
    std::function<void()> on_violation_;
    Pending *pending_ = nullptr;
};

}  // namespace kestrel::sim

#endif
