/*
 * A firmware running on a simulated board: the one interface that the host
 * build (sim/host) and the emulator of the real image (emu/) both provide, so
 * that a test scenario or the interactive front-end runs unchanged on either.
 */
#ifndef KESTREL_SIM_TARGET_H
#define KESTREL_SIM_TARGET_H

#include <string>

#include "../board/board.h"

namespace kestrel::sim {

class Target {
  public:
    virtual ~Target() = default;

    virtual Board &board() = 0;
    /* Lets the firmware execute until the board's time is t (earlier if it
     * halts); afterwards board().now() == t. */
    virtual void run_until(Nanos t) = 0;
    void run_for(Nanos dt) { run_until(board().now() + dt); }

    /* A halted firmware no longer runs: a fault, or main returned. */
    virtual bool halted() const = 0;
    virtual std::string halt_reason() const = 0;
    /* "host" or "emu". */
    virtual const char *platform() const = 0;
};

}  // namespace kestrel::sim

#endif
