/*
 * A DS2401 silicon serial number (family 0x01): its code and nothing else. It
 * answers the reset and the ROM commands; a function command after them finds
 * no one listening, and the line reads all ones until the next reset.
 */
#ifndef KESTREL_SIM_ONEWIRE_DS2401_H
#define KESTREL_SIM_ONEWIRE_DS2401_H

#include <span>

#include "onewire/part.h"

namespace kestrel::sim {

namespace ow {
constexpr std::uint8_t kFamilyDs2401 = 0x01;
inline constexpr std::span<const Command> kDs2401Functions{};
}  // namespace ow

class Ds2401 final : public Part {
  public:
    Ds2401(Scheduler &clock, PartConfig config) : Part(clock, std::move(config)) {}

  private:
    void function_command(std::uint8_t, Nanos) override {}  // waits for the next reset
};

}  // namespace kestrel::sim

#endif
