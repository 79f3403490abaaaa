/*
 * Runs a console command of the firmware on a simulated board, strikes a fault at chosen moments
 * of its bus traffic and classifies what the console then shows. run_campaign() makes one
 * CommandRun per pair of command and fault. Its fault-free baseline supplies the master's edges,
 * points_for() picks some of them, and run_case() repeats the command once per pick with the fault
 * tied to that edge. The rig is reused between cases and rebuilt when `dead_` is set. The baseline
 * must come first, as it also measures the pass length that the repeated modes wait by.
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
#include "console_grammar.h"
#include "edge_log.h"
#include "onewire/bus.h"
#include "reference.h"

namespace kestrel::reliability {

using oracle::ConsoleRecogniser;
using oracle::Message;
using oracle::MsgKind;
using sim::kMs;
using sim::kUs;
using sim::Nanos;

const char *to_string(ConsoleCommand c) {
    switch (c) {
        case ConsoleCommand::Measure:
            return "measure";
        case ConsoleCommand::Search:
            return "search";
        case ConsoleCommand::Copy:
            return "copy to EEPROM";
        case ConsoleCommand::Res12:
            return "12-bit resolution";
        case ConsoleCommand::Res9:
            return "9-bit resolution";
        case ConsoleCommand::RepeatOne:
            return "repeated, one sensor";
        case ConsoleCommand::RepeatAll:
            return "repeated, all sensors";
    }
    return "?";
}

// Serves the report and, for the commands that are not repeated, as the text run_case() types. "6
// 2" is a label only: new_rig() types the 6 and run_case() the 2.
const char *key_label(ConsoleCommand c) {
    switch (c) {
        case ConsoleCommand::Measure:
            return "1";
        case ConsoleCommand::Search:
            return "4";
        case ConsoleCommand::Copy:
            return "7";
        case ConsoleCommand::Res12:
            return "8";
        case ConsoleCommand::Res9:
            return "9";
        case ConsoleCommand::RepeatOne:
            return "2";
        case ConsoleCommand::RepeatAll:
            return "6 2";
    }
    return "?";
}

const char *to_string(Outcome o) {
    switch (o) {
        case Outcome::Correct:
            return "correct";
        case Outcome::Chyba:
            return "Chyba";
        case Outcome::Fewer:
            return "fewer found";
        case Outcome::NotApplied:
            return "Hotovo, not applied";
        case Outcome::Wrong:
            return "wrong";
        case Outcome::Duplicate:
            return "a part listed twice";
        case Outcome::PowerOn85:
            return "85.00 C after a power loss";
        case Outcome::Phantom:
            return "code of no part listed";
        case Outcome::Hang:
            return "hang";
        case Outcome::NoAnswer:
            return "next key unanswered";
        case Outcome::CoreFault:
            return "core fault";
        case Outcome::Memory:
            return "stack or heap over";
    }
    return "?";
}

// An honest failure counts as acceptable: an error message, a shorter list, or 85.00 C from a part
// that lost its power. What remains is an answer that misleads, or a firmware that stops working;
// campaign_findings() lists those.
bool acceptable(Outcome o) {
    return o == Outcome::Correct || o == Outcome::Chyba || o == Outcome::Fewer || o == Outcome::PowerOn85;
}

unsigned CellCounts::total() const {
    unsigned t = 0;
    for (unsigned v : n) t += v;
    return t;
}

// Scans every case on each call. The outcome's numeric value is the index into the cell, so the
// array must cover the whole enumeration.
CellCounts CampaignResult::count(ConsoleCommand c, const CampaignFault &f) const {
    CellCounts cell;
    for (const auto &k : cases) {
        if (k.command == c && k.fault == f) cell.n[static_cast<std::size_t>(k.outcome)]++;
    }
    return cell;
}

std::size_t CampaignResult::unacceptable() const {
    return std::size_t(std::count_if(cases.begin(), cases.end(),
                                     [](const CaseResult &c) { return !acceptable(c.outcome); }));
}

// Cases are appended and memory figures take the larger value, while both times are added: two
// parts of 60 s give 120 s even if they ran side by side. The platform becomes that of `from`.
void merge(CampaignResult &into, const CampaignResult &from) {
    into.platform = from.platform;
    into.points = std::max(into.points, from.points);
    into.cases.insert(into.cases.end(), from.cases.begin(), from.cases.end());
    into.worst.stack_known |= from.worst.stack_known;
    into.worst.heap_known |= from.worst.heap_known;
    into.worst.stack_used = std::max(into.worst.stack_used, from.worst.stack_used);
    into.worst.stack_reserved = std::max(into.worst.stack_reserved, from.worst.stack_reserved);
    into.worst.heap_used = std::max(into.worst.heap_used, from.worst.heap_used);
    into.worst.heap_reserved = std::max(into.worst.heap_reserved, from.worst.heap_reserved);
    into.virtual_time += from.virtual_time;
    into.wall_seconds += from.wall_seconds;
}

namespace {

/* Temperatures on the half degree: every resolution shows them exactly. */
constexpr double kTemps[5] = {21.5, -3.5, 30.0, 18.5, 44.0};
// How long a glitch lasts before it is mended, from a fraction of a 1-Wire slot (5 us) to many
// slots (5 ms).
constexpr Nanos kGlitch[4] = {5 * kUs, 50 * kUs, 600 * kUs, 5 * kMs};
// Delays from the chosen edge to the fault, picked by point number modulo 4. Resets have their
// own, longer set because a reset's low alone lasts at least 480 us, while a slot is over in about
// a tenth of that or a little more.
constexpr Nanos kResetOffset[4] = {150 * kUs, 515 * kUs, 560 * kUs, 800 * kUs};
constexpr Nanos kSlotOffset[4] = {1 * kUs, 8 * kUs, 30 * kUs, 70 * kUs};
/* How long each command may take to answer: a measurement waits at most 10000
 * status polls (1.1 s); five search passes and the listing take 0.3 s. */
