/*
 * Turns a plain description of sensors, temperature curves and faults into live parts on a test
 * bench. A RigSpec comes from default_rig() or a caller; check() stops at the first thing that
 * makes it unusable, while warnings() lists what is odd but allowed. The Rig constructor runs
 * check() itself, then adds the parts, then schedules the faults, which need the parts to point
 * at. After that a part is reached through its bench index, counted from first_. Sensor numbers
 * are 1-based in texts and FaultSpec, with 0 for all of them, and 0-based in vectors.
 */
#include "rig.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <stdexcept>

#include "console_rows.h"
#include "onewire/bus.h"
#include "onewire/families.h"
#include "onewire/rom.h"

namespace kestrel::tools {

TemperatureSpec TemperatureSpec::constant(double c) {
    TemperatureSpec t;
    t.kind = Kind::Constant;
    t.value = c;
    return t;
}

TemperatureSpec TemperatureSpec::sine(double mean, double amplitude, sim::Nanos period, double phase_deg) {
    TemperatureSpec t;
    t.kind = Kind::Sine;
    t.mean = mean;
    t.amplitude = amplitude;
    t.period = period;
    t.phase_deg = phase_deg;
    return t;
}

TemperatureSpec TemperatureSpec::ramp(double from, double to, sim::Nanos over, sim::Nanos start) {
    TemperatureSpec t;
    t.kind = Kind::Ramp;
    t.from = from;
    t.to = to;
    t.over = over;
    t.start = start;
    return t;
}

double TemperatureSpec::at(sim::Nanos t) const {
    switch (kind) {
        case Kind::Constant:
            return value;
        case Kind::Ramp: {
            if (t <= start) return from;
            // A ramp with `over` 0 is a step: `from` up to and including `start`, `to` right after
            // it. The test also keeps the division below from a zero divisor. Example: 20 to 30
            // over 10 s from 5 s gives, at 10 s, f = 5/10 and so 25.
            if (over == 0 || t >= start + over) return to;
            const double f = static_cast<double>(t - start) / static_cast<double>(over);
            return from + (to - from) * f;
        }
        case Kind::Sine: {
            if (period == 0) return mean;
            // The remainder is taken in whole nanoseconds before the change to double, so a late
            // time loses no precision and the sine's argument stays within one turn plus the
            // phase.
            const double cycles = static_cast<double>(t % period) / static_cast<double>(period);
            return mean +
                   amplitude * std::sin(2 * std::numbers::pi * cycles + phase_deg * std::numbers::pi / 180);
        }
        case Kind::Table: {
            // An empty table has no front() or back() to read, so it falls back to `value`.
            // check() refuses such a table before a Rig uses it.
            if (table.empty()) return value;
            if (t <= table.front().first) return table.front().second;
            if (t >= table.back().first) return table.back().second;
            // Finds the first row later than t. The two returns above make sure that it is neither
            // the first row nor the end, so hi - 1 exists, and strictly rising times keep the
            // divisor above 0. Example: rows (0 s, 20) and (10 s, 30) at 4 s give f = 0.4 and so
            // 24.
            auto hi = std::upper_bound(table.begin(), table.end(), t,
                                       [](sim::Nanos x, const auto &row) { return x < row.first; });
            auto lo = hi - 1;
            const double f = static_cast<double>(t - lo->first) / static_cast<double>(hi->first - lo->first);
            return lo->second + (hi->second - lo->second) * f;
        }
    }
    return value;
}

std::string TemperatureSpec::describe() const {
    char buf[160];
    switch (kind) {
        case Kind::Constant:
            std::snprintf(buf, sizeof buf, "%g C", value);
            break;
        case Kind::Ramp:
            std::snprintf(buf, sizeof buf, "ramp %g -> %g C over %s from %s", from, to,
                          format_time(over).c_str(), format_time(start).c_str());
            break;
        case Kind::Sine:
            std::snprintf(buf, sizeof buf, "sine %g +- %g C, period %s", mean, amplitude,
                          format_time(period).c_str());
            break;
        case Kind::Table:
            std::snprintf(buf, sizeof buf, "table %s (%zu rows)", table_source.c_str(), table.size());
            break;
    }
    return buf;
}

SensorSpec default_sensor(unsigned index) {
    SensorSpec s;
    s.config.seed = index + 1;
    s.config.name = "sensor " + std::to_string(index + 1);
    // Means spread over 21-23 C, swings of under a degree, periods of two to
    // five minutes, each starting near its steepest point: the repeated mode
    // shows a reading move by a 12-bit step every few seconds, each sensor on
    // its own.
    static constexpr double kMeans[] = {22.0, 21.4, 22.6, 21.8, 22.3};
    // The index is mixed with different moduli so that neighbours differ in mean, swing, period
    // and phase. Index 7, for example, gets mean 22.6 + 0.05 = 22.65, amplitude 0.8, period 120 +
    // 80 = 200 s and phase 0.
    const double mean = kMeans[index % 5] + 0.05 * static_cast<double>(index / 5 % 4);
    const double amplitude = 0.7 + 0.1 * static_cast<double>(index % 3);
    const sim::Nanos period = (120 + 40 * static_cast<sim::Nanos>(index % 5)) * sim::kSec;
    s.temperature = TemperatureSpec::sine(mean, amplitude, period, 20.0 * (index % 7));
    // Keeps the config's own temperature equal to the curve at time 0, so it has to follow the
    // choice of curve.
    s.config.temperature = s.temperature.at(0);
    return s;
}

RigSpec default_rig(unsigned count) {
    RigSpec spec;
    for (unsigned i = 0; i < count; ++i) spec.sensors.push_back(default_sensor(i));
    return spec;
}

// Cuts at the first '@', then at the first ':' behind it: "unplug@5s:2" gives kind "unplug", time
// "5s" and sensor "2". Without a sensor part the fault keeps sensor 0, and this form has no way to
// give a slot, which stays 0.
Parsed<FaultSpec> parse_fault(std::string_view text) {
    using R = Parsed<FaultSpec>;
    const std::string form = " (expected KIND@TIME[:SENSOR], e.g. unplug@5s:2 or short@10s)";
    const std::size_t at = text.find('@');
    if (at == std::string_view::npos) return R::fail("'" + std::string(text) + "' has no '@TIME'" + form);
    const std::string_view kind_text = text.substr(0, at);
    const auto kind = parse_fault_kind(kind_text);
    if (!kind)
        return R::fail("'" + std::string(kind_text) + "' is not a fault kind (" + fault_kind_names() + ")");
    std::string_view rest = text.substr(at + 1);
    std::string_view sensor_text;
    const std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos) {
        sensor_text = rest.substr(colon + 1);
        rest = rest.substr(0, colon);
    }
    const auto t = parse_time(rest);
    if (!t) return R::fail(t.error + form);
    FaultSpec f{*kind, *t, 0, 0};
    // Tests for the colon and not for text behind it, so "short@10s:" is refused as well.
    if (colon != std::string_view::npos) {
        if (is_line_fault(*kind))
            return R::fail(std::string(to_string(*kind)) + " acts on the line and takes no sensor number");
        // The bus is not known here, so the number is held to the general limit; check() compares
        // it with the sensors that exist.
        const auto n = parse_integer(sensor_text, 1, kMaxSensors);
        if (!n) return R::fail("sensor: " + n.error);
        f.sensor = static_cast<unsigned>(*n);
    }
    return R::ok(f);
}

