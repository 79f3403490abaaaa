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

std::string upper(std::string_view s) {
    std::string out;
    for (char c : s) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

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

/* RE2: no backtracking, so no pattern makes a match slow; memory bounded. */
std::unique_ptr<re2::RE2> compile(const std::string &pattern) {
    re2::RE2::Options o;
    o.set_log_errors(false);
    o.set_max_mem(8 << 20);
    return std::make_unique<re2::RE2>(pattern, o);
}

/* One [[expect]] table (or the fields of --expect). In a file, errors read
 * "path:line: expect[2].within: why"; on the command line "--expect 2: within: why". */
class EntryReader {
  public:
    EntryReader(std::string path, std::string where) : path_(std::move(path)), where_(std::move(where)) {}

    [[noreturn]] void fail(const toml::node *n, const std::string &field, const std::string &why) const {
        std::string msg;
        if (!path_.empty()) {
            msg = path_;
            if (n && n->source().begin.line) msg += ":" + std::to_string(n->source().begin.line);
            msg += ": " + where_ + (field.empty() ? "" : "." + field);
        } else {
            msg = where_ + (field.empty() ? "" : ": " + field);
        }
        throw ExpectError(msg + ": " + why);
    }

    Nanos time(const toml::node &n, const std::string &field) const {
        Parsed<Nanos> t;
        if (const auto *s = n.as_string())
            t = parse_time(s->get());
        else if (const auto *i = n.as_integer())
            t = time_from_seconds(static_cast<double>(i->get()));
        else if (const auto *f = n.as_floating_point())
            t = time_from_seconds(f->get());
        else
            fail(&n, field, "expected a time like \"1.5s\" or a number of seconds");
        if (!t) fail(&n, field, t.error);
        return *t;
    }
    std::string string(const toml::node &n, const std::string &field) const {
        if (const auto *s = n.as_string()) return s->get();
        fail(&n, field, "expected a string");
    }

    ExpectSpec read(const toml::table &t, const std::string &origin_line) const {
        static constexpr std::string_view known[] = {"name",     "line",      "regex",  "no_line",
                                                     "no_regex", "bus_clean", "sensor", "command",
                                                     "after",    "after_key", "within", "until"};
        for (auto &&[key, node] : t) {
            if (std::find(std::begin(known), std::end(known), key.str()) != std::end(known)) continue;
            fail(&node, std::string(key.str()),
                 "unknown field (known here: name, line, regex, no_line, no_regex, bus_clean, sensor, "
                 "command, after, after_key, within, until)");
        }
        ExpectSpec e;
        e.origin = origin_line;
        int kinds = 0;
        for (const char *k : {"line", "regex", "no_line", "no_regex"}) {
            const toml::node *n = t.get(k);
            if (!n) continue;
            ++kinds;
            e.text = string(*n, k);
            const std::string_view kv = k;
            e.regex = kv.ends_with("regex");
            e.kind = kv.starts_with("no_") ? ExpectSpec::Kind::NoLine : ExpectSpec::Kind::Line;
            if (e.regex) {
                if (e.text.size() > kMaxRegexLength)
                    fail(n, k, "longer than " + std::to_string(kMaxRegexLength) + " characters");
                if (const auto re = compile(e.text); !re->ok())
                    fail(n, k, "'" + e.text + "' is not a regular expression (" + re->error() + ")");
            }
        }
        if (const toml::node *n = t.get("bus_clean")) {
            ++kinds;
            const auto *b = n->as_boolean();
            if (!b || !b->get()) fail(n, "bus_clean", "the only value is true");
            e.kind = ExpectSpec::Kind::BusClean;
        }
        const toml::node *cmd = t.get("command");
        const toml::node *sensor = t.get("sensor");
        if (cmd || sensor) {
            ++kinds;
            if (!cmd) fail(sensor, "command", "missing (sensor names who receives it)");
            if (!sensor) fail(cmd, "sensor", "missing (which sensor receives the command)");
            const std::string name = string(*cmd, "command");
            const auto c = parse_command_name(name);
            if (!c)
                fail(
                    cmd, "command",
                    "'" + name + "' is not a 1-Wire command (e.g. \"CONVERT T\", \"READ SCRATCHPAD\", 0x44)");
            e.command = c->first;
            e.rom_command = c->second;
            if (!e.rom_command && !name.starts_with("0x") && !name.starts_with("0X")) {
                e.command_name = upper(name);
                std::replace(e.command_name.begin(), e.command_name.end(), '_', ' ');
            }
            const auto *i = sensor->as_integer();
            if (!i || i->get() < 1 || i->get() > 128)
                fail(sensor, "sensor", "expected a sensor from 1 to 128");
            e.sensor = static_cast<unsigned>(i->get());
            e.kind = ExpectSpec::Kind::Command;
        }
        if (kinds == 0)
            fail(&t, "", "says nothing to expect: give line, regex, no_line, no_regex, bus_clean or command");
        if (kinds > 1) fail(&t, "", "give one of line, regex, no_line, no_regex, bus_clean or command");

        if (const toml::node *n = t.get("after")) e.after = time(*n, "after");
        if (const toml::node *n = t.get("after_key")) {
            const std::string k = string(*n, "after_key");
            const auto script = parse_key_script(k);
            if (!script || script->size() != 1 || (*script)[0].pause_only)
                fail(n, "after_key", "expected one key, e.g. \"1\" or \"\\r\"");
            e.after_key = (*script)[0].byte;
        }
        if (t.get("within") && t.get("until"))
            fail(t.get("until"), "until", "give within or until, not both");
        if (const toml::node *n = t.get("within")) {
            e.within = time(*n, "within");
            if (*e.within == 0) fail(n, "within", "must be longer than 0");
        }
        if (const toml::node *n = t.get("until")) {
            e.until = time(*n, "until");
            if (*e.until <= e.after)
                fail(n, "until", "must be later than after (" + format_time(e.after) + ")");
        }
        if (const toml::node *n = t.get("name"))
            e.name = string(*n, "name");
        else
            e.name = describe(e);
        return e;
    }

    static std::string describe(const ExpectSpec &e) {
        std::string s;
        switch (e.kind) {
            case ExpectSpec::Kind::Line:
                s = e.regex ? "a line matching /" + e.text + "/" : "the line '" + e.text + "'";
                break;
            case ExpectSpec::Kind::NoLine:
                s = e.regex ? "no line matching /" + e.text + "/" : "no line '" + e.text + "'";
                break;
            case ExpectSpec::Kind::BusClean:
                s = "no timing window broken";
                break;
            case ExpectSpec::Kind::Command: {
                const char *n = e.rom_command             ? TraceFormatter::rom_command_name(e.command)
                                : !e.command_name.empty() ? e.command_name.c_str()
                                                          : TraceFormatter::function_command_name(e.command);
                s = "sensor " + std::to_string(e.sensor) + " receives " + (n ? n : "a command");
                break;
            }
        }
        if (e.after_key) s += " after key " + key_text(*e.after_key);
        if (e.after)
            s += std::string(e.after_key ? " (from " : " from ") + format_time(e.after) +
                 (e.after_key ? ")" : "");
        if (e.within) s += " within " + format_time(*e.within);
        if (e.until) s += " until " + format_time(*e.until);
        return s;
    }

  private:
    std::string path_;
    std::string where_;
};

}  // namespace

