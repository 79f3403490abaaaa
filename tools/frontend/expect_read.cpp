/* Expectations read: [[expect]] tables of a scenario and --expect options, and the judge built
 * from them (expect.h). */
#include <re2/re2.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "expect.h"
#include "onewire/protocol.h"
#include "time/format.h"
#include "trace.h"
#include "values.h"

namespace kestrel::tools {

namespace {

using sim::Nanos;

std::string upper(std::string_view s) {
    std::string out;
    // The cast matters because std::toupper is undefined for a negative char, which a byte from
    // 0x80 up can be.
    for (char c : s) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

/* RE2: no backtracking, so no pattern makes a match slow; memory bounded. */
std::unique_ptr<re2::RE2> compile(const std::string &pattern) {
    re2::RE2::Options o;
    // With logging off, a bad pattern shows only through ok() and error(), which read() turns into
    // a message naming the entry. The memory limit below is 8 << 20 = 8388608 bytes per pattern.
    o.set_log_errors(false);
    o.set_max_mem(8 << 20);
    return std::make_unique<re2::RE2>(pattern, o);
}

/* One [[expect]] table (or the fields of --expect). In a file, errors read
 * "path:line: expect[2].within: why"; on the command line "--expect 2: within: why". */
class EntryReader {
  public:
    EntryReader(std::string path, std::string where) : path_(std::move(path)), where_(std::move(where)) {}

    // Being [[noreturn]] lets string() end in a call to this without a return. An empty path_
    // selects the command-line form, and an empty field drops its separator, for errors about the
    // entry as a whole.
    [[noreturn]] void fail(const toml::node *n, const std::string &field, const std::string &why) const {
        std::string msg;
        if (!path_.empty()) {
            msg = path_;
            // toml++ counts lines from 1, so 0 means the node has no known position and the number
            // is left out.
            if (n && n->source().begin.line) msg += ":" + std::to_string(n->source().begin.line);
            msg += ": " + where_ + (field.empty() ? "" : "." + field);
        } else {
            msg = where_ + (field.empty() ? "" : ": " + field);
        }
        throw ExpectError(msg + ": " + why);
    }

    // Integers and floats are separate node types in toml++, so `within = 2` and `within = 2.5`
    // take different branches, both as seconds; a boolean or a table matches none and is refused.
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

    // Works in a fixed order: unknown fields, the kind, the window, then the name. Problems found
    // leave through fail(), so a returned spec has exactly one kind, a regex that compiles if it
    // has one, and at most one of within and until.
    ExpectSpec read(const toml::table &t, const std::string &origin_line) const {
        static constexpr std::string_view known[] = {"name",     "line",      "regex",  "no_line",
                                                     "no_regex", "bus_clean", "sensor", "command",
                                                     "after",    "after_key", "within", "until"};
        // A misspelt field must stop here: `witin = "2s"` would otherwise be ignored and leave the
        // window open to the end of the run.
        for (auto &&[key, node] : t) {
            if (std::find(std::begin(known), std::end(known), key.str()) != std::end(known)) continue;
            fail(&node, std::string(key.str()),
                 "unknown field (known here: name, line, regex, no_line, no_regex, bus_clean, sensor, "
                 "command, after, after_key, within, until)");
        }
        ExpectSpec e;
        e.origin = origin_line;
        // Each branch below overwrites e.kind, so two kinds in one entry would leave only the
        // last; the count is what lets the check after them refuse that.
        int kinds = 0;
        for (const char *k : {"line", "regex", "no_line", "no_regex"}) {
            const toml::node *n = t.get(k);
            if (!n) continue;
            ++kinds;
            e.text = string(*n, k);
            const std::string_view kv = k;
            // The key's spelling carries both choices: `no_regex` ends with regex and starts with
            // no_, giving a NoLine searched as a pattern, while `line` gives an exact Line.
            e.regex = kv.ends_with("regex");
            e.kind = kv.starts_with("no_") ? ExpectSpec::Kind::NoLine : ExpectSpec::Kind::Line;
            if (e.regex) {
                // The length is checked first, so an oversized pattern never reaches RE2. The
                // object compiled here is dropped; the Expectations constructor compiles the text
                // again without testing ok(), so a regex must have passed here.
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
        // sensor and command are one kind in two fields: together they add one to the count, and
        // either alone is an error naming the missing one.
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
            // A function command given by name keeps it in folded form: "read_scratchpad" becomes
            // "READ SCRATCHPAD". Its e.command is provisional, because the constructor may replace
            // it with the code of the sensor's family. A hex code or a ROM command leaves
            // command_name empty and stays as parsed.
            if (!e.rom_command && !name.starts_with("0x") && !name.starts_with("0X")) {
                e.command_name = upper(name);
                std::replace(e.command_name.begin(), e.command_name.end(), '_', ' ');
            }
            const auto *i = sensor->as_integer();
            // The range is checked before the cast, so -1 cannot turn into a huge unsigned number.
            // Whether the bus has that many sensors is decided later, in check_sensors().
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
            // A key script can hold a whole sequence, but a window opens on a single byte, so two
            // keys or an entry that is only a pause are refused.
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
            // Equal times are refused too, as they would leave a window of no length. With
            // after_key the real start is not known yet, so the comparison is with the earliest it
            // can be.
            if (*e.until <= e.after)
                fail(n, "until", "must be later than after (" + format_time(e.after) + ")");
        }
        // describe() reads the other fields, so this has to come after they are all set.
        if (const toml::node *n = t.get("name"))
            e.name = string(*n, "name");
        else
            e.name = describe(e);
        return e;
    }

    // Joins the kind and the window, leaving out what was not given: an exact line Hotovo with
    // after_key "1" and no after becomes "the line 'Hotovo' after key '1'". When both are set,
    // after goes in brackets as the time from which the key counts.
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
                // The user's own name for a function command goes before the lookup by code, since
                // one name can have different codes in different families. A null name falls back
                // to "a command".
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
    // 0x7F (DEL) is a control character, so the printable range ends at 0x7E.
    if (k >= 0x20 && k < 0x7F) return "'" + std::string(1, static_cast<char>(k)) + "'";
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", k);
    return buf;
}

// Folds case and underscores, then tries a 0x code, a ROM command's name and a function command's
// name, in that order. The bool in the result is true for the ROM layer.
std::optional<std::pair<std::uint8_t, bool>> parse_command_name(std::string_view text) {
    std::string want = upper(text);
    std::replace(want.begin(), want.end(), '_', ' ');
    // Takes exactly two digits: "0x44" is read here, while "0x4" or "0x044" falls through to the
    // name lookups.
    if (want.size() == 4 && want.starts_with("0X")) {
        unsigned value = 0;
        const char *first = want.data() + 2, *last = want.data() + want.size();
        const auto [end, ec] = std::from_chars(first, last, value, 16);
        // The end test refuses "0x4G", where from_chars stops at G and would otherwise pass as 4.
        if (ec != std::errc() || end != last) return std::nullopt;
        const auto b = static_cast<std::uint8_t>(value);
        // A code the ROM layer knows is taken as a ROM command; the firmware's
        // ROM and function commands share no byte.
        return std::make_pair(b, TraceFormatter::rom_command_name(b) != nullptr);
    }
    // The counter is wider than a byte so that it can reach 256 and end the loop; a std::uint8_t
    // would wrap from 255 to 0.
    for (unsigned c = 0; c < 256; ++c) {
        const auto b = static_cast<std::uint8_t>(c);
        if (const char *n = TraceFormatter::rom_command_name(b); n && upper(n) == want)
            return std::make_pair(b, true);
    }
    if (const auto code = TraceFormatter::function_command_code(want)) return std::make_pair(*code, false);
    return std::nullopt;
}

std::vector<ExpectSpec> parse_expectations(std::string_view text, const std::string &path) {
    // Runs before toml::parse(), so a text refused here never reaches the parser.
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
        // Becomes the spec's origin, which check_sensors() puts in front of its message once the
        // TOML node is gone.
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
        // The fields become an inline table, `e = { line = "Hotovo" }`, so the same reader serves
        // files and options. Empty text gives an empty table, which read() refuses for having no
        // kind.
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
    // Entry i of each vector belongs to specs_[i]. The regex pointer stays null for an expectation
    // without a pattern.
    regexes_.resize(specs_.size());
    windows_.resize(specs_.size());
    verdicts_.resize(specs_.size());
    last_line_.resize(specs_.size());
    for (std::size_t i = 0; i < specs_.size(); ++i) {
        const ExpectSpec &e = specs_[i];
        if (e.regex) regexes_[i] = compile(e.text);
        // Without a key the window is fixed now: after 1 s and within 2 s gives 1 s to 3 s. With a
        // key the start stays unset and within has nothing to be added to yet, so only an absolute
        // until can be filled in.
        if (!e.after_key) {
            windows_[i].start = e.after;
            if (e.until) windows_[i].end = *e.until;
            if (e.within) windows_[i].end = e.after + *e.within;
        } else if (e.until) {
            windows_[i].end = *e.until;
        }
    }
    // Has to precede the loop below, which indexes roms with sensor - 1: sensor 4 on a bus of
    // three would read past the end. Numbers starting at 1 are a precondition, which read()
    // upholds.
    if (const std::string why = check_sensors(specs_, bus_.roms.size()); !why.empty()) throw ExpectError(why);
    // A command named by name is the code the sensor's own family gives it (READ SCRATCHPAD: 0xBE
    // to a thermometer, 0xAA to a DS2431).
    for (ExpectSpec &e : specs_) {
        if (e.kind != ExpectSpec::Kind::Command || e.command_name.empty()) continue;
        const std::string &want = e.command_name;
        const std::uint8_t family = bus_.roms[e.sensor - 1][0];
        // With an unknown family, or a name its table lacks, the code found by
        // parse_command_name() stays.
        if (const sim::ow::Family *f = sim::ow::family(family)) {
            for (const sim::ow::Command &c : f->functions) {
                if (want == c.name) e.command = c.code;
            }
        }
    }
}

std::string check_sensors(const std::vector<ExpectSpec> &specs, std::size_t sensors) {
    for (const ExpectSpec &e : specs) {
        // Sensors count from 1, so a number equal to the bus's size is still valid: with 3
        // sensors, 3 passes and 4 is reported.
        if (e.kind != ExpectSpec::Kind::Command || e.sensor <= sensors) continue;
        return e.origin + ": sensor: there is no sensor " + std::to_string(e.sensor) + " (the bus has " +
               std::to_string(sensors) + (sensors == 1 ? " sensor)" : " sensors)");
    }
    return {};
}

}  // namespace kestrel::tools