constexpr Nanos kMeasureBound = 2 * sim::kSec;
constexpr Nanos kSearchBound = 1500 * kMs;
constexpr Nanos kSettingBound = 500 * kMs;
constexpr Nanos kNextKeyBound = 1 * sim::kSec;
constexpr Nanos kRepeatOffBound = 4 * sim::kSec;

// The reading the console should show, in hundredths of a degree. 21.5 C is 344 sixteenths,
// 0x0158, which goes to the reference as the bytes 0x58 and 0x01 and should give 2150. The
// unsigned cast keeps the two's complement of negative values: -3.5 C is 0xFFC8.
int shown(double celsius) {
    const auto raw = static_cast<std::uint16_t>(sim::Ds18b20::quantise(celsius, 12));
    return oracle::ref_hundredths(std::uint8_t(raw & 0xFF), std::uint8_t(raw >> 8));
}

// Compares from bit 0 up, and the code with a 0 at the first difference comes first, as in a
// 1-Wire search that takes the 0 branch before the 1 branch. Equal codes give false, which
// std::sort requires.
bool search_before(const sim::RomCode &a, const sim::RomCode &b) {
    for (unsigned i = 0; i < 64; i++) {
        if (sim::rom_bit(a, i) != sim::rom_bit(b, i)) return !sim::rom_bit(a, i);
    }
    return false;
}

// One planned strike. `edge` is an index into the baseline's edges, so it finds the same spot only
// because the command's traffic repeats itself up to the moment of the fault.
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
    // Parallel to `edges`, with -1 for an edge that comes before the first transaction.
    std::vector<int> measurement;  // per edge
};

// One command with one fault on its own rig. The cases run one after another on that rig, so each
// has to leave it mended and idle or set `dead_`.
class CommandRun {
  public:
    CommandRun(const CampaignConfig &config, ConsoleCommand command, CampaignFault fault,
               CampaignResult &result)
        : cfg_(config), command_(command), fault_(fault), result_(result) {}
    void run();