std::string key_text(std::uint8_t k) {
    if (k >= 0x20 && k < 0x7F) return "'" + std::string(1, static_cast<char>(k)) + "'";
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", k);
    return buf;
}

std::optional<std::pair<std::uint8_t, bool>> parse_command_name(std::string_view text) {
    std::string want = upper(text);
    std::replace(want.begin(), want.end(), '_', ' ');
    if (want.size() == 4 && want.starts_with("0X")) {
        unsigned value = 0;
        const char *first = want.data() + 2, *last = want.data() + want.size();
        const auto [end, ec] = std::from_chars(first, last, value, 16);
        if (ec != std::errc() || end != last) return std::nullopt;
        const auto b = static_cast<std::uint8_t>(value);
        // A code the ROM layer knows is taken as a ROM command; the firmware's
        // ROM and function commands share no byte.
        return std::make_pair(b, TraceFormatter::rom_command_name(b) != nullptr);
    }
    for (unsigned c = 0; c < 256; ++c) {
        const auto b = static_cast<std::uint8_t>(c);
        if (const char *n = TraceFormatter::rom_command_name(b); n && upper(n) == want)
            return std::make_pair(b, true);
    }
    if (const auto code = TraceFormatter::function_command_code(want)) return std::make_pair(*code, false);
    return std::nullopt;
}

std::vector<ExpectSpec> parse_expectations(std::string_view text, const std::string &path) {
    if (const auto deep = toml_key_depth_error(text))
        throw ExpectError(path + ":" + std::to_string(deep->first) + ": " + deep->second);
    toml::table root;
    try {
        root = toml::parse(text, path);
    } catch (const toml::parse_error &e) {
        throw ExpectError(path + ":" + std::to_string(e.source().begin.line) + ": " +
                          std::string(e.description()));
    }
    std::vector<ExpectSpec> out;
    const toml::node *n = root.get("expect");
    if (!n) return out;
    const toml::array *a = n->as_array();
    if (!a)
        throw ExpectError(path + ":" + std::to_string(n->source().begin.line) +
                          ": expect: expected [[expect]] tables");
    unsigned i = 0;
    for (const toml::node &item : *a) {
        ++i;
        const std::string where = "expect[" + std::to_string(i) + "]";
        const std::string line = path + ":" + std::to_string(item.source().begin.line);
        const auto *t = item.as_table();
        if (!t) throw ExpectError(line + ": " + where + ": expected a table");
        out.push_back(EntryReader(path, where).read(*t, line));
    }
    return out;
}