// Goes through the count, then each sensor, then each fault, and returns at the first problem. Key
// events and the run length are not looked at.
std::optional<std::string> check(const RigSpec &spec) {
    if (spec.sensors.size() > kMaxSensors)
        return std::to_string(spec.sensors.size()) + " sensors: at most " + std::to_string(kMaxSensors);
    for (std::size_t i = 0; i < spec.sensors.size(); ++i) {
        try {
            spec.sensors[i].config.validate();
        } catch (const std::invalid_argument &e) {
            return "sensor " + std::to_string(i + 1) + ": " + e.what();
        }
        const sim::ow::Family *family = sim::ow::family(spec.sensors[i].config.family);
        // A family can be listed and still have no `make`; no part could be built from it, so it
        // is refused like an unknown one.
        if (!family || !family->make)
            return "sensor " + std::to_string(i + 1) + ": no model of its family (" + sim::part_names() + ")";
        const auto &t = spec.sensors[i].temperature;
        if (t.kind == TemperatureSpec::Kind::Table && t.table.empty())
            return "sensor " + std::to_string(i + 1) + ": empty temperature table";
    }
    for (const FaultSpec &f : spec.faults) {
        if (is_line_fault(f.kind) && f.sensor != 0)
            return std::string(to_string(f.kind)) + " acts on the line and takes no sensor number";
        // Sensor 0 passes even on an empty bus, where a sensor fault then has nothing to act on.
        if (f.sensor > spec.sensors.size())
            return std::string(to_string(f.kind)) + " at " + format_time(f.at) + " names sensor " +
                   std::to_string(f.sensor) + ", but the bus has " + std::to_string(spec.sensors.size());
        if (f.at > kMaxTime) return "fault time beyond a day";
    }
    return std::nullopt;
}

