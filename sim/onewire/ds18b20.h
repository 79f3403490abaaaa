/*
 * A DS18B20 digital thermometer on the 1-Wire line, working from the line alone
 * as the real part does: it times every low from its falling edge, takes a low
 * of its reset threshold or longer as a reset, answers with a presence pulse,
 * samples write slots and answers read slots at its own points inside the
 * data-sheet windows, and keeps a scratchpad and an EEPROM.
 *
 * A few events per slot and none while the bus is idle: a write slot costs one
 * sample event, a read-0 slot one release event.
 */
#ifndef KESTREL_SIM_ONEWIRE_DS18B20_H
#define KESTREL_SIM_ONEWIRE_DS18B20_H

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "onewire/bus.h"
#include "onewire/rom.h"

namespace kestrel::sim {

/* ROM and function command codes. */
namespace ow {
constexpr std::uint8_t kSearchRom = 0xF0;
constexpr std::uint8_t kReadRom = 0x33;
constexpr std::uint8_t kMatchRom = 0x55;
constexpr std::uint8_t kSkipRom = 0xCC;
constexpr std::uint8_t kAlarmSearch = 0xEC;
constexpr std::uint8_t kConvertT = 0x44;
constexpr std::uint8_t kWriteScratchpad = 0x4E;
constexpr std::uint8_t kReadScratchpad = 0xBE;
constexpr std::uint8_t kCopyScratchpad = 0x48;
constexpr std::uint8_t kRecallE2 = 0xB8;
constexpr std::uint8_t kReadPowerSupply = 0xB4;
}  // namespace ow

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

    // Parasite power: READ POWER SUPPLY answers 0, and the part cannot signal
    // busy in read slots (they read 1) while it converts or copies.
    bool parasite = false;

    /* Throws std::invalid_argument naming the first field outside its window. */
    void validate() const;
};

class Ds18b20 final : public OneWireDevice {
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
    const RomCode &rom() const { return rom_; }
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
    unsigned resets_seen() const { return resets_; }
    unsigned conversions_done() const { return conversions_; }

    // What the faults of sim/faults do to the part (at a later time: a sim::FaultPlan).
    void unplug();
    void replug();  // power-on: scratchpad 85 C, TH/TL/config from EEPROM
    void power_on_reset();
    void set_stuck_conversion(bool stuck) { stuck_ = stuck; }
    void flip_read_bit(unsigned n = 0);  // the n-th read slot from now on answered inverted

    /* Raw register value of a reading at a resolution (9-12): nearest step,
     * undefined low bits 0, saturated to -55..125 C. */
    static std::int16_t quantise(double celsius, int resolution_bits);
    static Nanos max_conversion_time(int resolution_bits);

  protected:
    void on_power(bool on, Nanos t) override;
    void on_level(bool level, Nanos t) override;

  private:
    enum class Phase : std::uint8_t {
        Off,
        Idle,  // not selected: waits for a reset
        PresenceWait,
        Presence,
        RomCommand,
        MatchRom,
        ReadRom,
        SearchBit,
        SearchComplement,
        SearchDirection,
        FunctionCommand,
        WriteScratchpad,
        SendScratchpad,
        Busy,
        PowerSupply,
        Done,  // command finished: ignores slots until the next reset
    };
    enum class Job : std::uint8_t { Convert, Copy, Recall };
    using Timer = std::optional<Scheduler::EventId>;

    void power_up(Nanos t);
    void power_down();
    void bus_reset(Nanos t);
    void slot_start(Nanos t);
    bool send_bit();
    void receive_bit(bool bit);
    bool take_byte(bool bit, std::uint8_t &out);
    void rom_command(std::uint8_t cmd);
    void function_command(std::uint8_t cmd, Nanos t);
    void finish_conversion();
    void arm(Timer &timer, Nanos t, std::function<void()> fn);
    void disarm(Timer &timer);
    bool sending() const;

    Scheduler &clock_;
    Ds18b20Config cfg_;
    RomCode rom_;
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

    // bus state
    Phase phase_ = Phase::Off;
    Job job_ = Job::Convert;
    Nanos fell_at_ = 0;
    std::uint8_t rx_ = 0;
    unsigned rx_bits_ = 0;
    unsigned index_ = 0;  // bit of the ROM code or scratchpad, byte of WRITE SCRATCHPAD
    std::array<std::uint8_t, 9> tx_{};
    std::uint64_t read_slots_ = 0;
    std::vector<std::uint64_t> flips_;

    Timer slot_timer_, presence_timer_, conv_timer_, copy_timer_, recall_timer_;
    unsigned resets_ = 0, conversions_ = 0;
};

}  // namespace kestrel::sim

#endif
