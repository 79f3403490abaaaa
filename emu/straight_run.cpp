/*
 * Straight-line code charged in one step (straight_line.h): at the block hook
 * of its first block, its cycles are added, the words it leaves are written to
 * the stack, its registers and the PC are set as it ends them, and Unicorn goes
 * on from there without running it. Where it ends at the start of more such
 * code (a return to a run of calls), that is charged in the same step.
 *
 * This is exact because nothing else can see the code run. It touches no
 * peripheral and no memory but its own stack, and changes no flags, so the
 * board's events that fall inside it can be delivered at the block hook after
 * it: each runs at its own time and sees the board as it would have, and the
 * firmware's next access comes after all of them either way. The one event
 * that could stop the firmware, the watchdog's, is not let fall inside: while
 * it is armed, the code is charged only when it ends before the board's next
 * event. Nor is it charged when the run must stop inside it (its end, a stop
 * asked for), when a breakpoint (a call meter's too) lies in its code, a
 * watchpoint on the stack it uses, its lowest SP below the stack's
 * reservation, or it returns without the Thumb bit: those run as usual, to
 * stop or fault where they would. Options::straight_skip false turns it off.
 */
#include <algorithm>
#include <array>
#include <cstring>

#include "emulator.h"
#include "fixed_path.h"
#include "internal.h"
#include "straight_line.h"

namespace kestrel::emu {

using namespace detail;

const DecodedBlock *Emulator::decoded_at(std::uint32_t addr) const {
    if (in_ram(addr)) return hooks_->ram_table[(addr - kRamBase) >> 1];
    if (in_flash(addr)) return hooks_->flash_table[addr >> 1];
    return nullptr;
}

/* Charges s from the state in regs; false (nothing changed) where it must run. */
bool Emulator::run_straight_one(const StraightLine &s, StraightRegs &regs) {
    if (hooks_->breakpoint_in(s.code)) return false;
    regs.read(s.reads);
    std::uint32_t sp = 0;
    if (s.stack_low < 0 || s.sp_delta != 0 || s.sp_low) {
        sp = regs.get(StraightRegs::kSp);
        if (s.stack_low < 0) {
            const std::uint32_t low = sp + static_cast<std::uint32_t>(s.stack_low);
            if (low > sp || !in_ram(low) || !in_ram(sp - 1)) return false;
            for (const auto &w : hooks_->watches) {
                if (w.addr < sp && low < w.addr + w.len) return false;
            }
        }
        if (s.sp_low && stack_limit_ != 0 && sp + static_cast<std::uint32_t>(*s.sp_low) < stack_limit_)
            return false;
    }
    auto value = [&](SymValue v) { return v.constant ? v.value : regs.get(v.reg); };
    std::uint32_t pc = s.end;
    if (s.returns) {
        const std::uint32_t lr = regs.get(StraightLine::kLr);
        if (!(lr & 1u)) return false;  // the return faults: let it run to there
        pc = lr & ~1u;
    }
    // Every value from the registers at its start, before any is set.
    std::array<std::uint32_t, 15> out{};
    for (std::size_t i = 0; i < s.regs.size(); ++i) out[i] = value(s.regs[i].second);
    for (const auto &[off, v] : s.words) {
        const std::uint32_t word = value(v);
        std::memcpy(ram_.get() + (sp + static_cast<std::uint32_t>(off) - kRamBase), &word, 4);
    }
    for (std::size_t i = 0; i < s.regs.size(); ++i) regs.set(s.regs[i].first, out[i]);
    if (s.sp_delta != 0) regs.set(StraightRegs::kSp, sp + static_cast<std::uint32_t>(s.sp_delta));
    if (s.sp_low) lowest_sp_ = std::min(lowest_sp_, sp + static_cast<std::uint32_t>(*s.sp_low));
    if (!s.words.empty()) idle_.quiet = false;
    cycles_ += s.cycles;
    straight_pc_ = pc;
    ++stats_.straight_runs;
    stats_.straight_cycles += s.cycles;
    return true;
}

[[gnu::noinline]] void Emulator::run_straight(const DecodedBlock &first) {
    const std::uint64_t deadline = deadline_.load(std::memory_order_relaxed);
    if (pending_ != Pending::None || deadline == 0)
        return;  // a stop or new hooks: the next block sees to them
    // Strictly before: a block starting at the limit would take the slow path.
    // Near a cycle to stop at, every block start is looked at.
    const std::uint64_t limit =
        board_.watchdog_deadline() == UINT64_MAX && stop_cycle_ == UINT64_MAX ? run_end_cycle_ : deadline;
    StraightRegs regs{engine(uc_)};
    const DecodedBlock *b = &first;
    bool charged = false;
    for (unsigned n = 0; n < 16 && b != nullptr && cycles_ < limit; ++n) {
        if (b->fixed != nullptr && b->fixed->short_runs <= FixedPath::kShortRuns &&
            cycles_ + b->fixed->cycles < limit) {
            const Charge c = run_fixed_one(*b->fixed, regs);
            if (c != Charge::No) charged = true;
            if (c == Charge::Partly || pending_ != Pending::None) break;
            if (c == Charge::Whole) {
                b = decoded_at(straight_pc_);
                continue;
            }
        }
        const StraightLine *s = b->straight;
        if (s == nullptr) break;
        const StraightLine *fit = s;
        if (cycles_ + s->cycles >= limit) {
            const std::uint64_t room = limit - cycles_;
            const auto it = std::partition_point(s->prefixes.begin(), s->prefixes.end(),
                                                 [&](const StraightLine *p) { return p->cycles < room; });
            fit = it == s->prefixes.begin() ? nullptr : *(it - 1);
        }
        if (fit == nullptr || !run_straight_one(*fit, regs)) break;
        charged = true;
        if (fit != s) break;
        b = decoded_at(straight_pc_);
    }
    // A fault stopped the core with its registers written (a PC written now would start it again).
    if (!charged || pending_ == Pending::Fault) return;
    // Unicorn leaves this block unrun and goes on at the new PC (bit 0: in Thumb state).
    regs.flush(straight_pc_ | 1u);
    block_start_ = cycles_;
    cur_ = nullptr;
}

}  // namespace kestrel::emu
