/*
 * Converts user text to times, numbers, lists and key scripts, and times back to text. Numeric
 * parsers trim blanks, then demand that the C library conversion consume the whole remainder, so
 * trailing junk is an error instead of being ignored. Times pass through one function that applies
 * the sign and length limits, whether they come from an option, a key script pause or a plain
 * number of seconds. Failures are returned as text, and callers here add context in front of it.
 */
#include "values.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kestrel::tools {

namespace {

std::string quoted(std::string_view text) {
    return "'" + std::string(text) + "'";
}

bool is_space(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

/* strtod over the whole of text; nullopt if anything is left over. */
std::optional<double> whole_double(std::string_view text) {
    const std::string s(text);
    // The empty check is needed because strtod on "" stops at the end of the string and returns 0,
    // which would pass the test below as a valid number. A leading blank is refused since strtod
    // would skip it.
    if (s.empty() || is_space(s.front())) return std::nullopt;
    // strtod would accept these; a time or a temperature is never one.
    for (char c : s) {
        // Without this "0x10" would read as 16, and "nan" and "inf" would be taken as numbers.
        if (c == 'x' || c == 'X' || c == 'n' || c == 'N' || c == 'i' || c == 'I') return std::nullopt;
    }
    char *end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so a stale ERANGE would
    // reject a good value.
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(v)) return std::nullopt;
    return v;
}

constexpr const char *kTimeForms = "a time like 1.5s, 250ms, 40us or a number of seconds";

}  // namespace

Parsed<sim::Nanos> time_from_seconds(double seconds) {
    if (!std::isfinite(seconds)) return Parsed<sim::Nanos>::fail("time must be a finite number");
    if (seconds < 0) return Parsed<sim::Nanos>::fail("time must not be negative");
    // Rounds instead of truncating: factors such as 1e-6 have no exact binary form, so a product
    // just under 40000 ns would otherwise lose a nanosecond.
    const double ns = std::round(seconds * 1e9);
    // Compared as a double before the cast, because converting a value too large for the integer
    // type is undefined. A day is 8.64e13 ns, which a double holds exactly.
    if (ns > static_cast<double>(kMaxTime)) return Parsed<sim::Nanos>::fail("time is longer than a day");
    return Parsed<sim::Nanos>::ok(static_cast<sim::Nanos>(ns));
}

Parsed<sim::Nanos> parse_time(std::string_view text) {
    const std::string_view t = trim(text);
    struct Unit {
        std::string_view suffix;
        double seconds;
    };
    // Longest suffixes first: "ms" before "s", "min" before "s"-less forms.
    static constexpr Unit units[] = {{"min", 60.0},       {"ms", 1e-3}, {"us", 1e-6},
                                     {"\xC2\xB5s", 1e-6}, {"ns", 1e-9}, {"s", 1.0}};
    std::string_view number = t;
    double scale = 1.0;
    for (const Unit &u : units) {
        // The first match wins, so for "5ms" the "ms" entry leaves "5"; had "s" come first, "5m"
        // would remain and fail. The strict > keeps a bare "s" from matching with no number before
        // it. Blanks before the unit are trimmed, so "5 ms" works too.
        if (t.size() > u.suffix.size() && t.substr(t.size() - u.suffix.size()) == u.suffix) {
            number = trim(t.substr(0, t.size() - u.suffix.size()));
            scale = u.seconds;
            break;
        }
    }
    const auto v = whole_double(number);
    if (!v) return Parsed<sim::Nanos>::fail(quoted(text) + " is not " + kTimeForms);
    auto r = time_from_seconds(*v * scale);
    if (!r) r.error = quoted(text) + ": " + r.error;
    return r;
}

// Picks the largest unit that gives at least 1, with six significant digits: 250000000 ns is "250
// ms" and 40000 ns is "40 us". Zero is written as "0 s" instead of falling through to
// microseconds.
std::string format_time(sim::Nanos t) {
    char buf[48];
    if (t >= sim::kSec || t == 0) {
        std::snprintf(buf, sizeof buf, "%.6g s", static_cast<double>(t) / 1e9);
    } else if (t >= sim::kMs) {
        std::snprintf(buf, sizeof buf, "%.6g ms", static_cast<double>(t) / 1e6);
    } else {
        std::snprintf(buf, sizeof buf, "%.6g us", static_cast<double>(t) / 1e3);
    }
    return buf;
}

Parsed<double> parse_number(std::string_view text) {
    const auto v = whole_double(trim(text));
    if (!v) return Parsed<double>::fail(quoted(text) + " is not a number");
    return Parsed<double>::ok(*v);
}

Parsed<long long> parse_integer(std::string_view text, long long lo, long long hi) {
    const std::string s(trim(text));
    const std::string range = "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
    // Has to come before strtoll, which would turn an empty string into 0 with nothing left over.
    if (s.empty()) return Parsed<long long>::fail("empty value where " + range + " was expected");
    char *end = nullptr;
    errno = 0;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    // On overflow strtoll returns the nearest limit of long long, which could lie inside lo..hi,
    // so ERANGE is tested as well as the range.
    if (end != s.c_str() + s.size() || errno == ERANGE || v < lo || v > hi)
        return Parsed<long long>::fail(quoted(text) + " is not " + range);
    return Parsed<long long>::ok(v);
}

