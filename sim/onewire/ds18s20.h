/*
 * A DS18S20 thermometer (family 0x10), the DS18B20's elder: the same function
 * commands, but a scratchpad of its own. Bytes 0-1 are a 9-bit reading in half
 * degrees (+25 C = 0x0032, power-on +85 C = 0x00AA), byte 4 is a reserved 0xFF
 * (it has no configuration register), bytes 6-7 are COUNT_REMAIN and
 * COUNT_PER_C (0x10), from which a reader can tell the reading to 1/16 degree;
 * WRITE SCRATCHPAD takes TH and TL only, and a conversion takes up to 750 ms.
 */
#ifndef KESTREL_SIM_ONEWIRE_DS18S20_H
#define KESTREL_SIM_ONEWIRE_DS18S20_H

#include "onewire/ds18b20.h"

namespace kestrel::sim {

namespace ow {
constexpr std::uint8_t kFamilyDs18s20 = 0x10;
inline constexpr Command kDs18s20Functions[] = {
    {kConvertT, "CONVERT T", Then::BusyPolls},
    {kWriteScratchpad, "WRITE SCRATCHPAD", Then::Data, 2, 0},  // TH, TL
    {kReadScratchpad, "READ SCRATCHPAD", Then::Data, 0, 9},    // 8 bytes and their CRC
    {kCopyScratchpad, "COPY SCRATCHPAD", Then::BusyPolls},
    {kRecallE2, "RECALL E2", Then::BusyPolls},
    {kReadPowerSupply, "READ POWER SUPPLY", Then::SupplyPoll},
};
}  // namespace ow

class Ds18s20 final : public Ds18b20 {
  public:
    explicit Ds18s20(Scheduler &clock, PartConfig config);

    std::array<std::uint8_t, 9> scratchpad() const override;
    int resolution() const override { return 9; }
    /* The reading of a temperature in half degrees, saturated to -55..125 C. */
    static std::int16_t half_degrees(double celsius);

  private:
    std::int16_t reading_of(double celsius) override;
    Nanos conversion_limit() const override { return 750 * kMs; }
    unsigned settings_bytes() const override { return 2; }
    std::int16_t power_on_reading() const override { return 0x00AA; }
    int whole_degrees(std::int16_t raw) const override { return raw >> 1; }

    std::uint8_t count_remain_ = 0x0C;
};

}  // namespace kestrel::sim

#endif
