/*
 * Drives the emulator to a given time and hands out its fault report.
 */
#include "emu_target.h"

namespace kestrel::emu {

void EmuTarget::run_until(sim::Nanos t) {
    // Any other stop, a fault included, ends the loop, even before t.
    while (emulator_.run_until(t) == StopReason::Breakpoint) {
    }
}

std::string EmuTarget::halt_reason() const {
    const auto &f = emulator_.fault();
    return f ? f->report : std::string();
}

}  // namespace kestrel::emu
