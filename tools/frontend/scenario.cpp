/*
 * Reads a hand-written TOML scenario into a RigSpec, or throws a ScenarioError that names the file
 * and, where known, the line and field. load_scenario() fetches the text within a size limit and
 * parse_scenario() parses it, then hands each [[sensor]], [[fault]] and [[key]] table to its own
 * read function. Those take their values through a Reader, which checks type and range and throws
 * on the first mismatch, so the code after a call can rely on the value. Rules that span several
 * tables are tested last, once the whole spec is built.
 */
#include "scenario.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <sstream>

#include "files.h"
#include "onewire/families.h"
#include "onewire/rom.h"

namespace kestrel::tools {

namespace {

namespace fs = std::filesystem;

// A scenario is written by hand: the examples are a few kB. A CSV table may be
// a long log: 16 MiB is about a million rows (a day and more at 1 row a second).
constexpr std::size_t kScenarioLimit = 1u << 20;
constexpr std::size_t kTableLimit = 16u << 20;
// A header row may name a few columns more than the two a table uses.
constexpr std::size_t kMaxColumns = 16;

// Holds the scenario's path for messages and turns TOML nodes into checked values. Each getter
// returns a usable value or throws through fail(), so callers do not test results. The `field`
// arguments serve the messages alone and do no lookup.
class Reader {
  public:
    explicit Reader(std::string path) : path_(std::move(path)) {}

    [[noreturn]] void fail(unsigned line, const std::string &field, const std::string &why) const {
        std::string msg = path_;
        if (line) msg += ":" + std::to_string(line);
        msg += ": ";
        if (!field.empty()) msg += field + ": ";
        msg += why;
        throw ScenarioError(msg);
    }
    [[noreturn]] void fail(const toml::node &n, const std::string &field, const std::string &why) const {
        fail(static_cast<unsigned>(n.source().begin.line), field, why);
    }

    /* Every key of t must be one of `allowed`. */
    void only(const toml::table &t, const std::string &where,
              std::initializer_list<std::string_view> allowed) const {
        for (auto &&[key, node] : t) {
            if (std::find(allowed.begin(), allowed.end(), key.str()) != allowed.end()) continue;
            std::string list;
            for (auto a : allowed) list += (list.empty() ? "" : ", ") + std::string(a);
            // Points at the key itself and not at its value or table, since the misspelt name is
            // what has to be found.
            fail(static_cast<unsigned>(key.source().begin.line), join(where, key.str()),
                 "unknown field (known here: " + list + ")");
        }
    }

    static std::string join(const std::string &where, std::string_view key) {
        return where.empty() ? std::string(key) : where + "." + std::string(key);
    }

    const toml::table &table(const toml::node &n, const std::string &field) const {
        // The reference points into the parsed document, so it is good for as long as the root
        // table lives.
        if (const auto *t = n.as_table()) return *t;
        fail(n, field, std::string("expected a table, found ") + type_name(n));
    }

    double number(const toml::node &n, const std::string &field) const {
        // Whole numbers are taken too, so 25 and 25.0 mean the same. TOML also has inf and nan,
        // which are refused here because the curves could not calculate with them.
        if (const auto *i = n.as_integer()) return static_cast<double>(i->get());
        if (const auto *f = n.as_floating_point()) {
            if (!std::isfinite(f->get())) fail(n, field, "expected a finite number");
            return f->get();
        }
        fail(n, field, std::string("expected a number, found ") + type_name(n));
    }

    long long integer(const toml::node &n, const std::string &field, long long lo, long long hi) const {
        // There is no conversion from floating point: 9.0 is refused where 9 is expected. Both
        // bounds are inclusive.
        const auto *i = n.as_integer();
        if (!i) fail(n, field, std::string("expected a whole number, found ") + type_name(n));
        if (i->get() < lo || i->get() > hi)
            fail(n, field,
                 std::to_string(i->get()) + " is outside " + std::to_string(lo) + ".." + std::to_string(hi));
        return i->get();
    }

