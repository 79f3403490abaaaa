/*
 * Idle skipping, cycle-exact: a polling loop whose pass changes nothing is
 * moved on to just before the next moment anything could change, in one step.
 *
 * A pass runs from a block entered by a backward branch (the anchor) back to
 * it, over at most kIdleBlocks blocks. It is quiet when none of its blocks has
 * a store (so RAM and the board are not written), no board event ran during it,
 * and each of its peripheral reads was of a register the board calls steady
 * (no side effect, a value that changes only at an event: Board::steady_until).
 * When two quiet passes in a row start with the very same registers, the
 * machine is back in the state it had one pass earlier: RAM, board and
 * registers alike. With nothing else to change it, the next pass does the same
 * again, at the same cycle offsets, with the same results, and so on until the
 * first of: the board's next event, the end of the run or of the time base's
 * second (the block hook's deadline), or the end of a read's steadiness.
 *
 * So the whole passes that end before that limit are added at once: their
 * cycles, blocks and reads to the counts, and the board's time moved to their
 * last read, where running them would have left it. The run goes on from the
 * anchor, now at the cycle of the first pass not skipped; that pass and all
 * that follow run as usual and meet the event at the very cycle they would
 * have. Nothing is skipped while a breakpoint lies in the loop's blocks, nor
 * when the emulator was built with Options::idle_skip false. A watchpoint does
 * not stop it: a pass that made a watched access has stopped the run, and the
 * passes skipped would make the very same accesses as that one.
 */
#include <algorithm>

#include "emulator.h"
#include "internal.h"

namespace kestrel::emu {

using namespace detail;

/* Before a run: the debugger or the board's user may have changed anything. */
void Emulator::idle_reset() {
    idle_.anchor = 1;
    idle_.quiet = false;
    idle_.have_regs = false;
    idle_.count = 0;
}

void Emulator::note_read(std::uint64_t cycle, sim::Nanos t, std::uint32_t addr, unsigned size, bool event) {
    if (event) {
        idle_.quiet = false;
        return;
    }
    // Asked before the read: what the read itself may change.
    idle_.steady = std::min(idle_.steady, board_.steady_until(addr, size));
    if (idle_.steady <= t) idle_.quiet = false;
    idle_.last_read = cycle;
}

void Emulator::on_backward(const DecodedBlock &b) {
    Idle &s = idle_;
    const bool pass_done = s.anchor == b.start && s.count <= kIdleBlocks;
    if (pass_done && s.quiet && stats_.mmio_accesses != s.reads0 &&
        stats_.ambiguous_accesses + stats_.unmatched_accesses == s.odd0) {
        // A quiet pass that polled: compare where it began with where it ends.
        const CpuRegisters now = registers();
        if (s.have_regs && now == s.regs) idle_skip();
        s.regs = now;
        s.have_regs = true;
    } else if (pass_done || s.anchor == 1 || !s.quiet || s.count > kIdleBlocks) {
        // Anchored here afresh; a quiet pass on its way through an inner
        // backward branch (a call's return) keeps its anchor.
        s.anchor = b.start;
        s.have_regs = false;
    } else {
        return;
    }
    s.quiet = true;
    s.cycle0 = cycles_;
    s.blocks0 = stats_.blocks;
    s.reads0 = stats_.mmio_accesses;
    s.odd0 = stats_.ambiguous_accesses + stats_.unmatched_accesses;
    s.steady = UINT64_MAX;
    s.count = 0;
}

/* At the anchor, after a pass that changed nothing (see above). */
void Emulator::idle_skip() {
    Idle &s = idle_;
    const std::uint64_t period = cycles_ - s.cycle0;
    // A watched access in this pass stops the run here.
    if (period == 0 || pending_ != Pending::None || watch_pending_) return;
    // The block hook's slow path runs at the first block starting at or after
    // the deadline; a read at or after `steady` could see a new value.
    std::uint64_t limit = deadline_.load(std::memory_order_relaxed);
    if (s.steady != UINT64_MAX) limit = std::min(limit, cycle_at(s.steady));
    if (limit <= cycles_ + period) return;
    if (!hooks_->breakpoints.empty()) {
        for (unsigned i = 0; i < s.count && i < kIdleBlocks; ++i) {
            const auto it = hooks_->breakpoints.lower_bound(s.blocks[i]->start);
            if (it != hooks_->breakpoints.end() && it->first < s.blocks[i]->start + s.blocks[i]->size) return;
        }
    }
    // Whole passes whose every block start and read comes before the limit.
    const std::uint64_t n = (limit - 1 - cycles_) / period;
    const std::uint64_t last_read = s.last_read - s.cycle0;  // in the pass
    cycles_ += n * period;
    block_start_ = cycles_;
    stats_.blocks += n * (stats_.blocks - s.blocks0);
    stats_.mmio_accesses += n * (stats_.mmio_accesses - s.reads0);
    ++stats_.idle_skips;
    stats_.skipped_cycles += n * period;
    board_.advance_to(time_at(cycles_ - period + last_read));
}

}  // namespace kestrel::emu
