/*
 * A DS18B20 digital thermometer on the 1-Wire line: a part (part.h) with the
 * thermometer's function layer, a scratchpad and an EEPROM. The DS1822 is
 * this model under its own family code; the DS18S20 (ds18s20.h) derives from
 * it, with its own scratchpad.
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

#include "onewire/part.h"
#include "onewire/protocol.h"
#include "onewire/rom.h"

namespace kestrel::sim {

/* The configuration of a DS18B20 is that of any part. */
using Ds18b20Config = PartConfig;

class Ds18b20 : public Part {
  public:
    struct Eeprom {
        std::uint8_t th;
        std::uint8_t tl;
        std::uint8_t config;
    };

    explicit Ds18b20(Scheduler &clock, Ds18b20Config config = {});
    ~Ds18b20() override;
    using Part::powered;

    /* Bytes 0-8 as READ SCRATCHPAD would send them now (CRC included). */
    virtual std::array<std::uint8_t, 9> scratchpad() const;
    Eeprom eeprom() const { return eeprom_; }
    int resolution() const override { return 9 + ((config_ >> 5) & 3); }
    bool converting() const { return converting_; }
    bool copying() const { return copying_; }
    bool alarm() const { return alarm_; }
    unsigned conversions_done() const { return conversions_; }
    /* UndefinedBits::Random: one draw per conversion, which shows in the
     * reading only below 12 bits. The draws made, those that showed, and a
     * skip of n draws as n conversions at 12 bits would make them (for a caller
     * that leaves out a period in which nothing else of the part changed). */
    std::uint64_t undefined_draws() const { return draws_; }
    std::uint64_t undefined_draws_shown() const { return draws_shown_; }
    void skip_undefined_draws(std::uint64_t n);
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

    /* The next CONVERT T goes unheard (a corrupted command). */
    void miss_next_convert(bool miss = true) override { deaf_ = miss; }
    // A power-on (replug, power-on reset): scratchpad 85 C, TH/TL/config from EEPROM.
    void set_stuck_conversion(bool stuck) override { stuck_ = stuck; }

    /* Raw register value of a reading at a resolution (9-12): nearest step,
     * undefined low bits 0, saturated to -55..125 C. (What the part sends in
     * them is its Ds18b20Config::undefined_bits.) */
    static std::int16_t quantise(double celsius, int resolution_bits);
    static Nanos max_conversion_time(int resolution_bits);

  protected:
    // What a family of the same function layer does its own way.
    /* The raw reading a conversion of `celsius` leaves (the undefined low bits included). */
    virtual std::int16_t reading_of(double celsius);
    /* The longest conversion at the resolution the part converts at. */
    virtual Nanos conversion_limit() const { return max_conversion_time(conv_resolution_); }
    /* Bytes WRITE SCRATCHPAD takes: TH, TL, and here the configuration. */
    virtual unsigned settings_bytes() const { return 3; }
    virtual std::int16_t power_on_reading() const { return 0x0550; }
    /* The whole degrees of a raw reading, that the alarm compares with TH and TL. */
    virtual int whole_degrees(std::int16_t raw) const { return raw >> 4; }

    /* The power-on state: the reading above, TH, TL and configuration from the EEPROM. A family's
     * constructor calls it again, once its own power_on_reading() can answer. */
    void load_power_on_values();
    std::int16_t temp_raw() const { return temp_raw_; }
    std::uint8_t th() const { return th_; }
    std::uint8_t tl() const { return tl_; }
    std::uint8_t config_byte() const { return config_; }
    int conversion_resolution() const { return conv_resolution_; }

  private:
    enum class Job : std::uint8_t { Convert, Copy, Recall };
    /* What the read slots after the function command answer. */
    enum class Reply : std::uint8_t { Scratchpad, Busy, PowerSupply };

    void function_command(std::uint8_t cmd, Nanos t) override;
    void received(std::uint8_t byte) override;
    bool next_bit() override;
    void powered(bool on, Nanos t) override;
    std::uint8_t alarmed() const override { return alarm_ ? 1 : 0; }

    void finish_conversion();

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
    std::uint64_t draws_ = 0, draws_shown_ = 0;
};

}  // namespace kestrel::sim

#endif