    std::string string(const toml::node &n, const std::string &field) const {
        if (const auto *s = n.as_string()) return s->get();
        fail(n, field, std::string("expected a string, found ") + type_name(n));
    }

    bool boolean(const toml::node &n, const std::string &field) const {
        if (const auto *b = n.as_boolean()) return b->get();
        fail(n, field, std::string("expected true or false, found ") + type_name(n));
    }

    /* "1.5s", "250ms", "40us" or a number of seconds. */
    sim::Nanos time(const toml::node &n, const std::string &field) const {
        // A string goes through parse_time() and a bare number counts as seconds. Both leave their
        // error in t, so one test below covers a malformed string and a number that is no valid
        // time.
        Parsed<sim::Nanos> t;
        if (const auto *s = n.as_string()) {
            t = parse_time(s->get());
        } else if (n.is_number()) {
            t = time_from_seconds(number(n, field));
        } else {
            fail(n, field,
                 std::string("expected a time like \"1.5s\" or a number of seconds, found ") + type_name(n));
        }
        if (!t) fail(n, field, t.error);
        return *t;
    }

    const toml::node &required(const toml::table &t, std::string_view key, const std::string &where) const {
        if (const toml::node *n = t.get(key)) return *n;
        // A key that is absent has no line of its own, so the error points at the table that
        // should hold it.
        fail(t, join(where, key), "missing");
    }