std::vector<std::string> split_list(std::string_view text) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        // At the last item comma is npos and the length is clipped to what is left. An empty text
        // gives one empty item, and "1," gives "1" and "".
        items.emplace_back(trim(text.substr(start, comma - start)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return items;
}

// A single pass that counts dots since the last character able to end a key, without parsing TOML.
// Strings and comments are stepped over, but a string does not reset the count, so a."x.y".b has
// two dots and three parts.
std::optional<std::pair<std::size_t, std::string>> toml_key_depth_error(std::string_view text,
                                                                        std::size_t limit) {
    std::size_t line = 1, dots = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
            dots = 0;
        } else if (c == '#') {
            while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
        } else if (c == '"' || c == '\'') {
            // A string: its dots are no key's. Unterminated ones are the library's to report.
            const std::string close(text.substr(i, 3) == std::string(3, c) ? 3 : 1, c);
            for (i += close.size(); i < text.size(); ++i) {
                if (c == '"' && text[i] == '\\') {
                    ++i;
                } else if (text[i] == '\n') {
                    ++line;
                    if (close.size() == 1) break;
                } else if (text.substr(i, close.size()) == close) {
                    i += close.size() - 1;
                    break;
                }
            }
            // An unterminated one-line string stops on its newline, and the outer loop then steps
            // past it. The newline branch above does not see it, so the count is reset here.
            if (i < text.size() && text[i] == '\n') dots = 0;
        } else if (c == '.') {
            // A key of n parts has n - 1 dots: with a limit of 64 the 63rd dot is accepted and the
            // 64th, which starts part 65, is refused.
            if (++dots >= limit)
                return std::make_pair(line, "a key of more than " + std::to_string(limit) + " dotted parts");
        } else if (c == '=' || c == ',' || c == '{' || c == '}' || c == '[' || c == ']') {
            dots = 0;
        }
    }
    return std::nullopt;
}

// Pauses collect in gap until a key takes them: "{2s}a{1s}{1s}b" gives a with 2 s and b with 2 s.
// Positions in messages count from 1. A '}' outside a pause is an ordinary key.
Parsed<std::vector<ScriptKey>> parse_key_script(std::string_view text) {
    using R = Parsed<std::vector<ScriptKey>>;
    std::vector<ScriptKey> keys;
    sim::Nanos gap = 0;
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        std::uint8_t byte;
        if (c == '{') {
            const std::size_t close = text.find('}', i);
            if (close == std::string_view::npos)
                return R::fail("'{' at character " + std::to_string(i + 1) + " has no closing '}'");
            const auto t = parse_time(text.substr(i + 1, close - i - 1));
            if (!t) return R::fail("pause at character " + std::to_string(i + 1) + ": " + t.error);
            gap += *t;
            i = close;
            continue;
        }
        if (c == '\\') {
            if (i + 1 >= text.size()) return R::fail("the script ends in a lone '\\'");
            const char e = text[++i];
            switch (e) {
                case 'n':
                    byte = '\n';
                    break;
                case 'r':
                    byte = '\r';
                    break;
                case 't':
                    byte = '\t';
                    break;
                case 'e':
                    byte = 0x1B;
                    break;
                case '\\':
                    byte = '\\';
                    break;
                case '{':
                    byte = '{';
                    break;
                case 'x': {
                    // Checks the length before each digit, so a script ending in "\x4" gives -1
                    // for the missing one and fails instead of reading past the end. Here i is at
                    // the 'x', which makes it also the 1-based position of the backslash.
                    const int hi = i + 1 < text.size() ? hex(text[i + 1]) : -1;
                    const int lo = i + 2 < text.size() ? hex(text[i + 2]) : -1;
                    if (hi < 0 || lo < 0)
                        return R::fail("'\\x' at character " + std::to_string(i) + " needs two hex digits");
                    byte = static_cast<std::uint8_t>(hi * 16 + lo);
                    i += 2;
                    break;
                }
                default:
                    return R::fail(std::string("unknown escape '\\") + e +
                                   "' (use \\n \\r \\t \\e \\\\ \\{ \\xHH)");
            }
        } else {
            byte = static_cast<std::uint8_t>(c);
        }
        keys.push_back(ScriptKey{byte, gap});
        gap = 0;
    }
    // A trailing pause still holds the end of the run back.
    if (gap != 0) keys.push_back(ScriptKey{0, gap, true});
    // Each pause is at most a day, and so are all of them together: a run has an end.
    sim::Nanos total = 0;
    for (const ScriptKey &k : keys) total += k.gap;
    if (total > kMaxTime)
        return R::fail("the pauses add up to " + format_time(total) + ", more than " + format_time(kMaxTime));
    return R::ok(std::move(keys));
}

}  // namespace kestrel::tools
