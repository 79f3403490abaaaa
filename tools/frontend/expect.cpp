/*
 * Judges a run against a list of expectations and writes the outcome as text and as JUnit XML. The
 * vectors of specs, windows, verdicts, regexes and last lines share one index per expectation.
 * Keys open windows; lines, findings and transactions inside a window may decide its expectation,
 * and advance() settles those whose window has passed. finish() must come last, before the
 * reports, because it gives a verdict to everything still pending. All changes of a verdict go
 * through decide(), which keeps the first one.
 */
#include "expect.h"

#include <re2/re2.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "onewire/protocol.h"
#include "time/format.h"
#include "trace.h"
#include "values.h"

namespace kestrel::tools {

namespace {

using sim::Nanos;

using sim::ow::kMatchRom;
using sim::ow::kSkipRom;

// Makes text fit for XML content and for attributes in double quotes, the only kind junit()
// writes, so apostrophes can stay. Bytes from 0x80 up pass unchanged, which keeps UTF-8 whole; the
// cast to unsigned char stops them from counting as control characters where char is signed.
std::string xml_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                // Control characters are not allowed in XML 1.0 text.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t')
                    out += '?';
                else
                    out += c;
        }
    }
    return out;
}

}  // namespace

Expectations::~Expectations() = default;
Expectations::Expectations(Expectations &&) noexcept = default;

// The first verdict stands and later calls do nothing, so callers such as on_finding() need not
// test for Pending themselves.
void Expectations::decide(std::size_t i, Verdict::State s, Nanos at, std::string reason) {
    if (verdicts_[i].state != Verdict::State::Pending) return;
    verdicts_[i] = Verdict{s, at, std::move(reason)};
}

// Both ends belong to the window: one from 2 s to 5 s still takes an event at exactly 5 s. Without
// a start nothing is inside, and without an end the window stays open.
bool Expectations::in_window(std::size_t i, Nanos t) const {
    const Window &w = windows_[i];
    return w.start && t >= *w.start && (!w.end || t <= *w.end);
}

// A regex may match anywhere in the line, but plain text must equal all of it: the text "OK"
// refuses "OK 1", which the regex "OK" accepts.
bool Expectations::matches(std::size_t i, const std::string &text) const {
    if (regexes_[i]) return re2::RE2::PartialMatch(text, *regexes_[i]);
    return text == specs_[i].text;
}

// Words the window for messages. A key window that has not opened yet names its key without a
// time.
std::string Expectations::window_text(std::size_t i) const {
    const Window &w = windows_[i];
    const ExpectSpec &e = specs_[i];
    std::string s;
    if (e.after_key)
        s = "after key " + key_text(*e.after_key) + (w.start ? " at " + format_time(*w.start) : "");
    else
        s = "from " + format_time(w.start.value_or(e.after));
    if (w.end)
        s += " to " + format_time(*w.end);
    else
        s += " to the end of the run";
    return s;
}

void Expectations::on_key(std::uint8_t key, Nanos at) {
    for (std::size_t i = 0; i < specs_.size(); ++i) {
        const ExpectSpec &e = specs_[i];
        // The first press at or after e.after opens the window. Earlier presses are ignored, and
        // later ones do not move a start already set.
        if (!e.after_key || windows_[i].start || key != *e.after_key || at < e.after) continue;
        windows_[i].start = at;
        // `within` counts from the key: a press at 3 s with 2 s allowed gives an end at 5 s.
        // Without it, an end set beforehand stays as it is.
        if (e.within) windows_[i].end = at + *e.within;
        // A fixed end can lie before the key, say an end at 4 s and a press at 6 s. No event could
        // fall into such a window, so it fails at once.
        if (windows_[i].end && *windows_[i].end < at)
            decide(i, Verdict::State::Failed, at,
                   "key " + key_text(key) + " came at " + format_time(at) + ", after the window ended at " +
                       format_time(*windows_[i].end));
    }
}

