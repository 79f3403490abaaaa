/*
 * The run loop: virtual time, slices and pacing to the wall clock, and how a
 * stop inside Unicorn is turned back into a clean state.
 *
 * Virtual time = cycles / core clock, kept exactly: a base (cycle, ns) pair is
 * moved whenever the clock changes, and ns = base_ns + (cycles - base_cycle) *
 * 1e9 / hz, rounded down.
 */
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "emulator.h"
#include "internal.h"
#include "thumb.h"

namespace kestrel::emu {

using namespace detail;

const char *to_string(StopReason reason) {
    switch (reason) {
        case StopReason::TimeReached:
            return "time reached";
        case StopReason::Breakpoint:
            return "breakpoint";
        case StopReason::StopRequested:
            return "stop requested";
        case StopReason::Watchpoint:
            return "watchpoint";
        case StopReason::Halted:
            return "halted";
        case StopReason::CycleReached:
            return "cycle reached";
    }
    return "?";
}

sim::Nanos Emulator::time_at(std::uint64_t cycle) const {
    if (cycle <= base_cycle_) return base_ns_;
    const std::uint64_t d = cycle - base_cycle_;
    // The base moves every virtual second, so 64 bits nearly always do.
    if (d < (1ull << 34)) return base_ns_ + d * kNsPerSecond / hz_;
    return base_ns_ + static_cast<sim::Nanos>(static_cast<u128>(d) * kNsPerSecond / hz_);
}

std::uint64_t Emulator::cycle_at(sim::Nanos t) const {
    if (t <= base_ns_) return base_cycle_;
    const std::uint64_t d = t - base_ns_;
    if (d < (1ull << 32)) return base_cycle_ + (d * hz_ + kNsPerSecond - 1) / kNsPerSecond;
    const u128 c = (static_cast<u128>(d) * hz_ + kNsPerSecond - 1) / kNsPerSecond;
    const u128 limit = UINT64_MAX - base_cycle_;
    return c >= limit ? UINT64_MAX : base_cycle_ + static_cast<std::uint64_t>(c);
}

sim::Nanos Emulator::now() const {
    return time_at(cycles_);
}

void Emulator::rebase(std::uint64_t cycle) {
    base_ns_ = time_at(cycle);
    base_cycle_ = cycle;
}

void Emulator::update_deadline() {
    // Hooks to add or a stop asked for: the very next block hook sees to it.
    if (!hooks_->precise_todo.empty() || watch_pending_ || stop_requested_.load(std::memory_order_relaxed)) {
        deadline_.store(0, std::memory_order_relaxed);
        return;
    }
    // At least once a virtual second, to move the time base on.
    const sim::Nanos target = std::min({run_end_, board_.clock().next_event(), base_ns_ + kNsPerSecond});
    if (target != deadline_for_ || base_cycle_ != deadline_base_) {
        deadline_for_ = target;
        deadline_base_ = base_cycle_;
        deadline_cycle_ = cycle_at(target);
    }
    if (run_end_ != run_end_for_ || base_cycle_ != run_end_base_) {
        run_end_for_ = run_end_;
        run_end_base_ = base_cycle_;
        run_end_cycle_ = cycle_at(run_end_);
    }
    std::uint64_t d = deadline_cycle_;
    if (stop_cycle_ != UINT64_MAX) d = std::min(d, stop_cycle_ > kApproach ? stop_cycle_ - kApproach : 0);
    deadline_.store(d, std::memory_order_relaxed);
}

void Emulator::set_stop_cycle(std::uint64_t cycle) {
    if (cycle_bp_set_) remove_breakpoint(cycle_bp_);
    cycle_bp_set_ = false;
    cycle_bp_ = 1;
    stop_cycle_ = cycle;
    seen_block_ = before_block_ = nullptr;
    seen_start_ = UINT64_MAX;
    prev_insn_cycle_ = 0;
}

/* The block hook's slow path near the stop cycle: true to stop at this block's
 * start (there, or to put a breakpoint on the instruction inside it). */
bool Emulator::approach() {
    const DecodedBlock &b = *cur_;
    if (cycles_ + kApproach < stop_cycle_ || cycle_bp_ != 1) return false;
    if (cycles_ != seen_start_) {
        before_block_ = seen_block_;
        before_start_ = seen_start_;
        seen_block_ = &b;
        seen_start_ = cycles_;
    }
    // The instructions of a block from its start: (address, first cycle) of the
    // last one starting before `limit`, and of the first at or after it.
    const auto walk = [this](const DecodedBlock &blk, std::uint64_t start, std::uint64_t limit,
                             std::uint64_t *before, std::uint32_t *at) {
        const CodeMemory mem = code();
        std::uint64_t c = start;
        *at = 1;
        for (std::uint32_t a = blk.start; a < blk.start + blk.size;) {
            if (c >= limit) {
                *at = a;
                return;
            }
            *before = c;
            const std::uint32_t w = mem.read32(a & ~3u), w2 = mem.read32((a & ~3u) + 4);
            const auto hw = [&](std::uint32_t x) {
                const std::uint32_t word = (x & ~3u) == (a & ~3u) ? w : w2;
                return static_cast<std::uint16_t>((x & 2u) ? word >> 16 : word);
            };
            const thumb::Insn in = thumb::decode(a, hw(a), hw(a + 2));
            c += in.cycles;
            a += in.length;
        }
    };
    if (cycles_ >= stop_cycle_) {
        std::uint32_t unused = 0;
        prev_insn_cycle_ = 0;
        if (before_block_ != nullptr)
            walk(*before_block_, before_start_, cycles_, &prev_insn_cycle_, &unused);
        return true;
    }
    if (cycles_ + b.cycles <= stop_cycle_) return false;
    std::uint32_t at = 1;
    walk(b, cycles_, stop_cycle_, &prev_insn_cycle_, &at);
    if (at == 1) return false;  // past the last instruction's start: the next block
    cycle_bp_ = at;
    return true;
}

StopReason Emulator::run_until(sim::Nanos t) {
    if (halted()) return StopReason::Halted;
    if (!pass_watched()) return StopReason::Halted;
    const auto wall0 = std::chrono::steady_clock::now();
    const sim::Nanos v0 = now();
    const sim::Nanos slice = std::max<sim::Nanos>(options_.pacing_slice, 1);
    // Without pacing, slices only bound the reaction to request_stop().
    const sim::Nanos step = options_.pacing == Pacing::WallClock ? slice : 20 * slice;
    StopReason r = StopReason::TimeReached;
    for (;;) {
        const sim::Nanos from = std::max(now(), board_.now());
        const sim::Nanos end = t > from && t - from > step ? from + step : t;
        r = run_slice(end);
        if (r != StopReason::TimeReached || end >= t) break;
        if (options_.pacing == Pacing::WallClock) {
            const double wall = static_cast<double>(now() - v0) / 1e9 / options_.speed;
            std::this_thread::sleep_until(wall0 +
                                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                              std::chrono::duration<double>(wall)));
        }
    }
    stats_.wall_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    return r;
}

