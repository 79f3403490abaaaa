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
 *    then the never-returning main) on a thread of its own. The test and the
 *    firmware take turns: run_until(t) lets the firmware execute until virtual
 *    time t and returns with the firmware parked at its next bus access. Only one
 *    side runs at a time, so everything is deterministic.
 *
 * The firmware's static data is returned to its power-on state by each HostRunner
 * (the way the start-up code does it on the chip), and its heap is a 1 KB arena.
 */
#ifndef KESTREL_HOST_TARGET_H
#define KESTREL_HOST_TARGET_H

#include <condition_variable>
#include <csetjmp>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include "board/board.h"
#include "target/target.h"

namespace kestrel::host {

/* Time the simulated core spends on one peripheral access, in core cycles. */
constexpr unsigned kAccessCycles = 2;

/* Bus accesses from the calling thread (and the no-op time) go to this board. */
void attach(sim::Board &board);
void detach();
sim::Board *attached();

/* Calls firmware code directly (an attached board, no runner) and returns false
 * if a bus fault stopped it: like the chip, which takes a fault there, the call
 * does not go on with the read as 0 (a polling loop would spin for ever). */
bool call_guarded(void (*fn)(void *), void *arg);
template <class F>
bool call_guarded(F &&f) {
    return call_guarded([](void *p) { (*static_cast<F *>(p))(); }, &f);
}

/* The firmware's heap: 1 KB, as the target's reservation. */
struct FirmwareHeap {
    static constexpr std::size_t kSize = 1024;
    /* Makes the next n requests fail (0: none). */
    static void fail_next(unsigned n);
    static std::size_t used();
    static void reset();
};

/* Returns the firmware's static data to its power-on state. */
void reset_firmware_statics();

class HostRunner final : public sim::Target {
  public:
    explicit HostRunner(sim::Board &board);
    ~HostRunner() override;
    HostRunner(const HostRunner &) = delete;
    HostRunner &operator=(const HostRunner &) = delete;

    /* Lets the firmware run until the board's time reaches t (or the firmware
     * halts); the board's time is then exactly t. */
    void run_until(sim::Nanos t) override;

    bool halted() const override { return halted_; }
    std::string halt_reason() const override { return halt_reason_; }
    const char *platform() const override { return "host"; }
    sim::Board &board() override { return board_; }

    /* Called by the bus glue on the firmware's thread. */
    void before_access(sim::Nanos t);
    void halt(const std::string &reason);
    bool on_firmware_thread() const;
    sim::Nanos deadline() const { return deadline_; }

  private:
    enum class Turn { Test, Firmware };
    void firmware_thread();
    void park();  // hands the turn to the test; returns when it comes back (or never, on stop)

    sim::Board &board_;
    std::mutex mutex_;
    std::condition_variable cv_;
    Turn turn_ = Turn::Test;
    bool stop_ = false;
    bool halted_ = false;
    bool started_ = false;
    std::string halt_reason_;
    sim::Nanos deadline_ = 0;
    std::jmp_buf exit_;
    std::thread thread_;
    std::thread::id fw_id_;
};

}  // namespace kestrel::host

#endif
