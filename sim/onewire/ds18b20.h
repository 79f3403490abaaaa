/*
 * A DS18B20 digital thermometer on the 1-Wire line: the slave (slave.h) with
 * the thermometer's function layer, a scratchpad and an EEPROM.
 */
#ifndef KESTREL_SIM_ONEWIRE_DS18B20_H
#define KESTREL_SIM_ONEWIRE_DS18B20_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

struct Ds18b20Config {
    std::optional<RomCode> rom{};  // as given (any CRC); otherwise a valid code from seed
    std::uint64_t seed = 0;
    std::string name{};         // default "DS18B20 <rom hex>"
    double temperature = 25.0;  // degrees C until set_temperature() is called

    // Timing personality, each inside its data-sheet window (checked).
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

class Ds18b20 final : public OneWireSlave {
  public:
    using TemperatureFn = std::function<double(Nanos)>;
    struct Eeprom {
        std::uint8_t th;
        std::uint8_t tl;
        std::uint8_t config;
    };

    explicit Ds18b20(Scheduler &clock, Ds18b20Config config = {});
    ~Ds18b20() override;

    std::string name() const override { return name_; }
    const RomCode &rom() const { return codes().front(); }
    const Ds18b20Config &config() const { return cfg_; }

    /* The temperature the sensor measures: a constant or a function of virtual
     * time, sampled when a conversion ends. A NaN result leaves the previous
     * reading in the scratchpad; values outside -55..125 C saturate. */
    void set_temperature(double celsius);
    void set_temperature(TemperatureFn fn);
    double temperature_at(Nanos t) const { return temperature_(t); }

    /* Bytes 0-8 as READ SCRATCHPAD would send them now (CRC included). */
    std::array<std::uint8_t, 9> scratchpad() const;
    Eeprom eeprom() const { return eeprom_; }
    int resolution() const { return 9 + ((config_ >> 5) & 3); }
    bool converting() const { return converting_; }
    bool copying() const { return copying_; }
    bool alarm() const { return alarm_; }
    bool powered() const { return attached(); }
    unsigned conversions_done() const { return conversions_; }
    /* Conversions are numbered from 1 as CONVERT T starts them (a stuck one
     * keeps its number). conversion_held(): the number of the one whose value
     * the scratchpad holds, 0 for the power-on value. The part remembers its
     * last kHistory conversion starts and READ SCRATCHPADs, so that a judge can
     * tell which conversion a reading shown came from. */
    static constexpr std::size_t kHistory = 16;
    struct ConversionStart {
        unsigned number = 0;
        Nanos at = 0;  // when CONVERT T was heard
    };
    struct ScratchpadRead {
        unsigned conversion = 0;              // conversion_held() when READ SCRATCHPAD was heard
        Nanos at = 0;                         // when it was heard
        std::array<std::uint8_t, 9> bytes{};  // what the part was to send
    };
    unsigned conversions_started() const { return started_; }
    unsigned conversion_held() const { return held_; }
    /* The last conversion started, and the last READ SCRATCHPAD heard, at or
     * after `from` and before `to` (nothing if none, or if it is older than the history). */
    std::optional<ConversionStart> conversion_started_in(Nanos from, Nanos to) const;
    std::optional<ScratchpadRead> read_in(Nanos from, Nanos to) const;

    // What the faults of sim/faults do to the part (at a later time: a sim::FaultPlan).
    void miss_next_convert(bool miss = true) {
        deaf_ = miss;
    }  // the next CONVERT T goes unheard (a corrupted command)
    // What the faults of sim/faults do to the part (at a later time: a sim::FaultPlan).
    void unplug();
    void replug();  // power-on: scratchpad 85 C, TH/TL/config from EEPROM
    void power_on_reset() { restart(); }
    void set_stuck_conversion(bool stuck) { stuck_ = stuck; }
    using OneWireSlave::flip_read_bit;  // the n-th read slot from now on answered inverted

    /* Raw register value of a reading at a resolution (9-12): nearest step,
     * undefined low bits 0, saturated to -55..125 C. (What the part sends in
     * them is its Ds18b20Config::undefined_bits.) */
    static std::int16_t quantise(double celsius, int resolution_bits);
    static Nanos max_conversion_time(int resolution_bits);

  private:
    enum class Job : std::uint8_t { Convert, Copy, Recall };
    /* What the read slots after the function command answer. */
    enum class Reply : std::uint8_t { Scratchpad, Busy, PowerSupply };

    void function_command(std::uint8_t cmd, Nanos t) override;
    void received(std::uint8_t byte) override;
    bool next_bit() override;
    void powered(bool on, Nanos t) override;
    std::uint8_t alarmed() const override { return alarm_ ? 1 : 0; }

    void load_power_on_values();
    void finish_conversion();

    Ds18b20Config cfg_;
    std::string name_;
    TemperatureFn temperature_;

    // scratchpad and EEPROM
    std::int16_t temp_raw_ = 0x0550;
    std::uint8_t th_ = 0, tl_ = 0, config_ = 0x7F;
    Eeprom eeprom_{};
    bool alarm_ = false;

    // jobs running inside the part
    bool converting_ = false, copying_ = false, recalling_ = false, stuck_ = false;
    int conv_resolution_ = 12;

    // the function layer
    Job job_ = Job::Convert;
    Reply reply_ = Reply::Busy;
    unsigned index_ = 0;  // bit of the scratchpad sent, byte of WRITE SCRATCHPAD received
    std::array<std::uint8_t, 9> tx_{};

    Eeprom copy_data_{};  // what a COPY SCRATCHPAD under way writes when it ends
    Scheduler::Timer conv_timer_, copy_timer_, recall_timer_;
    unsigned conversions_ = 0;
    unsigned started_ = 0, running_ = 0, held_ = 0;  // conversion numbers
    bool deaf_ = false;
    std::array<ConversionStart, kHistory> starts_{};
    std::array<ScratchpadRead, kHistory> reads_{};
    std::size_t reads_made_ = 0;
    std::uint64_t undefined_state_ = 0;  // draws UndefinedBits::Random
};

}  // namespace kestrel::sim

#endif
