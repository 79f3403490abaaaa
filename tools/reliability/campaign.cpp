/*
 * Strikes console commands with bus faults at chosen moments and records how each case ends. For a
 * pair of command and fault, CommandRun::run first runs the command without a fault and logs the
 * line's edges; points_for picks edges from such a log, and run_case repeats the command for each
 * pick, with inject triggered at that edge. The rig is shared between cases: warm_up puts in new
 * sensors, mend lifts the fault, and dead_ makes the next case build a new rig. The faultless run
 * must come first, because it also sets pass_, which times the repeated mode's waits.
 */
#include "campaign.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>

#include "board/uart0.h"
#include "campaign_run.h"
#include "onewire/bus.h"
#include "start.h"

namespace kestrel::reliability {

namespace campaign_run {

// Brings the firmware to the state the cases start from: menu shown, all sensors chosen if the
// command needs it, one search done. rows_ holds sensor indexes in the order of the search's rows;
// rows_[0] is the part struck unless the target rotates.
void CommandRun::new_rig() {
    // The log was made on the old rig's line, so it goes first.
    log_.reset();
    rig_.reset();
    std::vector<sim::Ds18b20Config> sensors;
    for (unsigned i = 0; i < 5; i++) {
        sim::Ds18b20Config c;
        c.seed = 0x51 + i;
        c.temperature = kTemps[i];
        c.conversion_scale = cfg_.conversion_scale;
        c.copy_status = command_ == ConsoleCommand::CopyStatus;
        sensors.push_back(c);
    }
    rig_ = std::make_unique<Bench>(cfg_.platform, sensors);
    rig_->board().onewire().recorder().set_history_limit(64);
    rig_->board().onewire().recorder().set_keep_edges(false);
    log_ = std::make_unique<EdgeLog>(rig_->board().onewire());
    dead_ = false;

    await_menu(*rig_, "campaign");
    if (command_ == ConsoleCommand::RepeatAll) all_sensors(*rig_, "campaign");
    rows_ = search_five(*rig_, "campaign");
    order_.clear();
    for (std::size_t i = 0; i < rig_->sensor_count(); i++) order_.push_back(rig_->sensor(i).rom());
    std::sort(order_.begin(), order_.end(), search_before);
    rig_->run_for(20 * kMs);
}

Nanos CommandRun::bound() const {
    switch (command_) {
        case ConsoleCommand::Measure:
            return kMeasureBound;
        case ConsoleCommand::Search:
            return kSearchBound;
        default:
            return kSettingBound;
    }
}

// at is the time of the triggering edge. Faults other than a flip wait on the board's clock for
// inj.offset, and a glitch is undone inj.glitch after that, so a fault marked as a glitch must be
// of a kind for which mend_of gives a counterpart.
void CommandRun::inject(const Injection &inj, Nanos at) {
    sim::Ds18b20 &part = rig_->sensor(inj.target);
    sim::OneWireLine &line = rig_->board().onewire();
    const sim::FaultKind kind = fault_.kind;
    if (kind == sim::FaultKind::Flip) {
        sim::apply(kind, line, &part, 0);  // before the part answers this very slot
        return;
    }
    rig_->board().clock().at(at + inj.offset, [this, &part, &line, inj, kind] {
        sim::apply(kind, line, &part);
        if (fault_.glitch) {
            rig_->board().clock().after(
                inj.glitch, [&line, &part, kind] { sim::apply(*sim::mend_of(kind), line, &part); });
        }
    });
}

// Does not ask which fault was used or whether it fired: a part unplugged ahead of a replug is put
// back too, and a missed convert still pending is cancelled before it can hit a later command.
void CommandRun::mend() {
    rig_->board().onewire().set_short(false);
    for (std::size_t i = 0; i < rig_->sensor_count(); i++) {
        sim::Ds18b20 &s = rig_->sensor(i);
        if (!s.attached()) s.replug();
        s.set_stuck_conversion(false);
        s.miss_next_convert(false);
    }
}

void CommandRun::note_memory() {
    const Memory m = rig_->memory();
    Memory &w = result_.worst;
    w.stack_known = m.stack_known;
    w.heap_known = m.heap_known;
    w.stack_used = std::max(w.stack_used, m.stack_used);
    w.stack_reserved = m.stack_reserved;
    w.heap_used = std::max(w.heap_used, m.heap_used);
    w.heap_reserved = m.heap_reserved;
}

// Starts each case with new parts, so that what a fault left in a sensor does not carry over.
// Throws if the preparation gets no answer, since the case could not be judged from there.
void CommandRun::warm_up() {
    Bench &rig = *rig_;
    for (std::size_t i = 0; i < rig.sensor_count(); i++) rig.replace_sensor(i);
    rig.run_for(2 * kMs);

    // Parts out of the box hold 85 C: a reading first, so that they hold a real one.
    auto wait_for = [&](std::size_t from, MsgKind kind, Nanos limit) {
        // from is the output size before the key, so older lines cannot match. Waiting for the
        // transmitter to go idle keeps the tail of this answer out of the case's own output.
        return rig.run_while_not(
            [&] {
                for (const Message &m : messages_since(from))
                    if (m.kind == kind) return rig.board().uart0().tx_idle();
                return false;
            },
            limit);
    };
    if (command_ == ConsoleCommand::Measure) {
        const std::size_t from = rig.output().size();
        rig.type("1");
        if (!wait_for(from, MsgKind::Reading, kMeasureBound))
            throw std::runtime_error("campaign: warm-up reading");
    } else if (copies()) {
        const std::size_t from = rig.output().size();
        rig.type("9");  // settings that differ from the EEPROM, for the copy to show
        if (!wait_for(from, MsgKind::Hotovo, kSettingBound))
            throw std::runtime_error("campaign: warm-up setting");
    }
    rig.run_for(5 * kMs);
}

// Runs a command that ends with one answer. Returns false after a core fault or a hang, when res
// is final and run_case skips the memory figures; true once the answer is judged and the next key
// has been tried.
bool CommandRun::key_once(std::size_t from, std::size_t target, const std::function<void()> &keep_baseline,
                          CaseResult &res) {
    Bench &rig = *rig_;
    held_in_last_transaction_ = false;
    Nanos fell = 0;
    // Tracks whether the target held the setting at a master read since the last reset. A master
    // low of 480 us or more clears the flag on release; a 60 us write-0 low does not.
    sim::LineSubscription sampler = rig.board().onewire().subscribe([&](const sim::LineEvent &e) {
        if (e.kind == sim::LineEvent::Kind::Sample) {
            held_in_last_transaction_ = held_in_last_transaction_ || holds_setting(rig.sensor(target));
        } else if (e.kind == sim::LineEvent::Kind::Drive && e.who == sim::kMasterId) {
            if (e.drive == sim::PinDrive::Low) {
                fell = e.t;
            } else if (e.t - fell >= 480 * sim::kUs) {
                held_in_last_transaction_ = false;  // a reset: a new transaction
            }
        }
    });
    rig.type(keys_typed(command_));
    const bool in_time = rig.run_while_not([&] { return answered(from); }, bound());
    sampler.reset();
    keep_baseline();
    log_->stop();
    if (rig.halted()) {
        res.outcome = Outcome::CoreFault;
        res.detail = rig.halt_reason();
        dead_ = true;
        return false;
    }
    if (!in_time) {
        // Lifting the fault and waiting 10 s more tells a command that recovers from one that is
        // stuck; only the stuck one costs a new rig.
        mend();
        const bool late = rig.run_while_not([&] { return answered(from); }, 10 * sim::kSec);
        res.outcome = Outcome::Hang;
        res.detail = late ? "answered only after the fault was mended" : "no answer at all";
        if (!late) dead_ = true;
        return false;
    }
    rig.run_for(20 * kMs);  // a copy into the EEPROM takes 10 ms inside the part
    // Judged with the fault still in place; next_key comes after mend, so it tests whether the
    // firmware works again on a mended bus.
    res.outcome = judge(from, target, res.detail);
    mend();
    rig.run_for(5 * kMs);
    const Outcome next = next_key(res.detail);
    // No answer to the next key overrides the verdict, while a phantom replaces only an acceptable
    // one, so that a worse finding is kept.
    if (next == Outcome::NoAnswer) {
        res.outcome = next;
        dead_ = true;
    } else if (next == Outcome::Phantom && acceptable(res.outcome)) {
        res.outcome = next;
    }
    return true;
}

// Key 2 starts the mode and key 2 again stops it. fired is a reference so that the wait sees the
// trigger set it; if the edge never comes, the wait runs out and the case is judged all the same.
void CommandRun::repeated_mode(bool plain, bool injected, const bool &fired, std::size_t from,
                               const std::function<void()> &keep_baseline, CaseResult &res) {
    Bench &rig = *rig_;
    rig.type("2");
    if (plain) {
        // Two passes and a bit without a fault: the length of a pass.
        std::vector<Nanos> ends;
        auto lines = [&] {
            ends.clear();
            for (const Message &m : messages_since(from))
                if (m.kind == MsgKind::Reading) ends.push_back(m.end);
            return ends.size();
        };
        if (!rig.run_while_not([&] { return lines() > 2 * per_pass(); }, 20 * sim::kSec))
            throw std::runtime_error("campaign: the repeated mode printed too little");
        // With five readings a pass, the wait ends at the eleventh and the length is ends[5] -
        // ends[0], from one reading to the same place a pass later.
        pass_ = ends[per_pass()] - ends[0];
    } else if (!injected) {
        rig.run_for(3 * pass_);
    } else {
        rig.run_while_not([&] { return fired; }, 4 * pass_ + 3 * sim::kSec);
        rig.run_for(pass_ + 1300 * kMs);
    }
    keep_baseline();
    log_->stop();
    const Nanos mended_at = rig.now();
    res.outcome = judge_repeated(from, mended_at, res.detail);
    mend();
    // The mode has to be off before the next case types 2, or that key would stop it instead of
    // starting it. Without a StreamOff the rig is given up.
    const std::size_t off_from = rig.output().size();
    rig.type("2");
    const bool off = wait_message(rig, off_from, MsgKind::StreamOff, kRepeatOffBound);
    rig.run_for(20 * kMs);
    if (!off) {
        res.outcome = Outcome::NoAnswer;
        res.detail += "; key 2 unanswered";
        dead_ = true;
    }
}

// Takes one case from warm-up to verdict. base, if given, receives the logged edges; absent keeps
// a sensor unplugged during the command, which is how the baseline for a replug is made.
CaseResult CommandRun::run_case(const std::optional<Injection> &inj, unsigned point, Baseline *base,
                                std::optional<std::size_t> absent) {
    CaseResult res{command_,
                   fault_,
                   point,
                   inj ? inj->edge : 0,
                   inj ? inj->offset : 0,
                   inj ? to_string(inj->kind) : "",
                   Outcome::Correct,
                   ""};
    if (dead_) new_rig();
    warm_up();
    Bench &rig = *rig_;
    const std::size_t target = inj ? inj->target : rows_[0];
    // The injection plugs this part in again, so it must be missing from the start.
    if (inj && fault_.kind == sim::FaultKind::Replug) rig.sensor(target).unplug();
    if (absent) rig.sensor(*absent).unplug();
    const std::size_t from = rig.output().size();
    const Nanos key_at = rig.now();
    key_at_ = key_at;
    bool fired = false;
    log_->start(base != nullptr);
    if (inj) {
        // The edge is found by its number, not its time, so the traffic before the fault has to
        // match the baseline's.
        log_->trigger_at(inj->edge, [this, &fired, i = *inj](Nanos t) {
            fired = true;
            inject(i, t);
        });
    }
    auto keep_baseline = [&] {
        if (!base) return;
        base->edges = log_->edges();
        const std::vector<int> of = measurement_of(log_->transactions());
        base->measurement.clear();
        // Transactions count from 1, with 0 for an edge outside them, which is marked -1. Times
        // become relative to the key.
        for (auto &e : base->edges) {
            base->measurement.push_back(e.transaction == 0 ? -1 : of[e.transaction - 1]);
            e.t -= key_at;
        }
        mark_polls(base->edges);
    };

    if (!repeated()) {
        if (!key_once(from, target, keep_baseline, res)) return res;
    } else {
        repeated_mode(!inj && !absent, inj.has_value(), fired, from, keep_baseline, res);
    }
    if (rig.halted()) {
        res.outcome = Outcome::CoreFault;
        res.detail = rig.halt_reason();
        dead_ = true;
    }
    note_memory();
    // Checked last, so a memory overrun replaces the other verdicts that get this far.
    if (!rig.memory().within()) res.outcome = Outcome::Memory;
    return res;
}

// Turns one group's share of the points into injections: with 12 points and 5 groups, group 1 has
// points 1, 6 and 11. The result is shorter, or empty, if the baseline has no edge the fault could
// use.
std::vector<Injection> CommandRun::points_for(unsigned group, const Baseline &base, unsigned first_point) {
    const unsigned groups = rotating() ? 5 : 1;
    // The points of this group: every groups-th from first_point.
    std::vector<unsigned> mine;
    for (unsigned p = first_point; p < cfg_.points; p += groups) mine.push_back(p);
    // Candidate edges: the command's traffic; in the repeated mode the second
    // pass, and with all sensors the measurement of this group's row.
    std::vector<std::size_t> proto, polls;
    bool polled = false;  // the measurement's status polls have begun
    for (std::size_t i = 0; i < base.edges.size(); i++) {
        const Edge &e = base.edges[i];
        if (e.kind == EdgeKind::Open) continue;
        if (repeated()) {
            const int m = base.measurement[i];
            // Measurements count from 0: with five a pass, group 2 wants number 7, the third of
            // the second pass.
            const int want = int(per_pass() + (command_ == ConsoleCommand::RepeatAll ? group : 0));
            if (m != want) continue;
        }
        polled = polled || e.poll;
        if (fault_.kind == sim::FaultKind::Flip && e.kind != EdgeKind::Read) continue;
        // A CONVERT T not heard is struck before the part has heard it.
        if (fault_.kind == sim::FaultKind::Deaf && polled) continue;
        if (fault_.polls && !e.poll) continue;
        (e.poll ? polls : proto).push_back(i);
    }
    // A quarter of the points in the status polls, the rest spread over the
    // other traffic from its first edge (the first reset) to its last.
    const unsigned n = unsigned(mine.size());
    // 3 points give 1 poll and 2 others; a single point goes to the other traffic. If one list is
    // empty, the other takes all the points.
    const unsigned n_poll = polls.empty() ? 0 : (n + 2) / 4;
    const unsigned n_proto = proto.empty() ? 0 : n - n_poll;
    std::vector<Injection> out;
    for (unsigned j = 0; j < n; j++) {
        std::size_t i = SIZE_MAX;
        if (j < n_proto) {
            // Even steps that include both ends: 3 points over 101 edges give 0, 50 and 100. A
            // single point is handled apart because the step would divide by zero.
            i = n_proto == 1
                    ? proto.front()
                    : proto[std::size_t(double(j) * double(proto.size() - 1) / double(n_proto - 1) + 0.5)];
        } else if (!polls.empty()) {
            const unsigned k = j - n_proto;
            // The middle of equal shares: 2 points over 8 polls give 2 and 6.
            i = polls[std::min(polls.size() - 1, std::size_t((k + 0.5) * double(polls.size()) /
                                                             double(std::max(1u, n - n_proto))))];
        }
        if (i == SIZE_MAX) continue;  // nothing of that kind (no read slot in a write command)
        const unsigned p = mine[j];
        Injection inj;
        inj.edge = i;
        inj.kind = base.edges[i].kind;
        inj.offset = fault_.kind == sim::FaultKind::Flip ? 0
                     : inj.kind == EdgeKind::Reset       ? kResetOffset[p % 4]
                                                         : kSlotOffset[p % 4];
        // p / 4 shifts the pairing every four points, so points 0 to 15 combine each offset index
        // with each glitch index once.
        inj.glitch = kGlitch[(p + p / 4) % 4];
        inj.target = rotating() ? rows_[group] : rows_[0];
        out.push_back(inj);
    }
    return out;
}

void CommandRun::run() {
    if (fault_.kind == sim::FaultKind::Deaf && !converts()) return;  // nothing it could strike
    new_rig();
    Baseline base;
    const CaseResult plain = run_case(std::nullopt, 0, &base);
    // Both the injection points and pass_ come from this run, so nothing after it would mean
    // anything if it went wrong.
    if (plain.outcome != Outcome::Correct) {
        throw std::runtime_error(std::string("campaign: ") + to_string(command_) +
                                 " without a fault: " + to_string(plain.outcome) + " " + plain.detail);
    }
    const unsigned groups = rotating() ? 5 : 1;
    std::vector<Injection> injections;
    for (unsigned g = 0; g < groups && g < cfg_.points; g++) {
        const std::size_t target = rotating() ? rows_[g] : rows_[0];
        Baseline without;  // a replug meets a bus without its part: that traffic gives the points
        const bool replug = fault_.kind == sim::FaultKind::Replug;
        // Run for its edges alone; the verdict is dropped.
        if (replug) run_case(std::nullopt, 0, &without, target);
        for (const Injection &inj : points_for(g, replug ? without : base, g)) injections.push_back(inj);
    }
    for (unsigned p = 0; p < injections.size(); p++) {
        // p is the place in the joined list, not the number that chose offset and glitch: with 10
        // points in 5 full groups, case 1 was made from point 5.
        CaseResult c = run_case(injections[p], p, nullptr);
        if (cfg_.progress) cfg_.progress(c);
        result_.cases.push_back(std::move(c));
    }
    result_.virtual_time += rig_->now();
}

}  // namespace campaign_run

// Takes the pairs one after another, each adding its cases to the same result. An exception from
// one of them ends the campaign without a result.
CampaignResult run_campaign(const CampaignConfig &config) {
    CampaignResult result;
    result.platform = config.platform;
    result.points = config.points;
    const auto start = std::chrono::steady_clock::now();
    for (ConsoleCommand c : config.commands) {
        for (const CampaignFault &f : config.faults) {
            campaign_run::CommandRun run(config, c, f, result);
            run.run();
        }
    }
    result.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

}  // namespace kestrel::reliability
