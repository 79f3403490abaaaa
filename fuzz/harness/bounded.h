// A direct call of firmware code with a bound on its virtual time.
#ifndef KESTREL_FUZZ_BOUNDED_H
#define KESTREL_FUZZ_BOUNDED_H

#include "board/board.h"
#include "host/host_regs.h"
#include "host/host_target.h"

namespace kestrel::fuzz {

/* Runs fn (firmware code, the board attached) and returns false if it was
 * still running `bound` of virtual time later: a board event at the bound
 * reports a fault, and the guarded call ends at the firmware's next access. */
template <class F>
bool call_within(sim::Board &board, sim::Nanos bound, F &&fn) {
    host::flush_nops();
    bool expired = false;
    const auto id = board.clock().at(board.now() + bound, [&board, &expired] {
        expired = true;
        board.report_fault(sim::BoardFault{sim::BoardFault::Kind::Firmware, board.now(), 0, false, 0,
                                           "virtual time bound of a direct call"});
    });
    const bool finished = host::call_guarded([&fn] { fn(); });
    board.clock().cancel(id);
    return finished && !expired;
}

}  // namespace kestrel::fuzz

#endif
