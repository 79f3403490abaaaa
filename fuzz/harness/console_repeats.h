/*
 * The repeated mode's rounds, proven to repeat from the state itself.
 *
 * With the repeated mode on and no key coming, the console is a closed
 * system: the firmware, the board and its sensors, and the console's checks.
 * If at two passes of main's loop everything the future depends on is the
 * same (times taken relative to the moment), every pass after the second goes
 * as it went after the first: the run is periodic from there on, and a gap
 * may leave out whole periods. The bytes those periods would have sent are
 * handed to the console's checks in their place, so the checks see exactly
 * the bytes of the run that simulated them, and the keys after the gap come
 * at the same phase of the period.
 *
 * What is compared at a pass (state_at): the firmware's statics, heap and the
 * glue's carried time, main's address list, UART0 (registers, the frames it
 * still holds, when they end), the board's ports, the queue of pending events
 * (when, relative to now, and whose), each sensor's scratchpad, EEPROM,
 * alarm and draws of undefined bits, the timing checker's findings, and what
 * the caller adds (its checks' state). A pass is taken only when the 1-Wire
 * side is at rest (at_rest), so that its protocol state is the one a reset
 * sets afresh: the line high and still for longer than any of its timing
 * windows, and every sensor waiting for a reset with nothing under way.
 */
#ifndef KESTREL_FUZZ_CONSOLE_REPEATS_H
#define KESTREL_FUZZ_CONSOLE_REPEATS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "onewire/ds18b20.h"

namespace kestrel::fuzz {

/* The 1-Wire side is at rest: see above. */
bool at_rest(sim::Board &board, const std::vector<sim::Ds18b20 *> &sensors);
/* Appends the state of the board, the firmware and the sensors (see above), times relative to now. */
void append_state(std::string &out, sim::Board &board, const std::vector<sim::Ds18b20 *> &sensors);
/* Each sensor's draws of undefined bits so far into `out` (left out of the state: see console_repeats.cpp).
 */
void draws_of(const std::vector<sim::Ds18b20 *> &sensors, std::vector<std::uint64_t> &out);

/*
 * The passes of main's loop and the periods they prove. A period is proven by
 * a pass whose state an earlier pass since the last key had, or one of the
 * states of a period proven before (a key that leaves the state as it was,
 * a byte that is no command, brings the run back onto a known cycle).
 */
class Repeats {
  public:
    /* A byte the console sent, at virtual time (the time of the run that simulates every round). */
    struct Sent {
        std::uint8_t data;
        sim::Nanos at;
    };

    /* A key was fed: passes before it say nothing of what follows (the periods proven stay). */
    void key();
    /* A pass at virtual time t with this state, `sent` the bytes since the
     * key, `readings` the readings shown since then and `draws` each sensor's
     * draws of undefined bits so far: true if it proves a period. */
    bool pass(const std::string &state, sim::Nanos t, const std::vector<Sent> &sent, unsigned readings,
              const std::vector<std::uint64_t> &draws);
    bool proven() const { return phase_ == Phase::Proven; }
    /* Still looking for a period. */
    bool looking() const { return phase_ == Phase::Looking; }
    sim::Nanos period() const { return period_; }
    /* When the proving pass was. */
    sim::Nanos proven_at() const { return proven_at_; }
    /* The bytes of the period that follows the proving pass, at their times
     * after it (above 0, at most the period). */
    const std::vector<Sent> &round() const { return round_; }
    /* The readings a period shows, and each sensor's draws of undefined bits in it. */
    unsigned readings() const { return readings_; }
    const std::vector<std::uint64_t> &draws() const { return draws_; }
    /* The proof was used: no more passes until the next key. */
    void done() { phase_ = Phase::Done; }

  private:
    enum class Phase : std::uint8_t { Looking, Proven, Done };
    struct Pass {
        std::string state;
        sim::Nanos t;
        std::size_t sent;
        unsigned readings;
        std::vector<std::uint64_t> draws;
    };
    struct Cycle {
        sim::Nanos period;
        unsigned readings;
        std::vector<std::uint64_t> draws;
        std::vector<std::string> states;  // the passes of one period, in order
        std::vector<sim::Nanos> at;       // their times after the first
        std::vector<Sent> bytes;          // a period's bytes, at their times after the first pass
    };
    void prove(const Cycle &cycle, std::size_t index, sim::Nanos t);

    Phase phase_ = Phase::Looking;
    std::vector<Pass> passes_;
    std::size_t used_ = 0;  // passes_ since the key
    std::vector<Cycle> cycles_;
    sim::Nanos period_ = 0, proven_at_ = 0;
    unsigned readings_ = 0;
    std::vector<std::uint64_t> draws_;
    std::vector<Sent> round_;
};

}  // namespace kestrel::fuzz

#endif
