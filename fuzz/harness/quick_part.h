/*
 * The fuzzers' thermometers: DS18B20 models whose conversions are quick, since
 * every status poll of a conversion is a read slot to simulate and the polls
 * took most of a run. The data sheet gives only the longest conversion per
 * resolution; a part may take any time up to it. A quick kind converts in the
 * same time at every resolution (a fraction of the 9-bit maximum, so that even
 * at 12 bits it is busy for no more polls than at 9); the slowest kind keeps a
 * fraction of its resolution's maximum, which leaves time for keys and other
 * traffic during a conversion.
 */
#ifndef KESTREL_FUZZ_QUICK_PART_H
#define KESTREL_FUZZ_QUICK_PART_H

#include "onewire/ds18b20.h"

namespace kestrel::fuzz {

/* Conversion times by two bits of the input: the fraction of the maximum
 * (PartConfig::conversion_scale) and whether it is the 9-bit maximum at every
 * resolution. The quickest is busy for 17 polls (over the ten a part must be
 * seen busy for, fewer than ten being taken for a part that heard nothing). */
struct ConversionKind {
    double scale;
    bool every_resolution;
};
inline constexpr ConversionKind kConversionKinds[4] = {
    {0.02, true}, {0.03, true}, {0.05, true}, {0.1, false}};

class QuickPart final : public sim::Ds18b20 {
  public:
    QuickPart(sim::Scheduler &clock, sim::Ds18b20Config config, ConversionKind kind)
        : Ds18b20(clock, with_scale(config, kind)), every_resolution_(kind.every_resolution) {}

  protected:
    sim::Nanos conversion_limit() const override {
        return every_resolution_ ? max_conversion_time(9) : Ds18b20::conversion_limit();
    }

  private:
    static sim::Ds18b20Config with_scale(sim::Ds18b20Config config, ConversionKind kind) {
        config.conversion_scale = kind.scale;
        return config;
    }
    bool every_resolution_;
};

}  // namespace kestrel::fuzz

#endif
