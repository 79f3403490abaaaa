/*
 * A part of any family on the 1-Wire line, as the bench, the rig, the faults
 * and the tools see it: the slave (slave.h) with its code and name, its power
 * and what the faults of sim/faults do to it, and the temperature around it,
 * which a thermometer samples when a conversion ends (an ID-only part has no
 * use for it). The families derive from it (ds18b20.h, ds18s20.h, ds2401.h);
 * families.h makes them by family code.
 */
#ifndef KESTREL_SIM_ONEWIRE_PART_H
#define KESTREL_SIM_ONEWIRE_PART_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "onewire/protocol.h"
#include "onewire/rom.h"
#include "onewire/slave.h"

namespace kestrel::sim {

/* What a part sends in the low bits the data sheet leaves undefined below 12
 * bit (bit 0 at 11 bit, bits 0-1 at 10, bits 0-2 at 9). */
enum class UndefinedBits : std::uint8_t {
    Zero,    // all 0
    Set,     // all 1 (+125 C at 9 bit reads 0x07D7)
    Random,  // drawn afresh at every conversion (from the seed)
};

struct PartConfig {
    /* Which model the factory makes (families.h), and the family byte of a code made from seed. */
    std::uint8_t family = ow::kFamilyDs18b20;
    std::optional<RomCode> rom{};  // as given (any CRC); otherwise a valid code from seed
    std::uint64_t seed = 0;
    std::string name{};         // default "<family name> <rom hex>", "DS18B20 28..."
    double temperature = 25.0;  // degrees C until set_temperature() is called

    // Timing personality, each inside its data-sheet window (checked). A family
    // takes those it has: an ID-only part no conversion, copy or recall.
    Nanos presence_delay = 30 * kUs;    // after the reset's rising edge, 15..60 us
    Nanos presence_length = 120 * kUs;  // 60..240 us
    Nanos write_sample = 30 * kUs;      // after a falling edge, 15..60 us
    Nanos read0_hold = 30 * kUs;        // a 0 is held low this long from the falling edge, 15..60 us
    Nanos reset_threshold = 480 * kUs;  // shortest low taken as a reset, over 120 and up to 480 us
    double conversion_scale = 1.0;      // conversion time / its maximum for the resolution, (0, 1]
    Nanos copy_time = 10 * kMs;         // COPY SCRATCHPAD busy time, up to 10 ms
    Nanos recall_time = 100 * kUs;      // RECALL E2 busy time, up to 10 ms

    // EEPROM contents at the first power-up (factory values by default).
    std::uint8_t eeprom_th = 0x4B;
    std::uint8_t eeprom_tl = 0x46;
    std::uint8_t eeprom_config = 0x7F;

    // The freedoms the data sheet leaves a part.
    // COPY SCRATCHPAD gives no status on the bus: read slots during the copy
    // read 1. Some parts hold them low until the copy ends (true).
    bool copy_status = false;
    UndefinedBits undefined_bits = UndefinedBits::Zero;

    // Parasite power: READ POWER SUPPLY answers 0, and the part cannot signal
    // busy in read slots (they read 1) while it converts or copies.
    bool parasite = false;

    /* Throws std::invalid_argument naming the first field outside its window. */
    void validate() const;
};

class Part : public OneWireSlave {
  public:
    using TemperatureFn = std::function<double(Nanos)>;
    ~Part() override;

    std::string name() const override { return name_; }
    const RomCode &rom() const { return codes().front(); }
    const PartConfig &config() const { return cfg_; }
    bool powered() const { return attached(); }

    /* The temperature around the part: a constant or a function of virtual
     * time (std::invalid_argument if empty). A thermometer samples it when a
     * conversion ends: a NaN leaves its previous reading, values outside
     * -55..125 C saturate. */
    void set_temperature(double celsius);
    void set_temperature(TemperatureFn fn);
    double temperature_at(Nanos t) const { return temperature_(t); }
    /* The bits of its readings (0: it measures nothing). */
    virtual int resolution() const { return 0; }

    // What the faults of sim/faults do to a part (at a later time: a sim::FaultPlan).
    void unplug();
    void replug();  // power-on, as after a power cycle
    void power_on_reset() { restart(); }
    /* The conversions it starts from now on never end (a part with none: nothing). */
    virtual void set_stuck_conversion(bool) {}
    /* The next conversion command goes unheard (a part with none: nothing). */
    virtual void miss_next_convert(bool = true) {}
    using OneWireSlave::flip_read_bit;  // the n-th read slot from now on answered inverted

  protected:
    using OneWireSlave::powered;  // power came or went, as a family hears it
    /* The code is config.rom, or one of config.family from config.seed; the
     * config is validated first (std::invalid_argument). */
    Part(Scheduler &clock, PartConfig config);

  private:
    PartConfig cfg_;
    std::string name_;
    TemperatureFn temperature_;
};

}  // namespace kestrel::sim

#endif