    static const char *type_name(const toml::node &n) {
        switch (n.type()) {
            case toml::node_type::table:
                return "a table";
            case toml::node_type::array:
                return "an array";
            case toml::node_type::string:
                return "a string";
            case toml::node_type::integer:
                return "an integer";
            case toml::node_type::floating_point:
                return "a number";
            case toml::node_type::boolean:
                return "a boolean";
            case toml::node_type::date:
            case toml::node_type::time:
            case toml::node_type::date_time:
                return "a date or time of day";
            default:
                return "nothing";
        }
    }

    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

/* A CSV file of "time, celsius" rows; '#' starts a comment; the first row may be
 * a header, a row of which no column is a number. Errors name the CSV file and
 * line, behind the scenario's field. */
std::vector<std::pair<sim::Nanos, double>> read_table(const Reader &r, const toml::node &at,
                                                      const std::string &field, const fs::path &file) {
    std::string text;
    if (auto why = read_regular_file(file.string(), "a CSV table", kTableLimit, text)) {
        // Behind the scenario's field: "cannot read FILE: reason" reads better there.
        const std::string cannot = file.string() + ": cannot read: ";
        // rfind() from position 0 is a starts-with test. When it matches, "day.csv: cannot read:
        // REASON" becomes "cannot read day.csv: REASON"; other messages pass unchanged.
        if (why->rfind(cannot, 0) == 0)
            why = "cannot read " + file.string() + ": " + why->substr(cannot.size());
        r.fail(at, field, *why);
    }
    if (text.empty()) r.fail(at, field, file.string() + ": is empty (expected rows of time and temperature)");
    std::istringstream in(text);
    std::vector<std::pair<sim::Nanos, double>> rows;
    std::string line;
    unsigned no = 0;
    bool first = true;
    // Takes `no` by reference, so it reports the line being read at the time of the call. It
    // leaves by exception, which is why *t and *c can be used below without another test.
    auto bad = [&](const std::string &why) {
        r.fail(at, field, file.string() + ":" + std::to_string(no) + ": " + why);
    };
    while (std::getline(in, line)) {
        // Blank and comment lines are counted too, so that the number in a message matches the
        // line in an editor.
        ++no;
        // The comment goes before the blank test, so a line with nothing but a comment is skipped.
        // The carriage return of a CRLF file has to go as well, or an empty line would count as a
        // row.
        if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        // Counted before anything is split: a row of millions of columns takes no memory.
        const auto commas = static_cast<std::size_t>(std::count(line.begin(), line.end(), ','));
        if (commas + 1 > kMaxColumns)
            bad("expected two columns, time and temperature, found " + std::to_string(commas + 1));
        auto cols = split_list(line);
        if (cols.size() == 1) {
            // also allow whitespace-separated columns
            std::istringstream ss(line);
            cols.clear();
            // Stops one column past the limit, at 17: enough to see that there are too many,
            // without storing the rest of a long line.
            for (std::string c; cols.size() <= kMaxColumns && ss >> c;) cols.push_back(c);
            if (cols.size() > kMaxColumns) bad("expected two columns, time and temperature, found more");
        }
        // Only the first row with content can be a header, and one readable column makes it data.
        // "time,celsius" is skipped, while "5s,warm" counts as data and gets an error for its
        // temperature instead of being dropped unseen.
        const bool header = first && std::none_of(cols.begin(), cols.end(), [](const std::string &c) {
                                return parse_time(c) || parse_number(c);
                            });
        first = false;
        if (header) continue;
        if (cols.size() != 2)
            bad("expected two columns, time and temperature, found " + std::to_string(cols.size()));
        const auto t = parse_time(cols[0]);
        if (!t) bad("time: " + t.error);
        const auto c = parse_number(cols[1]);
        if (!c) bad("temperature: " + c.error);
        // Equal times are refused as well as falling ones: TemperatureSpec::at() searches the rows
        // by time and divides by the gap between two of them.
        if (!rows.empty() && *t <= rows.back().first)
            bad("time " + format_time(*t) + " is not after the previous row's " +
                format_time(rows.back().first));
        rows.emplace_back(*t, *c);
    }
    // Reached by a file that has text but no data, such as a header alone or comments alone.
    if (rows.empty()) r.fail(at, field, file.string() + ": no rows of time and temperature");
    return rows;
}

// Takes a bare number as a constant, or a table whose `kind` picks the curve. The allowed fields
// are tested after the kind is known, so that a `mean` in a ramp is reported and not ignored.
TemperatureSpec read_temperature(const Reader &r, const toml::node &n, const std::string &field,
                                 const fs::path &base) {
    if (n.is_number()) return TemperatureSpec::constant(r.number(n, field));
    if (!n.is_table())
        r.fail(n, field, std::string("expected a number or a table, found ") + Reader::type_name(n));
    const toml::table &t = *n.as_table();
    const std::string kind = r.string(r.required(t, "kind", field), field + ".kind");
    auto num = [&](std::string_view key) {
        return r.number(r.required(t, key, field), Reader::join(field, key));
    };
    auto time = [&](std::string_view key) {
        return r.time(r.required(t, key, field), Reader::join(field, key));
    };
    if (kind == "constant") {
        r.only(t, field, {"kind", "value"});
        return TemperatureSpec::constant(num("value"));
    }
    if (kind == "ramp") {
        r.only(t, field, {"kind", "from", "to", "over", "start"});
        // Without `start` the ramp begins at time 0. `over` may be 0, which makes it a step.
        const sim::Nanos start = t.get("start") ? time("start") : 0;
        return TemperatureSpec::ramp(num("from"), num("to"), time("over"), start);
    }
    if (kind == "sine") {
        r.only(t, field, {"kind", "mean", "amplitude", "period", "phase"});
        const sim::Nanos period = time("period");
        // TemperatureSpec::at() would treat period 0 as a flat line at the mean, so the scenario
        // has to ask for that with a constant instead.
        if (period == 0) r.fail(r.required(t, "period", field), field + ".period", "must be longer than 0");
        const double phase = t.get("phase") ? num("phase") : 0.0;
        return TemperatureSpec::sine(num("mean"), num("amplitude"), period, phase);
    }
    if (kind == "csv") {
        r.only(t, field, {"kind", "file"});
        const toml::node &f = r.required(t, "file", field);
        const fs::path rel = r.string(f, field + ".file");
        if (rel.empty()) r.fail(f, field + ".file", "empty: name the CSV table");
        TemperatureSpec spec;
        spec.kind = TemperatureSpec::Kind::Table;
        // The path is kept as written, for descriptions, while the file is opened relative to the
        // scenario's directory: "day.csv" named in runs/a.toml is read from runs/day.csv. An
        // absolute path is used as it is.
        spec.table_source = rel.string();
        spec.table = read_table(r, f, field + ".file", rel.is_absolute() ? rel : base / rel);
        return spec;
    }
    // No kind matched. fail() does not return, so the function needs no value here.
    r.fail(r.required(t, "kind", field), field + ".kind",
           "'" + kind + "' is not a temperature kind (constant, ramp, sine, csv)");
}

// Starts from default_sensor(index) and overwrites what the table gives, so an unnamed third
// sensor is still "sensor 3" with seed 3. The temperature is the exception, as the default curve
// is replaced even when the table has none. The config is validated as a whole at the end, after
// the single fields.
SensorSpec read_sensor(const Reader &r, const toml::table &t, unsigned index, const fs::path &base) {
    const std::string where = "sensor[" + std::to_string(index + 1) + "]";
    r.only(t, where,
           {"part", "name", "rom", "seed", "temperature", "resolution", "eeprom", "timing", "parasite",
            "copy_status", "undefined_bits"});
    SensorSpec s = default_sensor(index);
    auto field = [&](std::string_view key) { return Reader::join(where, key); };

    if (const auto *n = t.get("part")) {
        const std::string part = r.string(*n, field("part"));
        const sim::ow::Family *f = sim::part_family(part);
        if (!f)
            r.fail(*n, field("part"),
                   "'" + part + "' is no part the simulation has (" + sim::part_names() + ")");
        s.config.family = f->code;
    }
    if (const auto *n = t.get("name")) s.config.name = r.string(*n, field("name"));
    // A ROM code given outright leaves nothing for the seed to decide, so a table with both is
    // refused rather than one of them being ignored.
    if (t.get("rom") && t.get("seed")) r.fail(*t.get("seed"), field("seed"), "give rom or seed, not both");
    if (const auto *n = t.get("rom")) {
        const std::string text = r.string(*n, field("rom"));
        const auto rom = sim::parse_rom(text);
        if (!rom) r.fail(*n, field("rom"), "'" + text + "' is not 16 hex digits, byte 0 (family code) first");
        s.config.rom = *rom;
    }
    // TOML integers are signed 64-bit numbers, so the upper half of the seed's unsigned range
    // cannot be written in a scenario.
    if (const auto *n = t.get("seed"))
        s.config.seed = static_cast<std::uint64_t>(r.integer(*n, field("seed"), 0, INT64_MAX));

    if (const auto *n = t.get("temperature"))
        s.temperature = read_temperature(r, *n, field("temperature"), base);
    else
        s.temperature = TemperatureSpec::constant(25.0);
    // default_sensor() filled this in from its own sine curve, so it has to be set again from the
    // curve chosen here. Otherwise sensor 1 with no temperature would keep 22 in its config beside
    // a curve of 25.
    s.config.temperature = s.temperature.at(0);

    // Both fields set the same configuration byte. The is_table() test keeps this from
    // dereferencing null when `eeprom` is something else; r.table() below then reports the wrong
    // type.
    if (t.get("resolution") && t.get("eeprom") && t.get("eeprom")->is_table() &&
        t.get("eeprom")->as_table()->get("config"))
        r.fail(*t.get("resolution"), field("resolution"), "give resolution or eeprom.config, not both");
    if (const auto *n = t.get("resolution")) {
        const auto bits = r.integer(*n, field("resolution"), 9, 12);
        // Bits 5 and 6 hold the resolution minus 9 and the lower five are ones: 9 bits give 0x1F,
        // 12 bits give 0x60 | 0x1F = 0x7F.
        s.config.eeprom_config = static_cast<std::uint8_t>(0x1F | ((bits - 9) << 5));
    }
    if (const auto *n = t.get("eeprom")) {
        const std::string w = field("eeprom");
        const toml::table &e = r.table(*n, w);
        r.only(e, w, {"th", "tl", "config"});
        // TH and TL are signed bytes (degrees C); 128..255 are taken as raw bytes.
        if (const auto *v = e.get("th"))
            s.config.eeprom_th = static_cast<std::uint8_t>(r.integer(*v, w + ".th", -128, 255));
        // The cast wraps negative values into the byte, so -10 and 246 both store 0xF6.
        if (const auto *v = e.get("tl"))
            s.config.eeprom_tl = static_cast<std::uint8_t>(r.integer(*v, w + ".tl", -128, 255));
        // Sets the whole byte as given, where `resolution` chooses among four fixed values.
        if (const auto *v = e.get("config"))
            s.config.eeprom_config = static_cast<std::uint8_t>(r.integer(*v, w + ".config", 0, 255));
    }
    if (const auto *n = t.get("parasite")) s.config.parasite = r.boolean(*n, field("parasite"));
    if (const auto *n = t.get("copy_status")) s.config.copy_status = r.boolean(*n, field("copy_status"));
    if (const auto *n = t.get("undefined_bits")) {
        const std::string kind = r.string(*n, field("undefined_bits"));
        if (kind == "zero") {
            s.config.undefined_bits = sim::UndefinedBits::Zero;
        } else if (kind == "set") {
            s.config.undefined_bits = sim::UndefinedBits::Set;
        } else if (kind == "random") {
            s.config.undefined_bits = sim::UndefinedBits::Random;
        } else {
            r.fail(*n, field("undefined_bits"), "'" + kind + "' is not zero, set or random");
        }
    }

    if (const auto *n = t.get("timing")) {
        const std::string w = field("timing");
        const toml::table &tt = r.table(*n, w);
        r.only(tt, w,
               {"presence_delay", "presence_length", "write_sample", "read0_hold", "reset_threshold",
                "copy_time", "recall_time", "conversion_scale"});
        // Pairs a TOML key with the config member it sets, so that one loop can read, check and
        // store all the fields that are times. A new one needs an entry here and its name in the
        // list of allowed fields above.
        struct TimeField {
            std::string_view key;
            sim::Nanos sim::Ds18b20Config::*member;
        };
        static constexpr TimeField fields[] = {
            {"presence_delay", &sim::Ds18b20Config::presence_delay},
            {"presence_length", &sim::Ds18b20Config::presence_length},
            {"write_sample", &sim::Ds18b20Config::write_sample},
            {"read0_hold", &sim::Ds18b20Config::read0_hold},
            {"reset_threshold", &sim::Ds18b20Config::reset_threshold},
            {"copy_time", &sim::Ds18b20Config::copy_time},
            {"recall_time", &sim::Ds18b20Config::recall_time},
        };
        // Each field is checked on its own first, so that the error points at its line.
        for (const TimeField &f : fields) {
            const auto *v = tt.get(f.key);
            if (!v) continue;
            const sim::Nanos value = r.time(*v, Reader::join(w, f.key));
            // The probe is a default config with this one field changed, so what validate()
            // objects to comes from this field set against the defaults and not from another field
            // of the sensor.
            sim::Ds18b20Config probe;
            probe.*f.member = value;
            try {
                probe.validate();
            } catch (const std::invalid_argument &e) {
                r.fail(*v, Reader::join(w, f.key), e.what());
            }
            s.config.*f.member = value;
        }
        // A plain factor and not a time, so it cannot go through the table above, but it gets the
        // same check with a probe of its own.
        if (const auto *v = tt.get("conversion_scale")) {
            sim::Ds18b20Config probe;
            probe.conversion_scale = r.number(*v, w + ".conversion_scale");
            try {
                probe.validate();
            } catch (const std::invalid_argument &e) {
                r.fail(*v, w + ".conversion_scale", e.what());
            }
            s.config.conversion_scale = probe.conversion_scale;
        }
    }
    // Values that each pass beside the defaults may still not fit together, and fields outside
    // `timing` have not been validated yet. No single field can be blamed here, so the error
    // points at the sensor's table.
    try {
        s.config.validate();
    } catch (const std::invalid_argument &e) {
        r.fail(t, where, e.what());
    }
    return s;
}

// Reads the kind first, because it decides whether `sensor` and `slot` may appear at all. Left
// out, both stay 0: every sensor, and for a flip the next read slot.
FaultSpec read_fault(const Reader &r, const toml::table &t, unsigned index) {
    const std::string where = "fault[" + std::to_string(index + 1) + "]";
    r.only(t, where, {"kind", "at", "sensor", "slot"});
    const toml::node &k = r.required(t, "kind", where);
    const std::string kind_text = r.string(k, where + ".kind");
    const auto kind = parse_fault_kind(kind_text);
    if (!kind)
        r.fail(k, where + ".kind", "'" + kind_text + "' is not a fault kind (" + fault_kind_names() + ")");
    FaultSpec f{*kind, r.time(r.required(t, "at", where), where + ".at"), 0, 0};
    if (const auto *n = t.get("sensor")) {
        if (is_line_fault(*kind))
            r.fail(*n, where + ".sensor", kind_text + " acts on the line and takes no sensor");
        // Held to the general limit only, as the number of sensors in the file is not known here;
        // parse_scenario() makes that comparison.
        f.sensor = static_cast<unsigned>(r.integer(*n, where + ".sensor", 1, kMaxSensors));
    }
    if (const auto *n = t.get("slot")) {
        // Tests for the field and not its value, so even slot = 0 is refused on another kind of
        // fault.
        if (*kind != FaultKind::Flip) r.fail(*n, where + ".slot", "only a flip fault takes a slot");
        f.slot = static_cast<unsigned>(r.integer(*n, where + ".slot", 0, 1000000));
    }
    return f;
}

// Both fields are required, and an empty `keys` is refused because such an event would type
// nothing.
KeyEvent read_key(const Reader &r, const toml::table &t, unsigned index) {
    const std::string where = "key[" + std::to_string(index + 1) + "]";
    r.only(t, where, {"at", "keys"});
    KeyEvent k;
    k.at = r.time(r.required(t, "at", where), where + ".at");
    const toml::node &n = r.required(t, "keys", where);
    k.keys = r.string(n, where + ".keys");
    if (k.keys.empty()) r.fail(n, where + ".keys", "empty");
    return k;
}

/* The array of tables under `key` (absent = none). */
template <class Fn>
void each_table(const Reader &r, const toml::table &root, std::string_view key, Fn fn) {
    // A missing key is fine and means no entries. A key of another type is an error, which catches
    // [sensor] written for [[sensor]].
    const toml::node *n = root.get(key);
    if (!n) return;
    const toml::array *a = n->as_array();
    if (!a)
        r.fail(*n, std::string(key),
               "expected [[" + std::string(key) + "]] tables, found " + Reader::type_name(*n));
    unsigned i = 0;
    // An array may also hold plain values, as in sensor = [1, 2], so each item is checked to be a
    // table. fn gets a 0-based index while messages count from 1: index 1 is "sensor[2]".
    for (const toml::node &item : *a) {
        const std::string where = std::string(key) + "[" + std::to_string(i + 1) + "]";
        fn(r.table(item, where), i);
        ++i;
    }
}

}  // namespace

// Works on text already in memory. `path` is not opened here: it names the file in messages, and
// its directory is the base for relative CSV paths.
RigSpec parse_scenario(std::string_view text, const std::string &path) {
    Reader r(path);
    // Has to run on the raw text before toml::parse(), so that keys nested past the limit are
    // turned away before the parser works through them.
    if (const auto deep = toml_key_depth_error(text))
        r.fail(static_cast<unsigned>(deep->first), "", deep->second);
    // Owns every node that the read functions see by reference, so it has to outlive them. What
    // goes into the spec is copied out.
    toml::table root;
    try {
        root = toml::parse(text, path);
    } catch (const toml::parse_error &e) {
        // Turns the parser's exception into a ScenarioError, so a syntax error reads like the
        // other errors, with path and line.
        r.fail(static_cast<unsigned>(e.source().begin.line), "", std::string(e.description()));
    }
    // `expect` is accepted as a top-level key, but nothing from it goes into the RigSpec.
    r.only(root, "", {"description", "seconds", "sensor", "fault", "key", "expect"});
    // Called for its type check; the text itself is dropped.
    if (const auto *n = root.get("description")) r.string(*n, "description");

    const fs::path base = fs::path(path).parent_path();
    RigSpec spec;
    if (const auto *n = root.get("seconds")) {
        spec.seconds = r.time(*n, "seconds");
        if (*spec.seconds == 0) r.fail(*n, "seconds", "must be longer than 0");
    }
    each_table(r, root, "sensor", [&](const toml::table &t, unsigned i) {
        // Tested before the table is read, so that a 129th sensor is refused without loading its
        // CSV file first.
        if (i >= kMaxSensors) r.fail(t, "sensor", "at most " + std::to_string(kMaxSensors) + " sensors");
        spec.sensors.push_back(read_sensor(r, t, i, base));
    });
    // Line numbers that run parallel to spec.faults: entry i belongs to fault i. A FaultSpec does
    // not carry its place in the file, so the order of spec.faults must not change before the loop
    // below has used them.
    std::vector<unsigned> fault_lines;
    each_table(r, root, "fault", [&](const toml::table &t, unsigned i) {
        spec.faults.push_back(read_fault(r, t, i));
        const toml::node *at = t.get("sensor");
        fault_lines.push_back(static_cast<unsigned>((at ? at->source() : t.source()).begin.line));
    });
    each_table(r, root, "key",
               [&](const toml::table &t, unsigned i) { spec.keys.push_back(read_key(r, t, i)); });
    // Puts the keys in order of time, whatever their order in the file. The sort is stable, so
    // keys given for the same moment are typed in the order they were written.
    std::stable_sort(spec.keys.begin(), spec.keys.end(),
                     [](const KeyEvent &a, const KeyEvent &b) { return a.at < b.at; });

    // check() tests this too, but it sees just the spec and could not name a line. Doing it here
    // first points the error at the fault's `sensor` field. Sensor 0 passes, also in a file
    // without sensors.
    for (std::size_t i = 0; i < spec.faults.size(); ++i) {
        const FaultSpec &f = spec.faults[i];
        if (f.sensor > spec.sensors.size())
            r.fail(fault_lines[i], "fault[" + std::to_string(i + 1) + "].sensor",
                   "sensor " + std::to_string(f.sensor) + " does not exist (the file has " +
                       std::to_string(spec.sensors.size()) + " sensors)");
    }
    // The last word on the spec as a whole, under the same rules that the Rig constructor applies.
    // Its message already names the sensor or fault, and no line is known, hence the 0.
    if (auto why = check(spec)) r.fail(0, "", *why);
    return spec;
}

RigSpec load_scenario(const std::string &path) {
    std::string text;
    // A file that cannot be read has no line or field to point at, so the message is thrown as it
    // comes, without a Reader.
    if (auto why = read_regular_file(path, "a scenario file", kScenarioLimit, text))
        throw ScenarioError(*why);
    return parse_scenario(text, path);
}

}  // namespace kestrel::tools
