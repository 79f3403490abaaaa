/*
 * A fault of the simulated board: an access that the chip would bus-fault, a
 * watchdog that expired, or what a runner reports of the firmware.
 */
#ifndef KESTREL_SIM_BOARD_BOARD_FAULT_H
#define KESTREL_SIM_BOARD_BOARD_FAULT_H

#include <cstdint>
#include <string>

#include "../time/scheduler.h"

namespace kestrel::sim {

struct BoardFault {
    enum class Kind {
        ClockGateOff,  // a PORT or UART0 register touched while its clock gate is off
        Unmapped,      // an address where nothing of the chip answers (or not modelled)
        Watchdog,      // the COP expired: it was never switched off
        Firmware,      // reported by the runner: HardFault, stack overflow, ...
    };
    Kind kind;
    Nanos when;
    std::uint32_t address;
    bool write;
    unsigned size;
    std::string message;  // one line, names the register where known
};

const char *to_string(BoardFault::Kind kind);

}  // namespace kestrel::sim

#endif
