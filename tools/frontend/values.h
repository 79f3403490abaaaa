/*
 * The small value syntaxes that the command line and the scenario files share:
 * times ("1.5s", "250ms", "40us", a bare number = seconds), numbers, and the
 * key script of --keys; fault kinds are sim/faults' own.
 *
 * Every parser returns the value or a one-line reason that names what was
 * expected; the caller puts the option or file:line:field in front of it.
 */
#ifndef KESTREL_TOOLS_VALUES_H
#define KESTREL_TOOLS_VALUES_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "faults/fault.h"
#include "time/scheduler.h"

namespace kestrel::tools {

/* A value, or why the text is not one. */
template <class T>
struct Parsed {
    std::optional<T> value;
    std::string error;
    explicit operator bool() const { return value.has_value(); }
    const T &operator*() const { return *value; }
    const T *operator->() const { return &*value; }
    static Parsed fail(std::string why) { return Parsed{std::nullopt, std::move(why)}; }
    static Parsed ok(T v) { return Parsed{std::move(v), {}}; }
};

/* Longest time any option or file may name: a day of virtual time. */
constexpr sim::Nanos kMaxTime = 24ull * 3600 * sim::kSec;

/* "1.5s", "250ms", "40us" (or "µs"), "100ns", "2min", or a bare number of seconds;
 * not negative, at most kMaxTime. */
Parsed<sim::Nanos> parse_time(std::string_view text);
/* A number of seconds (from a TOML number) as a time, with the same limits. */
Parsed<sim::Nanos> time_from_seconds(double seconds);
/* "1.234567 s", "250 ms", "40 us": short, for messages and the trace. */
std::string format_time(sim::Nanos t);

/* A finite decimal number, the whole text. */
Parsed<double> parse_number(std::string_view text);
/* A whole number within lo..hi, the whole text. */
Parsed<long long> parse_integer(std::string_view text, long long lo, long long hi);

/* Splits at commas; empty items are kept (so that "1,,2" can be reported). */
std::vector<std::string> split_list(std::string_view text);

// The front-end's names for sim/faults' (to_string and is_line_fault come with the kind).
using sim::fault_kind_names;
using sim::FaultKind;
using sim::parse_fault_kind;

/* TOML keys of more than this many dotted parts (`a.b.c = 1`, `[a.b.c]`) are
 * refused before the library sees them: it recurses once per part. */
constexpr std::size_t kMaxTomlKeyParts = 64;
/* The first line of `text` holding a key of more dotted parts than `limit`
 * (outside strings and comments), with the reason; nothing if there is none. */
std::optional<std::pair<std::size_t, std::string>> toml_key_depth_error(std::string_view text,
                                                                        std::size_t limit = kMaxTomlKeyParts);

/* One key of a script and the least time after the previous key before it goes. */
struct ScriptKey {
    std::uint8_t byte;
    sim::Nanos gap = 0;
    bool pause_only = false;  // a trailing "{T}": nothing is typed, but the run waits for it
    bool operator==(const ScriptKey &) const = default;
};
/* The --keys syntax: each character is a key; "{2s}" makes the next key wait at
 * least that long after the previous one; escapes \n \r \t \e \\ \{ \xHH. */
Parsed<std::vector<ScriptKey>> parse_key_script(std::string_view text);

}  // namespace kestrel::tools

#endif