void Expectations::on_line(const std::string &text, Nanos at) {
    for (std::size_t i = 0; i < specs_.size(); ++i) {
        const ExpectSpec &e = specs_[i];
        if (verdicts_[i].state != Verdict::State::Pending) continue;
        if (e.kind != ExpectSpec::Kind::Line && e.kind != ExpectSpec::Kind::NoLine) continue;
        if (!in_window(i, at)) continue;
        // Kept before the match is tried, so that a later failure can quote the last line that did
        // not fit.
        last_line_[i] = text;
        if (!matches(i, text)) continue;
        // One match settles either kind, with opposite results: the wanted line has come, or the
        // forbidden one has.
        if (e.kind == ExpectSpec::Kind::Line)
            decide(i, Verdict::State::Met, at, "'" + text + "' at " + format_time(at));
        else
            decide(i, Verdict::State::Failed, at,
                   "the line '" + text + "' at " + format_time(at) + " (window " + window_text(i) + ")");
    }
}

void Expectations::on_finding(const sim::Finding &f) {
    // Margin findings do not count as breaking the bus-clean expectation.
    if (sim::is_margin(f.window)) return;
    for (std::size_t i = 0; i < specs_.size(); ++i) {
        if (specs_[i].kind != ExpectSpec::Kind::BusClean || !in_window(i, f.when)) continue;
        decide(i, Verdict::State::Failed, f.when, "broken: " + f.describe());
    }
}

// Tells whether the expected command reached the expected sensor in this transaction. That takes a
// presence pulse, power at the sensor and, for a function command, a ROM command that addresses
// it.
bool Expectations::received(std::size_t i, const sim::Transaction &tx) const {
    const ExpectSpec &e = specs_[i];
    // Sensors count from 1, so this also guards the index below: sensor 2 is roms[1].
    if (e.sensor == 0 || e.sensor > bus_.roms.size()) return false;
    // With no `powered` callback, each sensor is taken as powered.
    const bool powered = !bus_.powered || bus_.powered(e.sensor);
    if (e.rom_command) return tx.rom_command == e.command && powered && tx.presence();
    // A function command is judged by the ROM command before it, so without one it addresses
    // nobody.
    if (tx.function_command != e.command || !tx.rom_command) return false;
    // A code sent to a sensor that is not on the line reaches nobody.
    if (*tx.rom_command == kMatchRom)
        return powered && tx.presence() && tx.rom && *tx.rom == bus_.roms[e.sensor - 1];
    // Skip ROM addresses all sensors at once, so no code is compared. After any other ROM command
    // the function command does not count as received.
    if (*tx.rom_command == kSkipRom) return powered && tx.presence();
    return false;
}

void Expectations::on_transaction(const sim::Transaction &tx) {
    for (std::size_t i = 0; i < specs_.size(); ++i) {
        if (specs_[i].kind != ExpectSpec::Kind::Command || verdicts_[i].state != Verdict::State::Pending)
            continue;
        // The start of the transaction decides whether it is in the window, and it is also the
        // time of the verdict. Offering the same transaction again, first open and then complete,
        // is harmless once the expectation is met.
        if (!in_window(i, tx.start) || !received(i, tx)) continue;
        decide(i, Verdict::State::Met, tx.start, "at " + format_time(tx.start));
    }
}

void Expectations::advance(Nanos now, const sim::Transaction *open) {
    // The open transaction is looked at before windows are closed, so that a command already sent
    // in it is not reported as missing.
    if (open) on_transaction(*open);
    for (std::size_t i = 0; i < specs_.size(); ++i) {
        const Window &w = windows_[i];
        // An end equal to `now` is not yet past, because in_window() still accepts events at that
        // moment.
        if (verdicts_[i].state != Verdict::State::Pending || !w.start || !w.end || now <= *w.end) continue;
        const ExpectSpec &e = specs_[i];
        // Silence means failure for what had to appear and success for what had to stay away.
        switch (e.kind) {
            case ExpectSpec::Kind::Line:
            case ExpectSpec::Kind::Command: {
                std::string why = "not seen " + window_text(i);
                if (e.kind == ExpectSpec::Kind::Line)
                    why += last_line_[i].empty() ? "; no line in the window"
                                                 : "; the window's last line was '" + last_line_[i] + "'";
                // The verdict carries the window's end, not `now`, so its time does not depend on
                // how often advance() is called.
                decide(i, Verdict::State::Failed, *w.end, why);
                break;
            }
            case ExpectSpec::Kind::NoLine:
            case ExpectSpec::Kind::BusClean:
                decide(i, Verdict::State::Met, *w.end, window_text(i));
                break;
        }
    }
}