  private:
    void new_rig();
    std::string since(std::size_t from) const { return rig_->output().substr(from); }
    /* The console from byte `from` on, parsed, with the time of each message. */
    ConsoleRecogniser parsed(std::size_t from) const {
        // Output bytes and their times are parallel arrays, so one index serves both.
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
    /* The setting of keys 7 (in the EEPROM), 8 and 9 (in the scratchpad of a powered part). */
    bool holds_setting(const sim::Ds18b20 &part) const {
        if (command_ == ConsoleCommand::Copy) {
            // Bits 0x60 of the configuration byte select the resolution, and 0 means 9 bits: the
            // warm-up's key 9 sets that in the scratchpad before key 7 copies it. The EEPROM
            // outlives a power loss, so the part need not be attached.
            const auto e = part.eeprom();
            return e.th == 100 && e.tl == 0 && (e.config & 0x60) == 0x00;
        }
        // The scratchpad does not outlive a power loss, hence the check that the part is attached.
        // Bytes 2 and 3 are the alarm limits TH and TL.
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
    void inject(const Injection &inj, Nanos at);
    void mend();
    Outcome judge(std::size_t from, std::size_t target, std::string &detail);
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
    bool dead_ = false;                // the rig cannot go on (a hang, a fault)
};

void CommandRun::new_rig() {
    // The log goes before the rig because it was built on the rig's 1-Wire line.
    log_.reset();
    rig_.reset();
    std::vector<sim::Ds18b20Config> sensors;
    for (unsigned i = 0; i < 5; i++) {
        sim::Ds18b20Config c;
        c.seed = 0x51 + i;
        c.temperature = kTemps[i];
        c.conversion_scale = cfg_.conversion_scale;
        sensors.push_back(c);
    }
    rig_ = std::make_unique<Bench>(cfg_.platform, sensors);
    rig_->board().onewire().recorder().set_history_limit(64);
    rig_->board().onewire().recorder().set_keep_edges(false);
    log_ = std::make_unique<EdgeLog>(rig_->board().onewire());
    dead_ = false;

    const std::string menu_end = "9 - nastav 9b rozliseni \r\n";
    if (!rig_->run_while_not([&] { return rig_->output().find(menu_end) != std::string::npos; },
                             3 * sim::kSec))
        throw std::runtime_error("campaign: the firmware did not print its menu");
    if (command_ == ConsoleCommand::RepeatAll) {
        rig_->type("6");
        if (!rig_->run_while_not(
                [&] { return rig_->output().find("Mod - vsechny snimac\r\n") != std::string::npos; },
                200 * kMs))
            throw std::runtime_error("campaign: no answer to key 6");
    }
    // This search fixes which sensor stands in which row. Later cases use rows_ to choose the part
    // to strike and to know the temperature a row should show.
    const std::size_t from = rig_->output().size();
    rig_->type("4");
    if (!rig_->run_while_not([&] { return since(from).find("Hotovo\r\n") != std::string::npos; },
                             2 * sim::kSec))
        throw std::runtime_error("campaign: the first search did not end");
    rows_.clear();
    for (const Message &m : messages_since(from)) {
        if (m.kind == MsgKind::ListLine) rows_.push_back(std::size_t(rig_->sensor_of(m.hex)));
    }
    if (rows_.size() != 5) throw std::runtime_error("campaign: the first search did not find five sensors");
    // The sorted codes are what judge() holds a listing against, both for completeness and for its
    // order.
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

bool CommandRun::answered(std::size_t from) const {
    // Waits until the transmitter is idle, so that a message is not judged while its last bytes
    // are still leaving.
    if (!rig_->board().uart0().tx_idle()) return false;
    const ConsoleRecogniser r = parsed(from);
    if (!r.ok()) return true;  // garbled: nothing more to wait for
    for (const Message &m : r.messages()) {
        // Chyba ends the wait for any command. Besides that, a measurement is answered by its
        // reading and the other commands by Hotovo.
        if (command_ == ConsoleCommand::Measure ? (m.kind == MsgKind::Reading || m.kind == MsgKind::Chyba)
                                                : (m.kind == MsgKind::Hotovo || m.kind == MsgKind::Chyba))
            return true;
    }
    return false;
}

// Called from the log's trigger, at the moment of the chosen edge. Faults other than a flip are
// scheduled on the board's clock, and a glitch schedules its own mend once it has struck. `inj` is
// captured by value because the callbacks run after this call has returned.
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

// Undoes the lasting faults whichever of them struck, so callers need not know the kind, and a
// second call changes nothing.
void CommandRun::mend() {
    rig_->board().onewire().set_short(false);
    for (std::size_t i = 0; i < rig_->sensor_count(); i++) {
        sim::Ds18b20 &s = rig_->sensor(i);
        if (!s.attached()) s.replug();
        s.set_stuck_conversion(false);
    }
}

// Classifies the answer to a command that is not repeated. Garbled output comes first, then Chyba,
// which decides even if Hotovo was printed too. Must run before mend(), since a replugged part
// would change what holds_setting() sees.
Outcome CommandRun::judge(std::size_t from, std::size_t target, std::string &detail) {
    const ConsoleRecogniser r = parsed(from);
    if (!r.ok()) {
        detail = "garbled: " + r.error();
        return Outcome::Wrong;
    }
    const std::vector<Message> &msgs = r.messages();
    bool hotovo = false;
    for (const Message &m : msgs) {
        if (m.kind == MsgKind::Chyba) {
            detail = "Chyba";
            return Outcome::Chyba;
        }
        hotovo = hotovo || m.kind == MsgKind::Hotovo;
    }
    switch (command_) {
        case ConsoleCommand::Measure:
            for (const Message &m : msgs) {
                if (m.kind != MsgKind::Reading) continue;
                detail = std::to_string(m.number) + ".snimac: " + oracle::ref_shown(m.hundredths) + " C";
                // Key 1 reads the first row. The five temperatures differ from one another and
                // from 85, so another part's value or a power-on value cannot pass for the right
                // one.
                if (m.number == 1 && m.hundredths == shown(kTemps[rows_[0]])) return Outcome::Correct;
                return m.hundredths == 8500 && lost_power() ? Outcome::PowerOn85 : Outcome::Wrong;
            }
            detail = "no reading";
            return Outcome::Wrong;
        case ConsoleCommand::Search: {
            std::vector<sim::RomCode> listed;
            std::string list;
            for (const Message &m : msgs) {
                if (m.kind != MsgKind::ListLine) continue;
                list += (list.empty() ? "" : " ") + m.hex;
                const int s = rig_->sensor_of(m.hex);
                if (s < 0) {
                    detail = "lists " + m.hex + ", no part's code";
                    return Outcome::Wrong;
                }
                listed.push_back(rig_->sensor(std::size_t(s)).rom());
            }
            detail = "lists " + std::to_string(listed.size()) + ": " + list;
            // Takes each listed part once, in search order. A listing A B A leaves two entries
            // against three listed, so a smaller count means a duplicate.
            std::vector<sim::RomCode> sub;
            for (const auto &c : order_) {
                if (std::find(listed.begin(), listed.end(), c) != listed.end()) sub.push_back(c);
            }
            if (sub.size() < listed.size()) return Outcome::Duplicate;
            // A list that was cut off before Hotovo is wrong even if its lines are right; only a
            // finished list can count as correct or as fewer.
            if (!hotovo) return Outcome::Wrong;
            // A flipped slot can send a pass down another branch first: the same
            // parts, found in another order, are still the truth.
            if (sub != listed) detail += " (in another order)";
            return listed.size() == order_.size() ? Outcome::Correct : Outcome::Fewer;
        }
        default: {
            if (!hotovo) {
                detail = "no verdict";
                return Outcome::Wrong;
            }
            // A part that lost its power during the read-back that found it holding the setting.
            const bool applied = holds_setting(rig_->sensor(target)) || held_in_last_transaction_;
            detail = applied ? "Hotovo" : "Hotovo, the part has other settings";
            return applied ? Outcome::Correct : Outcome::NotApplied;
        }
    }
}

// Classifies a repeated run by pairing printed lines with the measurements seen on the bus. A
// measurement without its line counts as Chyba, and lines that ended after `until` are left out of
// the judgement.
Outcome CommandRun::judge_repeated(std::size_t from, Nanos until, std::string &detail) {
    const ConsoleRecogniser r = parsed(from);
    if (!r.ok()) {
        detail = "garbled: " + r.error();
        return Outcome::Wrong;
    }
    // Each measurement the firmware began must show its line, unless it failed.
    const std::vector<Nanos> began = measurements(log_->transactions());
    std::vector<bool> shown_line(began.size(), false);
    Outcome worst = Outcome::Correct;
    unsigned lines = 0;
    for (const Message &m : r.messages()) {
        // What follows the mend is the recovery: a part plugged back shows up again.
        if (m.kind != MsgKind::Reading || m.end > until) continue;
        lines++;
        const std::string line =
            std::to_string(m.number) + ".snimac: " + oracle::ref_shown(m.hundredths) + " C";
        // Its measurement: the last one begun before the line (the next begins as the line's last bytes
        // leave).
        std::size_t k = began.size();
        while (k > 0 && began[k - 1] + 5 * kMs > m.end) k--;
        if (k == 0) {
            detail = line + " before any measurement";
            return Outcome::Wrong;
        }
        shown_line[k - 1] = true;
        Outcome o = Outcome::Correct;
        // Checked before the temperature, so that rows_.at() below gets a number within one pass.
        if (m.number != (k - 1) % per_pass() + 1) {
            o = Outcome::Wrong;
            detail = line + " for row " + std::to_string((k - 1) % per_pass() + 1);
        } else if (m.hundredths != shown(kTemps[rows_.at(m.number - 1)])) {
            o = m.hundredths == 8500 && lost_power() ? Outcome::PowerOn85 : Outcome::Wrong;
            detail = line;
        }
        // Wrong replaces whatever was noted before, while 85.00 C after a power loss replaces only
        // Correct.
        if (o == Outcome::Wrong || (o != Outcome::Correct && worst == Outcome::Correct)) worst = o;
    }
    if (worst != Outcome::Correct) return worst;
    unsigned missing = 0;
    for (std::size_t k = 0; k < began.size(); k++) {
        // a measurement takes at most 1.2 s (the conversion's bound and two transactions)
        if (began[k] + 1300 * kMs <= until && !shown_line[k]) missing++;
    }
    if (lines == 0 || missing > 0) {
        detail = std::to_string(lines) + " readings, " + std::to_string(missing) + " left out";
        return Outcome::Chyba;
    }
    return Outcome::Correct;
}

// Types key 5 and expects the list of sensors, which shows that the firmware still takes input and
// that a struck search left no invented code behind. Its findings are appended to `detail`, after
// those of the case itself.
Outcome CommandRun::next_key(std::string &detail) {
    const std::size_t from = rig_->output().size();
    rig_->type("5");
    const bool ok = rig_->run_while_not(
        [&] {
            bool header = false;
            for (const Message &m : messages_since(from)) header = header || m.kind == MsgKind::ListHeader;
            // The header alone does not end the wait: the rows follow it, so the output must also
            // have been quiet for 10 ms.
            return header && rig_->board().uart0().tx_idle() &&
                   rig_->now() - rig_->last_output_at() > 10 * kMs;
        },
        kNextKeyBound);
    if (!ok) {
        detail += "; no answer to the next key";
        return Outcome::NoAnswer;
    }
    for (const Message &m : messages_since(from)) {
        if (m.kind == MsgKind::ListLine && rig_->sensor_of(m.hex) < 0) {
            detail += "; the list holds " + m.hex;
            return Outcome::Phantom;
        }
    }
    return Outcome::Correct;
}

// Usage keeps the highest value seen over the cases; the reserved sizes and the known flags are
// simply those of the current rig.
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
    // Has to come before the reference to the rig is taken, because a rebuild replaces the object.
    if (dead_) new_rig();
    Bench &rig = *rig_;
    // Fresh parts for each case, so that settings and readings left by the one before cannot make
    // this one look right.
    for (std::size_t i = 0; i < rig.sensor_count(); i++) rig.replace_sensor(i);
    rig.run_for(2 * kMs);

    // Parts out of the box hold 85 C: a reading first, so that they hold a real one.
    auto wait_for = [&](std::size_t from, MsgKind kind, Nanos limit) {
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
    } else if (command_ == ConsoleCommand::Copy) {
        const std::size_t from = rig.output().size();
        rig.type("9");  // settings that differ from the EEPROM, for the copy to show
        if (!wait_for(from, MsgKind::Hotovo, kSettingBound))
            throw std::runtime_error("campaign: warm-up setting");
    }
    rig.run_for(5 * kMs);

    const std::size_t target = inj ? inj->target : rows_[0];
    // For a replug the part is missing from before the key; the fault itself then plugs it back in
    // the middle of the command.
    if (inj && fault_.kind == sim::FaultKind::Replug) rig.sensor(target).unplug();
    if (absent) rig.sensor(*absent).unplug();
    const std::size_t from = rig.output().size();
    const Nanos key_at = rig.now();
    bool fired = false;
    log_->start(base != nullptr);
    if (inj) {
        // The injection is copied into the callback, while `fired` is shared with this function,
        // which waits for it in the repeated modes.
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
        for (auto &e : base->edges) {
            // Transactions are numbered from 1 in an edge, with 0 for none, so the lookup shifts
            // by one.
            base->measurement.push_back(e.transaction == 0 ? -1 : of[e.transaction - 1]);
            // Edge times become relative to the key press.
            e.t -= key_at;
        }
        mark_polls(base->edges);
    };

    std::string detail;
    Outcome outcome = Outcome::Correct;
    if (!repeated()) {
        held_in_last_transaction_ = false;
        // Follows the bus beside the firmware. A sample taken while the part holds the setting
        // sets the flag, and a master low of 480 us or more, a reset, clears it when released.
        // What remains tells whether the part held the setting during the last transaction's
        // reads, even if it lost power afterwards.
        Nanos fell = 0;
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
        rig.type(key_label(command_));
        const bool in_time = rig.run_while_not([&] { return answered(from); }, bound());
        // The callback refers to locals of this block, so it is dropped as soon as the answer is
        // in.
        sampler.reset();
        keep_baseline();
        log_->stop();
        if (rig.halted()) {
            res.outcome = Outcome::CoreFault;
            res.detail = rig.halt_reason();
            dead_ = true;
            return res;
        }
        if (!in_time) {
            mend();
            // A late answer is a hang all the same, but it shows that the firmware recovers once
            // the bus does. The rig is then kept for the next case; with no answer at all it is
            // rebuilt.
            const bool late = rig.run_while_not([&] { return answered(from); }, 10 * sim::kSec);
            res.outcome = Outcome::Hang;
            res.detail = late ? "answered only after the fault was mended" : "no answer at all";
            if (!late) dead_ = true;
            return res;
        }
        rig.run_for(20 * kMs);  // a copy into the EEPROM takes 10 ms inside the part
        outcome = judge(from, target, detail);
        mend();
        rig.run_for(5 * kMs);
        const Outcome next = next_key(detail);
        if (next == Outcome::NoAnswer) {
            outcome = next;
            dead_ = true;
        } else if (next == Outcome::Phantom && acceptable(outcome)) {
            // A phantom code replaces only an acceptable outcome, so that a worse verdict on the
            // command itself is not hidden.
            outcome = next;
        }
    } else {
        rig.type("2");
        if (!inj && !absent) {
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
            pass_ = ends[per_pass()] - ends[0];
        } else if (!inj) {
            rig.run_for(3 * pass_);
        } else {
            rig.run_while_not([&] { return fired; }, 4 * pass_ + 3 * sim::kSec);
            // One pass lets every row be measured after the strike. The further 1300 ms match the
            // allowance in judge_repeated(), which does not count a younger measurement as
            // missing.
            rig.run_for(pass_ + 1300 * kMs);
        }
        keep_baseline();
        log_->stop();
        // Taken before mend(), as the limit up to which lines are judged.
        const Nanos mended_at = rig.now();
        outcome = judge_repeated(from, mended_at, detail);
        mend();
        const std::size_t off_from = rig.output().size();
        rig.type("2");
        const bool off = rig.run_while_not(
            [&] { return since(off_from).find("Opakovany vypis - OFF\r\n") != std::string::npos; },
            kRepeatOffBound);
        rig.run_for(20 * kMs);
        if (!off) {
            outcome = Outcome::NoAnswer;
            detail += "; key 2 unanswered";
            dead_ = true;
        }
    }
    // Also catches a halt during the next-key check or in a repeated mode, where it would
    // otherwise pass for a missing answer.
    if (rig.halted()) {
        outcome = Outcome::CoreFault;
        detail = rig.halt_reason();
        dead_ = true;
    }
    note_memory();
    // Overrides the other outcomes: a stack or heap beyond its bounds makes even a right answer
    // worthless.
    if (!rig.memory().within()) outcome = Outcome::Memory;
    res.outcome = outcome;
    res.detail = detail;
    return res;
}

// Turns a group's share of the points into injections. With rotating commands the points go round
// the five rows: of 12 points, group 0 takes 0, 5 and 10, and group 4 takes 4 and 9.
std::vector<Injection> CommandRun::points_for(unsigned group, const Baseline &base, unsigned first_point) {
    const unsigned groups = rotating() ? 5 : 1;
    // The points of this group: every groups-th from first_point.
    std::vector<unsigned> mine;
    for (unsigned p = first_point; p < cfg_.points; p += groups) mine.push_back(p);
    // Candidate edges: the command's traffic; in the repeated mode the second
    // pass, and with all sensors the measurement of this group's row.
    std::vector<std::size_t> proto, polls;
    for (std::size_t i = 0; i < base.edges.size(); i++) {
        const Edge &e = base.edges[i];
        if (e.kind == EdgeKind::Open) continue;
        if (repeated()) {
            const int m = base.measurement[i];
            // Measurements count from 0, so with all sensors group 2 wants number 7, the third row
            // of the second pass, which is also the row of its target. With one sensor it is
            // number 1, the second measurement.
            const int want = int(per_pass() + (command_ == ConsoleCommand::RepeatAll ? group : 0));
            if (m != want) continue;
        }
        // A flip changes a bit the part sends, so only the master's read slots qualify.
        if (fault_.kind == sim::FaultKind::Flip && e.kind != EdgeKind::Read) continue;
        (e.poll ? polls : proto).push_back(i);
    }
    // A quarter of the points in the status polls, the rest spread over the
    // other traffic from its first edge (the first reset) to its last.
    const unsigned n = unsigned(mine.size());
    // 12 points give 3 in the polls and 9 elsewhere; a single point gives none in the polls.
    const unsigned n_poll = polls.empty() ? 0 : (n + 2) / 4;
    const unsigned n_proto = proto.empty() ? 0 : n - n_poll;
    std::vector<Injection> out;
    for (unsigned j = 0; j < n; j++) {
        std::size_t i = SIZE_MAX;
        if (j < n_proto) {
            // Evenly spaced with both ends included: 9 points over 81 edges take every tenth, from
            // 0 to 80. A single point takes the first edge, which also avoids dividing by zero.
            i = n_proto == 1
                    ? proto.front()
                    : proto[std::size_t(double(j) * double(proto.size() - 1) / double(n_proto - 1) + 0.5)];
        } else if (!polls.empty()) {
            const unsigned k = j - n_proto;
            // Takes the middle of equal shares: 3 points over 30 polls land on 5, 15 and 25. When
            // there is no other traffic, all the points come here.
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
        // The p / 4 shifts the glitch by one each time the offsets start over. Points 0, 4, 8 and
        // 12 share offset 0 but get glitches 0, 1, 2 and 3, so 16 points meet each pairing of
        // offset and glitch once.
        inj.glitch = kGlitch[(p + p / 4) % 4];
        inj.target = rotating() ? rows_[group] : rows_[0];
        out.push_back(inj);
    }
    return out;
}

void CommandRun::run() {
    new_rig();
    Baseline base;
    const CaseResult plain = run_case(std::nullopt, 0, &base);
    // If the command fails without a fault, the cases would say nothing about the faults, so the
    // campaign stops here.
    if (plain.outcome != Outcome::Correct) {
        throw std::runtime_error(std::string("campaign: ") + to_string(command_) +
                                 " without a fault: " + to_string(plain.outcome) + " " + plain.detail);
    }
    const unsigned groups = rotating() ? 5 : 1;
    std::vector<Injection> injections;
    // With fewer points than groups the later groups would be empty, so they are skipped along
    // with their extra baseline run.
    for (unsigned g = 0; g < groups && g < cfg_.points; g++) {
        const std::size_t target = rotating() ? rows_[g] : rows_[0];
        Baseline without;  // a replug meets a bus without its part: that traffic gives the points
        const bool replug = fault_.kind == sim::FaultKind::Replug;
        // The verdict of this run is ignored, since with a part missing it need not be Correct; it
        // is made for its edges.
        if (replug) run_case(std::nullopt, 0, &without, target);
        for (const Injection &inj : points_for(g, replug ? without : base, g)) injections.push_back(inj);
    }
    for (unsigned p = 0; p < injections.size(); p++) {
        // The reported point is the place in this list, which runs group by group, and not the
        // number that chose the offset and glitch.
        CaseResult c = run_case(injections[p], p, nullptr);
        if (cfg_.progress) cfg_.progress(c);
        result_.cases.push_back(std::move(c));
    }
    result_.virtual_time += rig_->now();
}

}  // namespace

// Each pair of command and fault gets a fresh CommandRun, and with it a new rig and baseline, so
// no state passes from one pair to the next except through `result`.
CampaignResult run_campaign(const CampaignConfig &config) {
    CampaignResult result;
    result.platform = config.platform;
    result.points = config.points;
    const auto start = std::chrono::steady_clock::now();
    for (ConsoleCommand c : config.commands) {
        for (const CampaignFault &f : config.faults) {
            CommandRun run(config, c, f, result);
            run.run();
        }
    }
    result.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

// One row per pair that has at least one case, in the fixed order of the command and fault lists,
// so a merged result needs no sorting. Zero counts stay blank and outcomes that are not acceptable
// are bold.
std::string campaign_table(const CampaignResult &r) {
    static const Outcome cols[] = {Outcome::Correct,    Outcome::Chyba,     Outcome::Fewer,
                                   Outcome::NotApplied, Outcome::Wrong,     Outcome::Duplicate,
                                   Outcome::PowerOn85,  Outcome::Phantom,   Outcome::Hang,
                                   Outcome::NoAnswer,   Outcome::CoreFault, Outcome::Memory};
    std::string s = "| key | command | fault | points |";
    for (Outcome o : cols) s += std::string(" ") + to_string(o) + " |";
    s += "\n|---|---|---|---:|";
    for (std::size_t i = 0; i < std::size(cols); i++) s += "---:|";
    s += "\n";
    for (ConsoleCommand c : kConsoleCommands) {
        for (const CampaignFault &f : kFaults) {
            const CellCounts cell = r.count(c, f);
            bool any = false;
            for (const auto &k : r.cases) any = any || (k.command == c && k.fault == f);
            if (!any) continue;
            s += std::string("| ") + key_label(c) + " | " + to_string(c) + " | " + to_string(f) + " | " +
                 std::to_string(cell.total()) + " |";
            for (Outcome o : cols) {
                const unsigned n = cell.n[static_cast<std::size_t>(o)];
                s +=
                    " " +
                    (n == 0 ? std::string("")
                            : (acceptable(o) ? "" : "**") + std::to_string(n) + (acceptable(o) ? "" : "**")) +
                    " |";
            }
            s += "\n";
        }
    }
    return s;
}

// Groups the unacceptable cases: the first of a kind opens a line, and the inner loop counts and
// marks the rest so that they are not listed again.
std::string campaign_findings(const CampaignResult &r, std::size_t limit) {
    // One line per command, fault and outcome, with the first case as the example.
    std::string s;
    std::size_t lines = 0;
    std::vector<bool> done(r.cases.size(), false);
    for (std::size_t i = 0; i < r.cases.size(); i++) {
        const CaseResult &c = r.cases[i];
        if (done[i] || acceptable(c.outcome)) continue;
        unsigned n = 0;
        for (std::size_t j = i; j < r.cases.size(); j++) {
            const CaseResult &d = r.cases[j];
            if (d.command == c.command && d.fault == c.fault && d.outcome == c.outcome) {
                done[j] = true;
                n++;
            }
        }
        // Tested before a line is added, so at most `limit` findings are printed and the closing
        // note appears only if there is one more.
        if (lines++ == limit) {
            s += "- ... and more\n";
            break;
        }
        char at[96];
        // Offsets are in nanoseconds and shown in microseconds: 515000 is printed as 515 us.
        std::snprintf(at, sizeof at, "edge %zu (%s) + %.0f us", c.edge, c.edge_kind.c_str(),
                      double(c.offset) / 1e3);
        s += std::string("- key ") + key_label(c.command) + ", " + to_string(c.fault) + ": " +
             std::to_string(n) + " x " + to_string(c.outcome) + "; first at " + at + ": " + c.detail + "\n";
    }
    return s;
}

}  // namespace kestrel::reliability
