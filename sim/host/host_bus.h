/*
 * The bus glue between the firmware's host objects and the simulated board:
 * register accesses (host_regs.h), no-op time, the firmware's heap and its
 * statics. The firmware's objects call only into this; the runner
 * (host_target.h) calls into the firmware, so the two never depend on each
 * other both ways.
 */
#ifndef KESTREL_HOST_BUS_H
#define KESTREL_HOST_BUS_H

#include <cstddef>
#include <string>

#include "board/board.h"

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

/* Appends what the firmware's future depends on besides its stack and the
 * board: its static data, its heap (the part handed out, and the requests
 * still to fail) and the glue's carried time (no-ops not yet charged, the
 * fraction of a nanosecond carried, the run of equal reads under way). Equal
 * bytes at two moments mean equal such state, for a caller that compares
 * states to prove that a run repeats. */
void append_firmware_state(std::string &out);

/* What the glue needs of a runner while the firmware runs on its context. */
class FirmwareContext {
  public:
    /* Before the board's time moves to t: parks the firmware if t is past the
     * runner's turn (or the run has ended), until a turn covers t. */
    void before_access(sim::Nanos t) {
        if (ended_ || t > deadline_) wait_for(t);
    }
    sim::Nanos deadline() const { return deadline_; }
    bool ended() const { return ended_; }
    /* The exception being handled came from a callback on the firmware's
     * context: keeps it for the report. Called from the catch handler. */
    virtual void note_exception() = 0;
    /* Ends the firmware's run for good (after note_exception, or a halt). */
    [[noreturn]] virtual void park_for_good() = 0;

  protected:
    ~FirmwareContext() = default;
    virtual void wait_for(sim::Nanos t) = 0;
    /* Ends the run: the firmware's next access goes to wait_for(). */
    void end();

    bool ended_ = false;
    sim::Nanos deadline_ = 0;
};

/* The runner sets its context on switching to the firmware, and null on
 * switching back. */
void set_firmware_context(FirmwareContext *context);

}  // namespace kestrel::host

#endif
