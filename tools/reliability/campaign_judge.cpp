// The campaign's judges: what the console showed after a key, against what the parts hold.
#include <algorithm>

#include "board/uart0.h"
#include "campaign_run.h"

namespace kestrel::reliability::campaign_run {

bool CommandRun::answered(std::size_t from) const {
    if (!rig_->board().uart0().tx_idle()) return false;
    const ConsoleRecogniser r = parsed(from);
    if (!r.ok()) return true;  // garbled: nothing more to wait for
    for (const Message &m : r.messages()) {
        if (command_ == ConsoleCommand::Measure ? (m.kind == MsgKind::Reading || m.kind == MsgKind::Chyba)
                                                : (m.kind == MsgKind::Hotovo || m.kind == MsgKind::Chyba))
            return true;
    }
    return false;
}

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
                detail = oracle::text_of(m);
                if (m.number == 1 && m.hundredths == shown(kTemps[rows_[0]])) {
                    if (fresh(rig_->sensor(rows_[0]), key_at_, rig_->now())) return Outcome::Correct;
                    detail += ", from an older conversion";
                    return Outcome::Stale;
                }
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
            std::vector<sim::RomCode> sub;
            for (const auto &c : order_) {
                if (std::find(listed.begin(), listed.end(), c) != listed.end()) sub.push_back(c);
            }
            if (sub.size() < listed.size()) return Outcome::Duplicate;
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
        const std::string line = oracle::text_of(m);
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
        // The row is the one the line names: a failed measurement the edge log does not count (a part
        // unplugged in a read slot) puts counting by position out of step; the value and its freshness
        // are judged against the part of the named row, so a line naming the wrong row still fails.
        if (m.number < 1 || m.number > rows_.size() || m.number > per_pass()) {
            o = Outcome::Wrong;
            detail = line + ", no such row";
        } else if (m.hundredths != shown(kTemps[rows_.at(m.number - 1)])) {
            o = m.hundredths == 8500 && lost_power() ? Outcome::PowerOn85 : Outcome::Wrong;
            detail = line;
        } else if (!fresh(rig_->sensor(rows_.at(m.number - 1)), began[k - 1],
                          k < began.size() ? began[k] : rig_->now())) {
            o = Outcome::Stale;
            detail = line + ", from an older conversion";
        }
        if (o == Outcome::Wrong || o == Outcome::Stale ||
            (o != Outcome::Correct && worst == Outcome::Correct))
            worst = o;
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

bool CommandRun::fresh(const sim::Ds18b20 &part, Nanos from, Nanos to) {
    const auto own = part.conversion_started_in(from, to);
    const auto read = part.read_in(from, to);
    return own && read && read->conversion == own->number;
}

Outcome CommandRun::next_key(std::string &detail) {
    const std::size_t from = rig_->output().size();
    rig_->type("5");
    const bool ok = rig_->run_while_not(
        [&] {
            bool header = false;
            for (const Message &m : messages_since(from)) header = header || m.kind == MsgKind::ListHeader;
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

}  // namespace kestrel::reliability::campaign_run
