/*
 * Replaces the register format of the base thermometer with half-degree readings plus a remainder
 * count, while commands, timers and power handling stay in the base. A finished conversion stores
 * the half degrees through the base and keeps the matching count here, and both are joined when
 * the scratchpad is built.
 */
#include "onewire/ds18s20.h"

#include <algorithm>
#include <cmath>

namespace kestrel::sim {

namespace {

constexpr std::uint8_t kCountPerC = 0x10;
constexpr std::uint8_t kPowerOnCountRemain = 0x0C;

}  // namespace

Ds18s20::Ds18s20(Scheduler &clock, PartConfig config) : Ds18b20(clock, std::move(config)) {
    // During the base constructor, virtual calls still reach the base versions, which left 0x0550
    // as the reading; this call replaces it with 0x00AA.
    load_power_on_values();  // the base could only load the DS18B20's
}

std::int16_t Ds18s20::half_degrees(double celsius) {
    return static_cast<std::int16_t>(std::lround(std::clamp(celsius, -55.0, 125.0) * 2.0));
}

std::int16_t Ds18s20::reading_of(double celsius) {
    const std::int16_t raw = half_degrees(celsius);
    // T = TEMP_READ - 0.25 + (COUNT_PER_C - COUNT_REMAIN) / COUNT_PER_C, TEMP_READ the whole degrees.
    const double c = std::clamp(celsius, -55.0, 125.0);
    // For 25.3 C, raw is 51 and the whole degrees 25, so the count is 16 - lround(0.55 * 16) = 7.
    // A reader gets back 25 - 0.25 + 9/16 = 25.3125.
    const long remain = kCountPerC - std::lround((c - whole_degrees(raw) + 0.25) * kCountPerC);
    count_remain_ = static_cast<std::uint8_t>(std::clamp<long>(remain, 0, kCountPerC));
    return raw;
}

std::array<std::uint8_t, 9> Ds18s20::scratchpad() const {
    const auto raw = static_cast<std::uint16_t>(temp_raw());
    // count_remain_ survives a power cycle, so the held number decides. At power-on, 12 gives 85 -
    // 0.25 + 4/16, exactly 85 C.
    const std::uint8_t remain = conversion_held() == 0 ? kPowerOnCountRemain : count_remain_;
    std::array<std::uint8_t, 9> s = {static_cast<std::uint8_t>(raw & 0xFF),
                                     static_cast<std::uint8_t>(raw >> 8),
                                     th(),
                                     tl(),
                                     0xFF,
                                     0xFF,
                                     remain,
                                     kCountPerC,
                                     0};
    s[8] = crc8(s.data(), 8);
    return s;
}

}  // namespace kestrel::sim