std::vector<std::string> warnings(const RigSpec &spec) {
    std::vector<std::string> out;
    // Maps each ROM code to the first sensor that has it. emplace() leaves an existing entry
    // alone, so if sensors 1, 2 and 4 share a code, both 2 and 4 are reported against 1.
    std::map<sim::RomCode, std::size_t> seen;
    for (std::size_t i = 0; i < spec.sensors.size(); ++i) {
        const auto &c = spec.sensors[i].config;
        const sim::RomCode rom = c.rom ? *c.rom : sim::rom_from_seed(c.seed, c.family);
        const std::string who = "sensor " + std::to_string(i + 1);
        if (!sim::rom_crc_ok(rom)) {
            char buf[160];
            std::snprintf(
                buf, sizeof buf,
                "%s: ROM %s has CRC byte 0x%02X, its bytes 0-6 give 0x%02X: the firmware will see CRC "
                "errors",
                who.c_str(), sim::to_hex(rom).c_str(), rom[7], sim::crc8(rom.data(), 7));
            out.emplace_back(buf);
        }
        auto [it, fresh] = seen.emplace(rom, i);
        if (!fresh)
            out.push_back(who + ": ROM " + sim::to_hex(rom) + " is also sensor " +
                          std::to_string(it->second + 1) + "'s: the two answer as one");
        const auto &t = spec.sensors[i].temperature;
        double lo = 0, hi = 0;
        switch (t.kind) {
            case TemperatureSpec::Kind::Constant:
                lo = hi = t.value;
                break;
            case TemperatureSpec::Kind::Ramp:
                lo = std::min(t.from, t.to), hi = std::max(t.from, t.to);
                break;
            case TemperatureSpec::Kind::Sine:
                // The amplitude may be negative, which only turns the wave over: mean 22 with
                // amplitude -1 still spans 21 to 23.
                lo = t.mean - std::fabs(t.amplitude), hi = t.mean + std::fabs(t.amplitude);
                break;
            case TemperatureSpec::Kind::Table:
                // The rows' extremes are enough, because linear interpolation between two rows
                // cannot leave their range.
                for (std::size_t r = 0; r < t.table.size(); ++r) {
                    lo = r == 0 ? t.table[r].second : std::min(lo, t.table[r].second);
                    hi = r == 0 ? t.table[r].second : std::max(hi, t.table[r].second);
                }
                break;
        }
        if (lo < -55.0 || hi > 125.0)
            out.push_back(who + ": temperatures outside -55..125 C read as the limit");
    }
    return out;
}

Rig::Rig(testbench::Bench &bench, const RigSpec &spec)
    : bench_(bench),
      spec_(spec),
      first_(bench.sensor_count()),
      faults_(bench.board().clock(), bench.board().onewire()) {
    // Must come before the first add_part(), so that a refused spec leaves the bench as it was.
    // first_ is already set by then, and the rig's sensor i is the bench's part first_ + i.
    if (auto why = check(spec_)) throw std::invalid_argument(*why);
    for (const SensorSpec &s : spec_.sensors) {
        // The curve is copied into the callback. The parts stay with the bench after the rig is
        // gone, so a reference into spec_ would dangle.
        const TemperatureSpec temp = s.temperature;
        bench_.add_part(s.config).set_temperature([temp](sim::Nanos t) { return temp.at(t); });
    }
    const sim::Nanos now = bench_.now();
    for (const FaultSpec &f : spec_.faults) {
        // A fault time that has already passed is moved up to now: with the bench at 3 s, a fault
        // for 1 s is scheduled for 3 s.
        const sim::Nanos t = std::max(f.at, now);
        if (is_line_fault(f.kind)) {
            faults_.at(t, f.kind);
            continue;
        }
        // Sensor 0 becomes one scheduled fault per sensor of this rig; parts that were on the
        // bench before it are not touched.
        for (std::size_t i = 0; i < size(); ++i) {
            if (f.sensor == 0 || f.sensor == i + 1) faults_.at(t, f.kind, &sensor(i), f.slot);
        }
    }
}

// Uses the times as the spec gives them, not as the constructor may have moved them up to the
// bench's time.
sim::Nanos Rig::last_event() const {
    sim::Nanos last = 0;
    for (const auto &f : spec_.faults) last = std::max(last, f.at);
    for (const auto &k : spec_.keys) last = std::max(last, k.at);
    return last;
}

std::string Rig::describe() const {
    std::string out;
    for (std::size_t i = 0; i < size(); ++i) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%3zu  %s  %-12s ", i + 1, sim::to_hex(sensor(i).rom()).c_str(),
                      spec_.sensors[i].config.name.c_str());
        out += buf;
        // A family other than the DS18B20 says what it is; a part that measures nothing has no curve.
        const sim::ow::Family *f = sim::ow::family(spec_.sensors[i].config.family);
        if (f && f->code != sim::ow::kFamilyDs18b20) out += std::string(f->name) + ", ";
        out += sensor(i).resolution() > 0 ? spec_.sensors[i].temperature.describe() : "its code only";
        out += '\n';
    }
    return out;
}

std::string Rig::who(unsigned n) const {
    if (n == 0) return "every sensor";
    if (n > size()) return "sensor " + std::to_string(n);
    return describe_sensor(n, sensor(n - 1).rom(), rows_);
}

std::optional<unsigned> Rig::console_row(unsigned n) const {
    // These tests come first because n - 1 would wrap around for 0, and a number past the end has
    // no part to ask for its code.
    if (n == 0 || n > size() || !rows_) return std::nullopt;
    return rows_->row_of(sensor(n - 1).rom());
}

}  // namespace kestrel::tools