std::vector<ExpectSpec> load_expectations(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ExpectError(path + ": cannot read: " + std::strerror(errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    return parse_expectations(ss.str(), path);
}

ExpectSpec parse_expect_option(std::string_view text, unsigned index) {
    const std::string origin = "--expect " + std::to_string(index);
    if (const auto deep = toml_key_depth_error(text)) throw ExpectError(origin + ": " + deep->second);
    toml::table root;
    try {
        root = toml::parse("e = { " + std::string(text) + " }", origin);
    } catch (const toml::parse_error &e) {
        throw ExpectError(origin + ": '" + std::string(text) +
                          "' is not TOML fields like line = \"Hotovo\", within = \"5s\" (" +
                          std::string(e.description()) + ")");
    }
    const auto *t = root.get("e") ? root.get("e")->as_table() : nullptr;
    if (!t) throw ExpectError(origin + ": expected TOML fields like line = \"Hotovo\"");
    return EntryReader("", origin).read(*t, origin);
}

Expectations::Expectations(std::vector<ExpectSpec> specs, ExpectBus bus)
    : specs_(std::move(specs)), bus_(std::move(bus)) {
    regexes_.resize(specs_.size());
    windows_.resize(specs_.size());
    verdicts_.resize(specs_.size());
    last_line_.resize(specs_.size());
    for (std::size_t i = 0; i < specs_.size(); ++i) {
        const ExpectSpec &e = specs_[i];
        if (e.regex) regexes_[i] = compile(e.text);
        if (!e.after_key) {
            windows_[i].start = e.after;
            if (e.until) windows_[i].end = *e.until;
            if (e.within) windows_[i].end = e.after + *e.within;
        } else if (e.until) {
            windows_[i].end = *e.until;
        }
    }
    if (const std::string why = check_sensors(specs_, bus_.roms.size()); !why.empty()) throw ExpectError(why);
    // A command named by name is the code the sensor's own family gives it (READ SCRATCHPAD: 0xBE
    // to a thermometer, 0xAA to a DS2431).
    for (ExpectSpec &e : specs_) {
        if (e.kind != ExpectSpec::Kind::Command || e.command_name.empty()) continue;
        const std::string &want = e.command_name;
        const std::uint8_t family = bus_.roms[e.sensor - 1][0];
        if (const sim::ow::Family *f = sim::ow::family(family)) {
            for (const sim::ow::Command &c : f->functions) {
                if (want == c.name) e.command = c.code;
            }
        }
    }
}

std::string check_sensors(const std::vector<ExpectSpec> &specs, std::size_t sensors) {
    for (const ExpectSpec &e : specs) {
        if (e.kind != ExpectSpec::Kind::Command || e.sensor <= sensors) continue;
        return e.origin + ": sensor: there is no sensor " + std::to_string(e.sensor) + " (the bus has " +
               std::to_string(sensors) + (sensors == 1 ? " sensor)" : " sensors)");
    }
    return {};
}

Expectations::~Expectations() = default;
Expectations::Expectations(Expectations &&) noexcept = default;

void Expectations::decide(std::size_t i, Verdict::State s, Nanos at, std::string reason) {
    if (verdicts_[i].state != Verdict::State::Pending) return;
    verdicts_[i] = Verdict{s, at, std::move(reason)};
}

bool Expectations::in_window(std::size_t i, Nanos t) const {
    const Window &w = windows_[i];
    return w.start && t >= *w.start && (!w.end || t <= *w.end);
}

bool Expectations::matches(std::size_t i, const std::string &text) const {
    if (regexes_[i]) return re2::RE2::PartialMatch(text, *regexes_[i]);
    return text == specs_[i].text;
}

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
        if (!e.after_key || windows_[i].start || key != *e.after_key || at < e.after) continue;
        windows_[i].start = at;
        if (e.within) windows_[i].end = at + *e.within;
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
        last_line_[i] = text;
        if (!matches(i, text)) continue;
        if (e.kind == ExpectSpec::Kind::Line)
            decide(i, Verdict::State::Met, at, "'" + text + "' at " + format_time(at));
        else
            decide(i, Verdict::State::Failed, at,
                   "the line '" + text + "' at " + format_time(at) + " (window " + window_text(i) + ")");
    }
}

