/*
 * Expectations in virtual time: what a run must show, written in a scenario
 * file ([[expect]] entries) or with --expect, decided as the run goes.
 *
 *   [[expect]]
 *   regex = '^1\.snimac: -?[0-9]+\.[0-9]{2} C$'
 *   after_key = "1"
 *   within = "2s"
 *
 * Each expectation has a window: from `after` (a time, default 0), or from the
 * first time `after_key` is typed at or after it, to `until` (a time) or for
 * `within` (a length); without either it lasts to the end of the run. Kinds:
 * a console line (`line` exact, `regex` searched) inside the window; no such
 * line (`no_line`, `no_regex`) in it; no timing window of the bus broken in it
 * (`bus_clean = true`); a sensor received a command (`sensor`, `command`).
 *
 * A positive expectation is met at its first matching event and fails when
 * its window closes without one; a negative one fails at its first matching
 * event and is met when its window closes. An expectation still open when the
 * run ends is decided then: a window that never opened, or one that was still
 * open, fails (the run did not show what it was asked to).
 */
#ifndef KESTREL_TOOLS_EXPECT_H
#define KESTREL_TOOLS_EXPECT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "onewire/recorder.h"
#include "onewire/rom.h"
#include "time/scheduler.h"

namespace re2 {
class RE2;
}

namespace kestrel::tools {

/* A regex of --expect / [[expect]] is at most this long (RE2 syntax; its match
 * time is linear in the line whatever the pattern). */
constexpr std::size_t kMaxRegexLength = 1024;

struct ExpectSpec {
    enum class Kind : std::uint8_t { Line, NoLine, BusClean, Command };
    Kind kind = Kind::Line;
    std::string origin;  // "file:line" or "--expect 2": where it was written
    std::string name;    // the user's name, or a description made from the fields
    std::string text;    // Line / NoLine: the exact text or the regular expression
    bool regex = false;
    sim::Nanos after = 0;
    std::optional<std::uint8_t> after_key;
    std::optional<sim::Nanos> within;  // from the window's start
    std::optional<sim::Nanos> until;   // absolute
    unsigned sensor = 0;               // Command: 1-based
    std::uint8_t command = 0;
    bool rom_command = false;    // a ROM-layer command (SEARCH ROM, READ ROM, ...)
    std::string command_name{};  // a function command given by name: its code is the sensor's family's
};

/* Thrown with "where: field: reason", one line. */
class ExpectError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/* The [[expect]] entries of a scenario file's text; `path` names it in errors. */
std::vector<ExpectSpec> parse_expectations(std::string_view text, const std::string &path);
/* A scenario file's [[expect]] entries (none if it has none). */
std::vector<ExpectSpec> load_expectations(const std::string &path);
/* --expect: the fields of one entry as a TOML inline table's content, e.g.
 * `line = "Hotovo", after_key = "4", within = "5s"`; `index` counts from 1. */
ExpectSpec parse_expect_option(std::string_view text, unsigned index);
/* The first expectation naming a sensor the bus does not have ("where:
 * sensor: there is no sensor 4 ..."), or empty: such a test is bad input,
 * not a check that fails. */
std::string check_sensors(const std::vector<ExpectSpec> &specs, std::size_t sensors);
/* A key in messages: '4' when printable, else 0x1D. */
std::string key_text(std::uint8_t key);
/* "CONVERT T", "match rom", "0x44": a command byte and its layer, or nothing. */
std::optional<std::pair<std::uint8_t, bool>> parse_command_name(std::string_view text);

struct Verdict {
    enum class State : std::uint8_t { Pending, Met, Failed, Skipped };
    State state = State::Pending;
    sim::Nanos at = 0;   // when it was decided
    std::string reason;  // why it failed (or how it was met)
};

/* What the run tells the expectations about the bus's sensors. */
struct ExpectBus {
    std::vector<sim::RomCode> roms;         // sensor i + 1's code
    std::function<bool(unsigned)> powered;  // sensor (1-based) is on the line now
};

class Expectations {
  public:
    /* Throws ExpectError for an expectation naming a sensor `bus` lacks. */
    Expectations(std::vector<ExpectSpec> specs, ExpectBus bus);
    ~Expectations();
    Expectations(Expectations &&) noexcept;
    Expectations(const Expectations &) = delete;
    Expectations &operator=(const Expectations &) = delete;

    /* Events in time order. */
    void on_key(std::uint8_t key, sim::Nanos at);
    void on_line(const std::string &text, sim::Nanos at);
    void on_finding(const sim::Finding &f);
    void on_transaction(const sim::Transaction &tx);
    /* Time has reached `now`: windows that closed by then are decided. `open`
     * is the bus's transaction still in progress, if any. */
    void advance(sim::Nanos now, const sim::Transaction *open = nullptr);
    /* The run ended at `now`: everything still pending is decided. A run
     * ended by a signal (`interrupted` names it) showed nothing more: what is
     * still pending then is not met. */
    void finish(sim::Nanos now, const sim::Transaction *open = nullptr, const std::string &interrupted = {});
    /* Expectation i cannot be checked by this run (a board's serial port does
     * not see the bus): neither met nor failed, reported as not checked. */
    void skip(std::size_t i, std::string reason);
    /* Something of the scenario this run cannot do (a fault on a real board),
     * reported and written to JUnit as not checked beside the expectations. */
    void not_checked(std::string origin, std::string name, std::string reason);

    bool all_decided() const;
    bool any_failed() const;
    /* The latest fixed end among the pending windows (nothing if none has one
     * yet): the run goes on at least until then. */
    std::optional<sim::Nanos> pending_deadline() const;
    std::size_t size() const { return specs_.size(); }
    const ExpectSpec &spec(std::size_t i) const { return specs_[i]; }
    const Verdict &verdict(std::size_t i) const { return verdicts_[i]; }

    /* One line per failure ("expectation failed: ...") and per entry not
     * checked ("not checked: ..."), then the counts. */
    std::string report() const;
    /* JUnit XML of the verdicts: one testsuite, a testcase per expectation.
     * A testcase's time is `seconds[i]`, how long case i took to decide (wall
     * time; 0 where not given); the virtual time it was decided at is its
     * property decided_at_s. The suite's time is the longest. */
    std::string junit(const std::string &suite, const std::string &classname,
                      const std::vector<double> &seconds = {}) const;

  private:
    struct Window {
        std::optional<sim::Nanos> start;  // unset: waits for its key
        std::optional<sim::Nanos> end;
    };
    bool in_window(std::size_t i, sim::Nanos t) const;
    bool matches(std::size_t i, const std::string &text) const;
    bool received(std::size_t i, const sim::Transaction &tx) const;
    void decide(std::size_t i, Verdict::State s, sim::Nanos at, std::string reason);
    std::string window_text(std::size_t i) const;

    std::vector<ExpectSpec> specs_;
    std::vector<std::unique_ptr<re2::RE2>> regexes_;
    std::vector<Window> windows_;
    std::vector<Verdict> verdicts_;
    std::vector<std::string> last_line_;  // the last line seen in each window, for messages
    std::string interrupted_;             // what ended the run early, if anything
    struct NotChecked {
        std::string origin, name, reason;
    };
    std::vector<NotChecked> not_checked_;
    ExpectBus bus_;
};

}  // namespace kestrel::tools

#endif
