/*
 * The real image as a sim::Target: what test scenarios and the interactive
 * front-end drive, the same way as the host build's runner.
 */
#ifndef KESTREL_EMU_TARGET_H
#define KESTREL_EMU_TARGET_H

#include <string>

#include "emulator.h"
#include "target/target.h"

namespace kestrel::emu {

class EmuTarget final : public sim::Target {
  public:
    EmuTarget(sim::Board &board, ElfImage image, Options options = {})
        : emulator_(board, std::move(image), options) {}

    sim::Board &board() override { return emulator_.board(); }
    /* Breakpoints set on emulator() are passed over. The board's time is then t,
     * or a few cycles more when the last block before t touched a peripheral
     * after t (the core stops only between blocks; see Emulator::run_until). */
    void run_until(sim::Nanos t) override;
    bool halted() const override { return emulator_.halted(); }
    std::string halt_reason() const override;
    const char *platform() const override { return "emu"; }

    Emulator &emulator() { return emulator_; }

  private:
    Emulator emulator_;
};

}  // namespace kestrel::emu

#endif
