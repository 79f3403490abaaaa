/*
 * Turns slot and reset measurements that break a limit into findings, stores them as violations or
 * margins, and formats them as text. The decoder's measurements pass through the rule methods to
 * found() and record(), which stores a finding before telling listeners. Entry points used from
 * outside the rules settle first, so a judgement held back by the decoder lands before the lists
 * are read or changed.
 */
#include "onewire/timing.h"

#include <cstdio>
#include <string>

#include "time/format.h"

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

std::string Finding::describe() const {
    char at[32];
    std::snprintf(at, sizeof at, "%.6f ms ", static_cast<double>(when) / 1e6);
    std::string s = std::string(at) + (is_margin(window) ? "margin: " : "VIOLATION: ") + to_string(window);
    // A zero bound means there is none: a late sample has min 0 and max 15 us and prints a window,
    // while a short slot has max 0 and prints only its minimum.
    if (max != 0) return s + " " + us_3dp(figure) + " us, window " + us_3dp(min) + ".." + us_3dp(max) + " us";
    if (min != 0) return s + " " + us_3dp(figure) + " us, minimum " + us_3dp(min) + " us";
    return s + " (at " + us_3dp(figure) + " us)";
}

std::size_t TimingChecker::count(Window w) const {
    settle();
    std::size_t n = 0;
    for (const auto &f : violations_) n += f.window == w;
    for (const auto &f : margins_) n += f.window == w;
    return n;
}

void TimingChecker::clear() {
    // Settling before the clear discards a judgement already due; otherwise it would turn up later
    // in the emptied lists.
    settle();
    violations_.clear();
    margins_.clear();
}

void TimingChecker::add(const Finding &f) {
    settle();
    record(f);
}

void TimingChecker::record(const Finding &f) {
    (is_margin(f.window) ? margins_ : violations_).push_back(f);
    if (on_finding_) on_finding_(f);
    watchers_(f);
}

// Does not settle, unlike add(): the rules also run from inside the decoder's settle().
void TimingChecker::found(Window w, Nanos when, Nanos figure, Nanos min, Nanos max) {
    record(Finding{w, when, figure, min, max});
    if (!is_margin(w) && on_violation_) on_violation_();
}

void TimingChecker::master_drove_high(Nanos t) {
    found(Window::MasterDrivesHigh, t, 0, 0, 0);
}

void TimingChecker::reset_high(Nanos released, Nanos high) {
    if (high < limits_.reset_high_min)
        found(Window::ResetHighShort, released, high, limits_.reset_high_min, 0);
}

void TimingChecker::slot_during_presence(Nanos t, Nanos since_release) {
    found(Window::SlotDuringPresence, t, since_release, 0, 0);
}

void TimingChecker::sampled_while_low(Nanos t, Nanos offset) {
    found(Window::SampleWhileMasterLow, t, offset, 0, 0);
}

// With the default limits, a write low of 20 us is reported against the write-1 window and one of
// 45 us against the write-0 window. From 60 us up it is a valid write-0 and adds nothing.
void TimingChecker::low_broken(Nanos start, Nanos low, bool write) {
    const TimingLimits &lim = limits_;
    if (write && low > lim.low1_max) {
        if (low < lim.device_sample) {
            found(Window::Write1Low, start, low, lim.low_min, lim.low1_max);  // read as a 1
        } else if (low < lim.low0_min) {
            found(Window::Write0Low, start, low, lim.low0_min, lim.slot_low_max);
        }
    }
    if (low < lim.low_min) found(Window::LowTooShort, start, low, lim.low_min, 0);
}

// The two checks are independent, so one slot can yield two findings: the short slot is dated at
// its start, the short recovery at the falling edge that ended it.
void TimingChecker::end_broken(Nanos start, Nanos length, Nanos t, Nanos recovery) {
    if (length < limits_.slot_min) found(Window::SlotTooShort, start, length, limits_.slot_min, 0);
    if (recovery < limits_.recovery_min)
        found(Window::RecoveryTooShort, t, recovery, limits_.recovery_min, 0);
}

}  // namespace kestrel::sim