StopReason Emulator::run_slice(sim::Nanos t) {
    uc_engine *uc = engine(uc_);
    // The board may have been moved on without the core (a test driving it
    // directly): the core has been stalled meanwhile.
    if (board_.now() > now()) {
        base_ns_ = board_.now();
        base_cycle_ = cycles_;
    }
    for (;;) {
        if (stop_requested_.exchange(false)) return StopReason::StopRequested;
        add_precise_hooks();
        if (now() >= t) {
            board_.advance_to(t);
            after_access(cycles_, pc(), 0, false, 0);
            return halted() ? StopReason::Halted : StopReason::TimeReached;
        }

        if (stop_cycle_ != UINT64_MAX && cycles_ >= stop_cycle_ && cycle_bp_ == 1)
            return StopReason::CycleReached;
        if (cycle_bp_ != 1 && !cycle_bp_set_) {
            add_breakpoint(cycle_bp_);
            cycle_bp_set_ = true;
        }
        run_end_ = t;
        idle_reset();
        pending_ = Pending::None;
        cur_ = nullptr;
        update_deadline();
        const std::uint32_t start = pc();
        // Resuming from a breakpoint: its code hook is passed once.
        resume_pc_ = start == last_breakpoint_ && hooks_->breakpoints.count(start) != 0 ? start : 1;
        last_breakpoint_ = 1;
        running_.store(true);
        // A request that came after the check above but before Unicorn ran.
        if (stop_requested_.exchange(false)) {
            running_.store(false);
            return StopReason::StopRequested;
        }
        const uc_err err = uc_emu_start(uc, start | 1u, kNoUntil, 0, 0);
        running_.store(false);
        finish_emu_start(err);
        switch (pending_) {
            case Pending::Fault:
                return StopReason::Halted;
            case Pending::Breakpoint:
                if (cycle_bp_set_ && stop_pc_ == cycle_bp_ && cycles_ >= stop_cycle_) {
                    remove_breakpoint(cycle_bp_);
                    cycle_bp_set_ = false;
                    cycle_bp_ = 1;
                    stop_cycle_ = UINT64_MAX;
                    return StopReason::CycleReached;
                }
                return StopReason::Breakpoint;
            case Pending::Cycle:
                if (cycle_bp_ != 1) break;  // a breakpoint to add first
                stop_cycle_ = UINT64_MAX;
                return StopReason::CycleReached;
            case Pending::Stop:
                stop_requested_.store(false);
                return StopReason::StopRequested;
            case Pending::Watch:
                return finish_watch();
            case Pending::Time:
            case Pending::Refresh:
            case Pending::None:
                break;
        }
        if (halted()) return StopReason::Halted;
    }
}