void Expectations::finish(Nanos now, const sim::Transaction *open, const std::string &interrupted) {
    // Windows that ended before `now` get their normal verdict first, even in an interrupted run;
    // only the rest fall to the cases below.
    advance(now, open);
    interrupted_ = interrupted;
    for (std::size_t i = 0; i < specs_.size(); ++i) {
        if (verdicts_[i].state != Verdict::State::Pending) continue;
        if (!interrupted.empty()) {
            decide(i, Verdict::State::Failed, now,
                   "not decided: the run was interrupted by " + interrupted + " at " + format_time(now));
            continue;
        }
        const Window &w = windows_[i];
        const ExpectSpec &e = specs_[i];
        // A window without a start is one still waiting for its key, which is why after_key is
        // read here without a test.
        if (!w.start) {
            decide(i, Verdict::State::Failed, now,
                   "key " + key_text(*e.after_key) + " was never typed" +
                       (e.after ? " after " + format_time(e.after) : "") + " (the run ended at " +
                       format_time(now) + ")");
            continue;
        }
        // advance() has settled the windows already past, so an end here is not before `now`. With
        // a window to 10 s and a run that stops at 8 s, even a forbidden line fails, since the
        // last 2 s were not observed.
        if (w.end) {
            // The run ended inside the window: it did not show all of it.
            decide(i, Verdict::State::Failed, now,
                   "the run ended at " + format_time(now) + ", inside the window " + window_text(i));
            continue;
        }
        // Only windows without an end are left, and the end of the run closes them.
        switch (e.kind) {
            case ExpectSpec::Kind::Line:
            case ExpectSpec::Kind::Command: {
                std::string why = "not seen " + window_text(i) + " (" + format_time(now) + ")";
                if (e.kind == ExpectSpec::Kind::Line && !last_line_[i].empty())
                    why += "; the last line was '" + last_line_[i] + "'";
                decide(i, Verdict::State::Failed, now, why);
                break;
            }
            case ExpectSpec::Kind::NoLine:
            case ExpectSpec::Kind::BusClean:
                decide(i, Verdict::State::Met, now, window_text(i) + " (" + format_time(now) + ")");
                break;
        }
    }
}

bool Expectations::all_decided() const {
    return std::all_of(verdicts_.begin(), verdicts_.end(),
                       [](const Verdict &v) { return v.state != Verdict::State::Pending; });
}

bool Expectations::any_failed() const {
    return std::any_of(verdicts_.begin(), verdicts_.end(),
                       [](const Verdict &v) { return v.state == Verdict::State::Failed; });
}

// The latest fixed end among pending expectations: ends at 5 s and 9 s give 9 s. Pending windows
// with no end are passed over, so an empty result does not mean that all is decided; all_decided()
// tells that.
std::optional<Nanos> Expectations::pending_deadline() const {
    std::optional<Nanos> last;
    for (std::size_t i = 0; i < specs_.size(); ++i) {
        if (verdicts_[i].state != Verdict::State::Pending || !windows_[i].end) continue;
        // A key window not yet opened has no fixed end: the keys may still come.
        if (!windows_[i].start && specs_[i].within) continue;
        last = std::max(last.value_or(0), *windows_[i].end);
    }
    return last;
}

// Works only while the expectation is pending. The time 0 is a filler, and junit() writes no
// decision time for skipped ones.
void Expectations::skip(std::size_t i, std::string reason) {
    decide(i, Verdict::State::Skipped, 0, std::move(reason));
}

// These entries have no spec or verdict, so all_decided() and any_failed() do not see them; the
// reports add them to the skipped count.
void Expectations::not_checked(std::string origin, std::string name, std::string reason) {
    not_checked_.push_back(NotChecked{std::move(origin), std::move(name), std::move(reason)});
}

