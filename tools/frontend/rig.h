/*
 * The bus set-up of a run ("rig"): what sensors hang on the board's 1-Wire line,
 * how their temperatures move, which faults strike when, and keys typed at
 * given times.
 *
 * A RigSpec is plain data, built from the command line or a scenario file and
 * checked as a whole (check()) before anything is made of it; a Rig then puts
 * its sensors on a test bench (which owns them), gives each its temperature
 * and schedules the faults.
 */
#ifndef KESTREL_TOOLS_RIG_H
#define KESTREL_TOOLS_RIG_H

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "board/board.h"
#include "faults/fault.h"
#include "onewire/ds18b20.h"
#include "testbench/testbench.h"
#include "values.h"

namespace kestrel::tools {

class ConsoleRows;

/* A temperature as a function of virtual time. */
struct TemperatureSpec {
    enum class Kind : std::uint8_t { Constant, Ramp, Sine, Table };
    Kind kind = Kind::Constant;
    double value = 25.0;  // Constant
    // Ramp: `from` until `start`, then linear to `to` over `over`, then `to`.
    double from = 0.0, to = 0.0;
    sim::Nanos start = 0, over = 0;
    // Sine: mean + amplitude * sin(2 pi t / period + phase).
    double mean = 0.0, amplitude = 0.0, phase_deg = 0.0;
    sim::Nanos period = 0;
    // Table: (time, celsius) with strictly rising times; linear between rows,
    // the first value before the first row and the last after the last one.
    std::vector<std::pair<sim::Nanos, double>> table;
    std::string table_source;  // the CSV file, for descriptions

    static TemperatureSpec constant(double c);
    static TemperatureSpec sine(double mean, double amplitude, sim::Nanos period, double phase_deg = 0.0);
    static TemperatureSpec ramp(double from, double to, sim::Nanos over, sim::Nanos start = 0);

    double at(sim::Nanos t) const;
    /* "22 C", "sine 22 +- 1 C over 180 s", ... */
    std::string describe() const;
};

struct SensorSpec {
    sim::Ds18b20Config config;  // rom or seed, name, timing, EEPROM at power-up
    TemperatureSpec temperature;
};

struct FaultSpec {
    FaultKind kind;
    sim::Nanos at = 0;
    unsigned sensor = 0;  // 1-based; 0 = every sensor (and always 0 for short/unshort)
    unsigned slot = 0;    // flip: which read slot from then on (0 = the next one)
    bool operator==(const FaultSpec &) const = default;
};

/* Keys typed at a virtual time (scenario files). */
struct KeyEvent {
    sim::Nanos at = 0;
    std::string keys;
};

struct RigSpec {
    std::vector<SensorSpec> sensors;
    std::vector<FaultSpec> faults;
    std::vector<KeyEvent> keys;
    std::optional<sim::Nanos> seconds;  // run length for non-interactive runs
};

/* Most sensors a rig takes. */
constexpr unsigned kMaxSensors = 128;

/* Sensor i (0-based) of the default bus: a valid ROM code from seed i + 1 and a
 * temperature that drifts slowly around 21-23 C, with a period of minutes that
 * differs from sensor to sensor. */
SensorSpec default_sensor(unsigned index);
RigSpec default_rig(unsigned count = 3);

/* "KIND@TIME[:SENSOR]", e.g. "unplug@5s:2", "short@10s". */
Parsed<FaultSpec> parse_fault(std::string_view text);

/* The first thing wrong with the rig description as a whole (every sensor's config inside
 * its windows, every fault naming a sensor that exists), or nothing. */
std::optional<std::string> check(const RigSpec &spec);
/* Things that are allowed but probably not meant: ROM codes with a bad CRC,
 * two sensors with one code, temperatures the part saturates. One line each. */
std::vector<std::string> warnings(const RigSpec &spec);

class Rig {
  public:
    /* Adds the sensors of a checked spec to the bench, which plugs them into
     * its line (power-on at the board's now()), and schedules the faults;
     * before the bench's firmware starts, as a rule. Throws
     * std::invalid_argument, adding nothing, if the description does not pass
     * check(). Its faults go with the rig; its sensors stay with the bench. */
    Rig(testbench::Bench &bench, const RigSpec &spec);
    Rig(const Rig &) = delete;
    Rig &operator=(const Rig &) = delete;

    std::size_t size() const { return spec_.sensors.size(); }
    /* The rig's part i, of any family. */
    sim::Part &sensor(std::size_t i) { return bench_.part(first_ + i); }
    const sim::Part &sensor(std::size_t i) const { return bench_.part(first_ + i); }
    const RigSpec &spec() const { return spec_; }
    /* When the last scheduled fault or key event happens (0 if none). */
    sim::Nanos last_event() const;
    /* One line per sensor: "1  28A1B2C3D4E5F6A7  sine 22 +- 0.6 C over 150 s". */
    std::string describe() const;
    /* Where the run learns the console's rows (nullptr: none), for who(). */
    void set_console_rows(const ConsoleRows *rows) { rows_ = rows; }
    /* Sensor n (1-based, bus order) as a message names it: "sensor 2 (28CE56971CDE3508,
     * console row 1)"; n = 0 is "every sensor". */
    std::string who(unsigned n) const;
    /* Sensor n's console row, if the console's list as last shown holds its code. */
    std::optional<unsigned> console_row(unsigned n) const;

  private:
    testbench::Bench &bench_;
    RigSpec spec_;
    std::size_t first_;  // the bench's index of the rig's first sensor
    sim::FaultPlan faults_;
    const ConsoleRows *rows_ = nullptr;
};

}  // namespace kestrel::tools

#endif
