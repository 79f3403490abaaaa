/*
 * Checks a part's configuration, builds the 1-Wire slave from it and holds the part's name and
 * surrounding temperature. The temperature is always stored as a function of time, even when
 * constant. Unplugging and replugging go through the line the slave belongs to.
 */
#include "onewire/part.h"

#include <cmath>
#include <stdexcept>

#include "time/format.h"

namespace kestrel::sim {

namespace {

// Both ends are allowed unless lo_open excludes the lower one: a reset_threshold of 120 us throws,
// 480 us passes.
void check_window(const char *field, Nanos v, Nanos lo, Nanos hi, bool lo_open = false) {
    if ((lo_open ? v > lo : v >= lo) && v <= hi) return;
    throw std::invalid_argument("DS18B20 " + std::string(field) + " " + us_g(v) + " us is outside " +
                                (lo_open ? "(" : "") + us_g(lo) + ".." + us_g(hi) + " us");
}

const PartConfig &validated(const PartConfig &cfg) {
    cfg.validate();
    return cfg;
}

// Only the bus timings go to the slave; conversion_scale, copy_time and recall_time stay in the
// config.
OneWireSlave::Timing slave_timing(const PartConfig &cfg) {
    OneWireSlave::Timing t;
    t.reset_threshold = cfg.reset_threshold;
    t.write_sample = cfg.write_sample;
    t.read0_hold = cfg.read0_hold;
    t.presence_delay = cfg.presence_delay;
    t.presence_length = cfg.presence_length;
    return t;
}

/* "DS18B20 28..." after the family's name in the command table. */
std::string default_name(const PartConfig &cfg, const RomCode &rom) {
    const ow::Family *f = ow::family(cfg.family);
    return std::string(f ? f->name : "part") + " " + to_hex(rom);
}

}  // namespace

void PartConfig::validate() const {
    check_window("presence_delay", presence_delay, 15 * kUs, 60 * kUs);
    check_window("presence_length", presence_length, 60 * kUs, 240 * kUs);
    check_window("write_sample", write_sample, 15 * kUs, 60 * kUs);
    check_window("read0_hold", read0_hold, 15 * kUs, 60 * kUs);
    check_window("reset_threshold", reset_threshold, 120 * kUs, 480 * kUs, true);
    check_window("copy_time", copy_time, 0, 10 * kMs, true);
    check_window("recall_time", recall_time, 0, 10 * kMs, true);
    // Written as a negated range so that a NaN, which fails every comparison, is rejected too.
    if (!(conversion_scale > 0.0 && conversion_scale <= 1.0))
        throw std::invalid_argument("DS18B20 conversion_scale " + std::to_string(conversion_scale) +
                                    " is outside (0, 1]");
    if (!std::isfinite(temperature))
        throw std::invalid_argument("DS18B20 temperature must be a finite number");
}

// validated() runs among the base's arguments, so a bad config throws before the slave is
// constructed. The config is moved only after the base has read it.
Part::Part(Scheduler &clock, PartConfig config)
    : OneWireSlave(clock, {validated(config).rom ? *config.rom : rom_from_seed(config.seed, config.family)},
                   slave_timing(config)),
      cfg_(std::move(config)) {
    name_ = cfg_.name.empty() ? default_name(cfg_, rom()) : cfg_.name;
    set_temperature(cfg_.temperature);
}

Part::~Part() = default;

void Part::set_temperature(double celsius) {
    temperature_ = [celsius](Nanos) { return celsius; };
}

void Part::set_temperature(TemperatureFn fn) {
    // Refused here because calling an empty std::function would throw later, in temperature_at().
    if (!fn) throw std::invalid_argument("DS18B20 temperature function is empty");
    temperature_ = std::move(fn);
}

void Part::unplug() {
    if (line()) line()->detach(*this);
}

void Part::replug() {
    // A part still on the line is left alone and gets no power-on.
    if (attached()) return;
    if (!home()) throw std::logic_error(name_ + ": replug before it was ever attached to a line");
    home()->attach(*this);
}

}  // namespace kestrel::sim