// Call it after finish(): "met" is whatever is neither failed nor skipped, so a pending
// expectation would be counted as met.
std::string Expectations::report() const {
    std::string out;
    unsigned failed = 0, skipped = 0;
    for (std::size_t i = 0; i < specs_.size(); ++i) {
        if (verdicts_[i].state == Verdict::State::Skipped) {
            ++skipped;
            out += "not checked: " + specs_[i].origin + ": " + specs_[i].name + ": " + verdicts_[i].reason +
                   "\n";
        }
        if (verdicts_[i].state != Verdict::State::Failed) continue;
        ++failed;
        out += "expectation failed: " + specs_[i].origin + ": " + specs_[i].name + ": " +
               verdicts_[i].reason + "\n";
    }
    for (const NotChecked &n : not_checked_)
        out += "not checked: " + n.origin + ": " + n.name + ": " + n.reason + "\n";
    const std::size_t n = specs_.size();
    // With 5 specs, 1 failed and 1 skipped, this gives 3 met and 1 failed; 2 further entries in
    // not_checked_ make "3 not checked" below.
    out += std::to_string(n) + (n == 1 ? " expectation: " : " expectations: ") +
           std::to_string(n - failed - skipped) + " met, " + std::to_string(failed) + " failed";
    if (const std::size_t none = skipped + not_checked_.size(); none != 0)
        out += "; " + std::to_string(none) + " not checked (JUnit skipped)";
    if (!interrupted_.empty()) out += " (the run was interrupted by " + interrupted_ + ")";
    return out + "\n";
}

// Writes one test case per spec and then one per entry of not_checked_. `seconds` goes by spec
// index and may be shorter than the list; missing times count as 0. Unlike report(), a pending
// expectation is shown here as skipped.
std::string Expectations::junit(const std::string &suite, const std::string &classname,
                                const std::vector<double> &seconds) const {
    auto wall = [&](std::size_t i) { return i < seconds.size() ? seconds[i] : 0.0; };
    auto time = [](double s) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.6f", s);
        return std::string(buf);
    };
    unsigned failed = 0, skipped = 0;
    double longest = 0;
    for (std::size_t i = 0; i < verdicts_.size(); ++i) {
        failed += verdicts_[i].state == Verdict::State::Failed;
        skipped +=
            verdicts_[i].state == Verdict::State::Pending || verdicts_[i].state == Verdict::State::Skipped;
        // The suite's time is the longest single time, not the sum, because the expectations share
        // one run: 2.0 and 3.5 give 3.5.
        longest = std::max(longest, wall(i));
    }
    // The tests attribute counts these entries too, so the skipped count must include them for the
    // totals to agree.
    skipped += static_cast<unsigned>(not_checked_.size());
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
    x += "  <testsuite name=\"" + xml_escape(suite) + "\" tests=\"" +
         std::to_string(specs_.size() + not_checked_.size()) + "\" failures=\"" + std::to_string(failed) +
         "\" errors=\"0\" skipped=\"" + std::to_string(skipped) + "\" time=\"" + time(longest) + "\">\n";
    if (!interrupted_.empty()) {
        // The time of the interruption is not stored. finish() stamps what was left undecided with
        // the end of the run, so the latest verdict supplies it.
        Nanos last = 0;
        for (const Verdict &v : verdicts_) last = std::max(last, v.at);
        x += "    <properties>\n      <property name=\"interrupted\" value=\"" +
             xml_escape("by " + interrupted_ + " at " + format_time(last)) + "\"/>\n    </properties>\n";
    }
    // Opens the element only; each user must add the closing tag.
    auto testcase = [&](const std::string &name, double s) {
        return "    <testcase classname=\"" + xml_escape(classname) + "\" name=\"" + xml_escape(name) +
               "\" time=\"" + time(s) + "\">\n";
    };
    for (std::size_t i = 0; i < specs_.size(); ++i) {
        const Verdict &v = verdicts_[i];
        x += testcase(specs_[i].origin + ": " + specs_[i].name, wall(i));
        // This is the time of the verdict within the simulation, apart from the test case's own
        // time attribute. Pending and skipped ones have no such moment.
        if (v.state != Verdict::State::Pending && v.state != Verdict::State::Skipped)
            x += "      <properties><property name=\"decided_at_s\" value=\"" + sim::seconds_6dp(v.at) +
                 "\"/></properties>\n";
        if (v.state == Verdict::State::Failed)
            x += "      <failure message=\"" + xml_escape(v.reason) + "\"/>\n";
        else if (v.state == Verdict::State::Pending)
            x += "      <skipped message=\"not decided\"/>\n";
        else if (v.state == Verdict::State::Skipped)
            x += "      <skipped message=\"" + xml_escape(v.reason) + "\"/>\n";
        x += "    </testcase>\n";
    }
    for (const NotChecked &n : not_checked_)
        x += testcase(n.origin + ": " + n.name, 0) + "      <skipped message=\"" + xml_escape(n.reason) +
             "\"/>\n    </testcase>\n";
    x += "  </testsuite>\n</testsuites>\n";
    return x;
}

}  // namespace kestrel::tools