void Expectations::on_finding(const sim::Finding &f) {
    if (sim::is_margin(f.window)) return;
    for (std::size_t i = 0; i < specs_.size(); ++i) {
        if (specs_[i].kind != ExpectSpec::Kind::BusClean || !in_window(i, f.when)) continue;
        decide(i, Verdict::State::Failed, f.when, "broken: " + f.describe());
    }
}

bool Expectations::received(std::size_t i, const sim::Transaction &tx) const {
    const ExpectSpec &e = specs_[i];
    if (e.sensor == 0 || e.sensor > bus_.roms.size()) return false;
    const bool powered = !bus_.powered || bus_.powered(e.sensor);
    if (e.rom_command) return tx.rom_command == e.command && powered && tx.presence();
    if (tx.function_command != e.command || !tx.rom_command) return false;
    // A code sent to a sensor that is not on the line reaches nobody.
    if (*tx.rom_command == kMatchRom)
        return powered && tx.presence() && tx.rom && *tx.rom == bus_.roms[e.sensor - 1];
    if (*tx.rom_command == kSkipRom) return powered && tx.presence();
    return false;
}

void Expectations::on_transaction(const sim::Transaction &tx) {
    for (std::size_t i = 0; i < specs_.size(); ++i) {
        if (specs_[i].kind != ExpectSpec::Kind::Command || verdicts_[i].state != Verdict::State::Pending)
            continue;
        if (!in_window(i, tx.start) || !received(i, tx)) continue;
        decide(i, Verdict::State::Met, tx.start, "at " + format_time(tx.start));
    }
}

void Expectations::advance(Nanos now, const sim::Transaction *open) {
    if (open) on_transaction(*open);
    for (std::size_t i = 0; i < specs_.size(); ++i) {
        const Window &w = windows_[i];
        if (verdicts_[i].state != Verdict::State::Pending || !w.start || !w.end || now <= *w.end) continue;
        const ExpectSpec &e = specs_[i];
        switch (e.kind) {
            case ExpectSpec::Kind::Line:
            case ExpectSpec::Kind::Command: {
                std::string why = "not seen " + window_text(i);
                if (e.kind == ExpectSpec::Kind::Line)
                    why += last_line_[i].empty() ? "; no line in the window"
                                                 : "; the window's last line was '" + last_line_[i] + "'";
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
        if (!w.start) {
            decide(i, Verdict::State::Failed, now,
                   "key " + key_text(*e.after_key) + " was never typed" +
                       (e.after ? " after " + format_time(e.after) : "") + " (the run ended at " +
                       format_time(now) + ")");
            continue;
        }
        if (w.end) {
            // The run ended inside the window: it did not show all of it.
            decide(i, Verdict::State::Failed, now,
                   "the run ended at " + format_time(now) + ", inside the window " + window_text(i));
            continue;
        }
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

void Expectations::skip(std::size_t i, std::string reason) {
    decide(i, Verdict::State::Skipped, 0, std::move(reason));
}

void Expectations::not_checked(std::string origin, std::string name, std::string reason) {
    not_checked_.push_back(NotChecked{std::move(origin), std::move(name), std::move(reason)});
}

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
    out += std::to_string(n) + (n == 1 ? " expectation: " : " expectations: ") +
           std::to_string(n - failed - skipped) + " met, " + std::to_string(failed) + " failed";
    if (const std::size_t none = skipped + not_checked_.size(); none != 0)
        out += "; " + std::to_string(none) + " not checked (JUnit skipped)";
    if (!interrupted_.empty()) out += " (the run was interrupted by " + interrupted_ + ")";
    return out + "\n";
}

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
        longest = std::max(longest, wall(i));
    }
    skipped += static_cast<unsigned>(not_checked_.size());
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
    x += "  <testsuite name=\"" + xml_escape(suite) + "\" tests=\"" +
         std::to_string(specs_.size() + not_checked_.size()) + "\" failures=\"" + std::to_string(failed) +
         "\" errors=\"0\" skipped=\"" + std::to_string(skipped) + "\" time=\"" + time(longest) + "\">\n";
    if (!interrupted_.empty()) {
        Nanos last = 0;
        for (const Verdict &v : verdicts_) last = std::max(last, v.at);
        x += "    <properties>\n      <property name=\"interrupted\" value=\"" +
             xml_escape("by " + interrupted_ + " at " + format_time(last)) + "\"/>\n    </properties>\n";
    }
    auto testcase = [&](const std::string &name, double s) {
        return "    <testcase classname=\"" + xml_escape(classname) + "\" name=\"" + xml_escape(name) +
               "\" time=\"" + time(s) + "\">\n";
    };
    for (std::size_t i = 0; i < specs_.size(); ++i) {
        const Verdict &v = verdicts_[i];
        x += testcase(specs_[i].origin + ": " + specs_[i].name, wall(i));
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
