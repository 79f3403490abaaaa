/*
 * Inside the fault campaign (tools/reliability only): the run of one command
 * and one fault over its injection points, shared by campaign.cpp (the runs)
 * and campaign_judge.cpp (what the console showed against the parts).
 */
#ifndef KESTREL_RELIABILITY_CAMPAIGN_RUN_H
#define KESTREL_RELIABILITY_CAMPAIGN_RUN_H

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "campaign.h"
#include "edge_log.h"
#include "oracles/console_grammar.h"
#include "oracles/reference.h"

namespace kestrel::reliability::campaign_run {

using oracle::ConsoleRecogniser;
using oracle::Message;
using oracle::MsgKind;
using sim::kMs;
using sim::kUs;
using sim::Nanos;

/* Temperatures on the half degree: every resolution shows them exactly. */
constexpr double kTemps[5] = {21.5, -3.5, 30.0, 18.5, 44.0};
constexpr Nanos kGlitch[4] = {5 * kUs, 50 * kUs, 600 * kUs, 5 * kMs};
constexpr Nanos kResetOffset[4] = {150 * kUs, 515 * kUs, 560 * kUs, 800 * kUs};
constexpr Nanos kSlotOffset[4] = {1 * kUs, 8 * kUs, 30 * kUs, 70 * kUs};
/* How long each command may take to answer: a measurement waits at most 10000
 * status polls (1.1 s); five search passes and the listing take 0.3 s. */
constexpr Nanos kMeasureBound = 2 * sim::kSec;
constexpr Nanos kSearchBound = 1500 * kMs;
constexpr Nanos kSettingBound = 500 * kMs;
constexpr Nanos kNextKeyBound = 1 * sim::kSec;
constexpr Nanos kRepeatOffBound = 4 * sim::kSec;

inline int shown(double celsius) {
    const auto raw = static_cast<std::uint16_t>(sim::Ds18b20::quantise(celsius, 12));
    return oracle::ref_hundredths(std::uint8_t(raw & 0xFF), std::uint8_t(raw >> 8));
}

inline bool search_before(const sim::RomCode &a, const sim::RomCode &b) {
    for (unsigned i = 0; i < 64; i++) {
        if (sim::rom_bit(a, i) != sim::rom_bit(b, i)) return !sim::rom_bit(a, i);
    }
    return false;
}

struct Injection {
    std::size_t edge = 0;
    Nanos offset = 0;
    Nanos glitch = 0;
    std::size_t target = 0;  // sensor index
    EdgeKind kind = EdgeKind::Open;
};

/* A run without a fault: the master's edges from the key on, and the
 * measurement each belongs to (repeated modes). */
struct Baseline {
    std::vector<Edge> edges;
    std::vector<int> measurement;  // per edge
};

class CommandRun {
  public:
    CommandRun(const CampaignConfig &config, ConsoleCommand command, CampaignFault fault,
               CampaignResult &result)
        : cfg_(config), command_(command), fault_(fault), result_(result) {}
    void run();

  private:
    void new_rig();
    /* The console from byte `from` on, parsed, with the time of each message. */
    ConsoleRecogniser parsed(std::size_t from) const {
        ConsoleRecogniser r;
        const std::string &out = rig_->output();
        for (std::size_t i = from; i < out.size(); i++) r.feed(std::uint8_t(out[i]), rig_->output_times()[i]);
        return r;
    }
    std::vector<Message> messages_since(std::size_t from) const { return parsed(from).messages(); }
    bool answered(std::size_t from) const;
    Nanos bound() const;
    bool repeated() const {
        return command_ == ConsoleCommand::RepeatOne || command_ == ConsoleCommand::RepeatAll;
    }
    unsigned per_pass() const { return command_ == ConsoleCommand::RepeatAll ? 5 : 1; }
    bool rotating() const {
        return command_ == ConsoleCommand::RepeatAll || command_ == ConsoleCommand::Search;
    }
    bool copies() const { return command_ == ConsoleCommand::Copy || command_ == ConsoleCommand::CopyStatus; }
    /* Whether the command starts conversions, for the faults that strike one. */
    bool converts() const { return command_ == ConsoleCommand::Measure || repeated(); }
    /* The setting of keys 7 (in the EEPROM), 8 and 9 (in the scratchpad of a powered part). */
    bool holds_setting(const sim::Ds18b20 &part) const {
        if (copies()) {
            const auto e = part.eeprom();
            return e.th == 100 && e.tl == 0 && (e.config & 0x60) == 0x00;
        }
        const auto pad = part.scratchpad();
        return part.attached() && pad[2] == 100 && pad[3] == 0 &&
               part.resolution() == (command_ == ConsoleCommand::Res12 ? 12 : 9);
    }
    /* The fault took the part's power: its power-on scratchpad (85.00 C) is then the reading it sends. */
    bool lost_power() const {
        return fault_.kind == sim::FaultKind::Unplug || fault_.kind == sim::FaultKind::Replug ||
               fault_.kind == sim::FaultKind::PowerOnReset;
    }
    /* One point, or with no injection a run without a fault (`absent`: one part
     * unplugged throughout, as a replug finds the bus). */
    CaseResult run_case(const std::optional<Injection> &inj, unsigned point, Baseline *base,
                        std::optional<std::size_t> absent = std::nullopt);
    /* Fresh parts, and the reading or setting before the key that a judge compares with. */
    void warm_up();
    /* A key that answers once (1, 4, 7, 8, 9); false when the case ends there (a hang, a core fault). */
    bool key_once(std::size_t from, std::size_t target, const std::function<void()> &keep_baseline,
                  CaseResult &res);
    /* The repeated mode: on with key 2, judged, off again. `plain`: no fault, the pass is measured. */
    void repeated_mode(bool plain, bool injected, const bool &fired, std::size_t from,
                       const std::function<void()> &keep_baseline, CaseResult &res);
    void inject(const Injection &inj, Nanos at);
    void mend();
    Outcome judge(std::size_t from, std::size_t target, std::string &detail);
    /* The part's reading read in [from, to) came from the conversion it started in that time. */
    static bool fresh(const sim::Ds18b20 &part, Nanos from, Nanos to);
    Outcome judge_repeated(std::size_t from, Nanos until, std::string &detail);
    Outcome next_key(std::string &detail);
    std::vector<Injection> points_for(unsigned group, const Baseline &base, unsigned first_point);
    void note_memory();

    const CampaignConfig &cfg_;
    ConsoleCommand command_;
    CampaignFault fault_;
    bool held_in_last_transaction_ = false;  // the part held the setting at a sample after the last reset
    CampaignResult &result_;
    std::unique_ptr<Bench> rig_;
    std::unique_ptr<EdgeLog> log_;
    std::vector<std::size_t> rows_;    // sensor in each list row
    std::vector<sim::RomCode> order_;  // every sensor's code in search order
    Nanos pass_ = 0;                   // a pass of the repeated mode without faults
    Nanos key_at_ = 0;                 // when the case's key was typed
    bool dead_ = false;                // the rig cannot go on (a hang, a fault)
};

}  // namespace kestrel::reliability::campaign_run

#endif
