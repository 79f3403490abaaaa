// The campaign's judges: what the console showed after a key, against what the parts hold.
#include <algorithm>

#include "board/uart0.h"
#include "campaign_run.h"
#include "repeated_judge.h"

namespace kestrel::reliability::campaign_run {

// Ends the wait once the UART is idle and a closing message has been parsed. A reading closes only
// key 1; the other commands wait for Hotovo or Chyba, so the list lines of a search do not end it
// early. Garbled text ends it too, and judge() then reports it as Wrong.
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

// Ungrammatical text decides first, then a Chyba anywhere in the answer, even beside a reading or
// Hotovo; only after that is the command's own result compared with the parts.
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
                    // An equal value does not prove a new measurement, since a scratchpad left
                    // from an earlier conversion can hold the same temperature; the part must have
                    // converted and been read since the key.
                    if (fresh(rig_->sensor(rows_[0]), key_at_, rig_->now())) return Outcome::Correct;
                    detail += ", from an older conversion";
                    return Outcome::Stale;
                }
                // 85.00 C counts as the power-on value only when the fault cut the part's power;
                // otherwise it is as wrong as another number.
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
            // Walking order_ takes each code once, so repeats collapse: a list A, B, A gives two
            // entries here against three in listed, a Duplicate, while B, A gives two against two
            // and differs only in order.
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
    RepeatedRows rows;
    rows.per_pass = per_pass();
    for (std::size_t s : rows_) rows.shown.push_back(shown(kTemps[s]));
    rows.lost_power = lost_power();
    // List rows count from 1 and rows_ from 0; at() throws on a row outside the list.
    rows.fresh = [this](std::size_t row, Nanos from_t, Nanos to_t) {
        return fresh(rig_->sensor(rows_.at(row - 1)), from_t, to_t);
    };
    return judge_repeated_lines(r.messages(), measurements(log_->transactions()), until, rig_->now(), rows,
                                detail);
}

// A conversion start and a scratchpad read must both fall in the span, and their numbers must
// match: if the part started conversion 4 but the read returned the result of 3, this is false.
bool CommandRun::fresh(const sim::Ds18b20 &part, Nanos from, Nanos to) {
    const auto own = part.conversion_started_in(from, to);
    const auto read = part.read_in(from, to);
    return own && read && read->conversion == own->number;
}

// Correct here means only that the list came and held no foreign code; missing or repeated parts
// are not judged. Text is appended to detail, so what the command's own verdict left there stays.
Outcome CommandRun::next_key(std::string &detail) {
    const std::size_t from = rig_->output().size();
    rig_->type("5");
    const bool ok = rig_->run_while_not(
        [&] {
            bool header = false;
            for (const Message &m : messages_since(from)) header = header || m.kind == MsgKind::ListHeader;
            // The header comes ahead of the list lines and would end the wait too early on its
            // own; 10 ms of silence lets the list finish before it is searched.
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