void Emulator::finish_emu_start(int err_code) {
    const uc_err err = static_cast<uc_err>(err_code);
    uc_engine *uc = engine(uc_);
    if (hooks_->undo.armed) {  // finish_watch takes the core back, wherever it got to
        pending_ = Pending::Watch;
        cur_ = nullptr;
        return;
    }
    switch (pending_) {
        case Pending::Breakpoint:
        case Pending::Time:
        case Pending::Stop:
        case Pending::Watch:
        case Pending::Cycle:
        case Pending::Refresh: {
            // Stopped before the instruction at stop_pc_ ran: the code hook of a
            // breakpoint, or the block hook of the block starting there.
            if (cur_ != nullptr && stop_pc_ != cur_->start)
                cycles_ = block_start_ + cycle_offset(*cur_, stop_pc_);
            cur_ = nullptr;
            if (pending_ == Pending::Breakpoint) last_breakpoint_ = stop_pc_;
            std::uint32_t pc_fixed = stop_pc_;
            uc_reg_write(uc, UC_ARM_REG_PC, &pc_fixed);
            return;
        }
        case Pending::Fault:
            if (fault_) cycles_ = std::max(cycles_, fault_->cycle);
            cur_ = nullptr;
            return;
        case Pending::None:
            break;
    }
    const std::uint32_t pc_now = pc();
    if (err != UC_ERR_OK) {
        CpuRegisters regs = registers();
        std::string what = std::string("Unicorn stopped: ") + uc_strerror(err);
        CoreFault kind = CoreFault::Internal;
        if (err == UC_ERR_INSN_INVALID) {
            kind = CoreFault::HardFault;
            std::uint16_t hw = 0;
            if (in_flash(pc_now)) std::memcpy(&hw, flash_.get() + pc_now, 2);
            if (in_ram(pc_now)) std::memcpy(&hw, ram_.get() + (pc_now - kRamBase), 2);
            char buf[96];
            if ((regs.xpsr & (1u << 24)) == 0) {
                std::snprintf(buf, sizeof buf, "invalid state: a branch to %s without the Thumb bit",
                              sim::hex32_lower(pc_now).c_str());
            } else {
                std::snprintf(buf, sizeof buf, "undefined instruction 0x%04x", hw);
            }
            what = buf;
        }
        if (cur_ != nullptr && pc_now - cur_->start < cur_->size) {
            cycles_ = block_start_ + cycle_offset(*cur_, pc_now);
        }
        cur_ = nullptr;
        raise(kind, pc_now, what, &regs);
        return;
    }
    // Unicorn returned on its own: after a WFI/WFE (the block has run).
    if (cur_ != nullptr) {
        const DecodedBlock &b = *cur_;
        cycles_ = block_start_ + b.cycles;
        cur_ = nullptr;
        if (b.flags) after_block(b, pc_now);
        if (!fault_ && (b.flags & DecodedBlock::kSleep)) {
            raise(CoreFault::Sleep, pc_now - 2,
                  "WFI/WFE with no interrupt enabled: nothing will wake the core");
            return;
        }
    }
    if (!fault_) raise(CoreFault::Internal, pc_now, "emulation ended unexpectedly");
}

}  // namespace kestrel::emu
