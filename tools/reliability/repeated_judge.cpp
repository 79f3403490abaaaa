#include "repeated_judge.h"

namespace kestrel::reliability {

using oracle::Message;
using oracle::MsgKind;
using sim::kMs;
using sim::Nanos;

Outcome judge_repeated_lines(const std::vector<Message> &messages, const std::vector<Nanos> &began,
                             Nanos until, Nanos now, const RepeatedRows &rows, std::string &detail) {
    // Each measurement the firmware began must show its line, unless it failed.
    std::vector<bool> shown_line(began.size(), false);
    Outcome worst = Outcome::Correct;
    unsigned lines = 0;
    for (const Message &m : messages) {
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
        // The row is the one the line names, not the one counting by position gives: a failed
        // measurement the count missed would put that out of step. The value and its freshness are
        // judged against the part of the named row, so a line naming the wrong row still fails.
        if (m.number < 1 || m.number > rows.shown.size() || m.number > rows.per_pass) {
            o = Outcome::Wrong;
            detail = line + ", no such row";
        } else if (m.hundredths != rows.shown[m.number - 1]) {
            o = m.hundredths == 8500 && rows.lost_power ? Outcome::PowerOn85 : Outcome::Wrong;
            detail = line;
        } else if (!rows.fresh(m.number, began[k - 1], k < began.size() ? began[k] : now)) {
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

}  // namespace kestrel::reliability
