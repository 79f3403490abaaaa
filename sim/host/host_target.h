/*
 * Running the firmware's sources on the simulated board, on the host.
 *
 * The firmware is compiled against host_regs.h, so each register access lands
 * in bus_read()/bus_write() here and goes to the board that is attached. Two
 * ways to use it:
 *
 *  - Direct calls: attach a board, then call driver functions (UART0_Initialize,
 *    WIRE_Reset, ...) from the test itself; each access moves the board's time
 *    on by the cost of the no-ops and accesses made since the previous one.
 *
 *  - HostRunner: powers the board's MCU on and runs the reset sequence (SystemInit,
 *    then the never-returning main) on a context of its own: a stack of its own
 *    on the caller's thread (Boost.Context), switched to and from in user space.
 *    The test and the firmware take turns: run_until(t) lets the firmware
 *    execute until virtual time t and returns with the firmware parked at its
 *    next bus access. Only one side runs at a time, so everything is
 *    deterministic.
 *
 * An exception thrown on the firmware's context (by a board or device callback
 * that an access set off) ends the run: it is caught there, the firmware stays
 * parked for good, and the board records a Firmware fault that names it.
 *
 * The firmware's static data is returned to its power-on state by each HostRunner
 * (the way the start-up code does it on the chip), and its heap is a 1 KB arena.
 */
#ifndef KESTREL_HOST_TARGET_H
#define KESTREL_HOST_TARGET_H

#include <cstddef>
#include <exception>
#include <memory>
#include <string>

#include "board/board.h"
#include "host_bus.h"
#include "target/target.h"

namespace kestrel::host {

class HostRunner final : public sim::Target, private FirmwareContext {
  public:
    explicit HostRunner(sim::Board &board);
    /* Discards the firmware's context wherever it is parked (see Context in
     * host_target.cpp for why nothing leaks). */
    ~HostRunner() override;
    HostRunner(const HostRunner &) = delete;
    HostRunner &operator=(const HostRunner &) = delete;

    /* Lets the firmware run until the board's time reaches t (or the firmware
     * halts); the board's time is then exactly t. */
    void run_until(sim::Nanos t) override;

    bool halted() const override { return ended_; }
    std::string halt_reason() const override { return halt_reason_; }
    const char *platform() const override { return "host"; }
    sim::Board &board() override { return board_; }

    void halt(const std::string &reason);

    struct Context;

  private:
    void note_exception() override;
    [[noreturn]] void park_for_good() override;
    void wait_for(sim::Nanos t) override;
    void park();  // hands the turn to the test; returns when it comes back
    static void entry(void *runner);

    sim::Board &board_;
    std::string halt_reason_;
    std::exception_ptr exception_;
    std::unique_ptr<Context> context_;
};

}  // namespace kestrel::host

#endif
