/*
 * Fixed-path code carried out in one step (fixed_path.h): at the block hook of
 * its first block, its operations run on the core's registers, each
 * peripheral access goes to the board at the cycle of its own instruction (the
 * end of the load or store, as access.cpp places it), and Unicorn goes on at
 * the path's end without running it.
 *
 * This is exact for the reasons straight_run.cpp gives, and because the board
 * sees every access at the time, in the order and with the value it would
 * have: before each, the board is moved on to its time (the events due run
 * there, as they would at the access); between two, the code looks at nothing
 * the board could change. What the run does at an access is done here too:
 * the read counted, told to the idle tracker, the board's faults and a change
 * of the core clock taken at its cycle. A fault there stops the core at that
 * instruction with the registers it had; a change of the core clock (which
 * moves the cycle the run ends at) hands the rest back to Unicorn at the next
 * block's start. Not carried out while a watchpoint lies on the stack it uses or
 * on a register it accesses.
 */
#include <algorithm>
#include <cstring>

#include "emulator.h"
#include "fixed_path.h"
#include "internal.h"
#include "thumb.h"

namespace kestrel::emu {

using namespace detail;

/* Whether nothing keeps p from being carried out now (its registers read). */
bool Emulator::may_carry_out(const FixedPath &p, StraightRegs &regs) {
    if (hooks_->breakpoint_in(p.code)) return false;
    regs.read(p.used);
    const std::uint32_t sp0 = regs.v[StraightRegs::kSp];
    const std::uint32_t low = sp0 + static_cast<std::uint32_t>(p.stack_low);
    const std::uint32_t high = sp0 + static_cast<std::uint32_t>(p.stack_high);
    if (p.stack_low < 0 || p.stack_high > 0) {
        if (low > sp0 || high < sp0 || !in_ram(low) || !in_ram(high - 1)) return false;
    }
    if (p.sp_checked && stack_limit_ != 0 && sp0 + static_cast<std::uint32_t>(p.sp_low) < stack_limit_)
        return false;
    // A watched access stops the run at its instruction: such code runs as it is.
    for (const auto &w : hooks_->watches) {
        if (low < high && w.addr < high && low < w.addr + w.len) return false;
        for (const auto &[addr, size] : p.registers) {
            if (w.addr < addr + size && addr < w.addr + w.len) return false;
        }
    }
    return true;
}

Emulator::Charge Emulator::run_fixed_one(const FixedPath &p, StraightRegs &regs) {
    if (!may_carry_out(p, regs)) return Charge::No;
    std::uint32_t *const r = regs.v.data();
    const std::uint32_t sp0 = r[StraightRegs::kSp];

    const std::uint64_t start = cycles_;
    const std::uint32_t hz0 = hz_;
    std::uint8_t *const ram = ram_.get() - kRamBase;
    std::uint32_t &flags = r[StraightRegs::kFlags];
    std::uint32_t pc = 0;          // where a return went
    const PathOp *stop = nullptr;  // the way ends here, or (no End) the rest is handed back
    bool clock_moved = false;      // the run's end is another cycle now: the next block looks at it
    std::uint16_t block = 0;       // the translated block under way, if one started after the first
    for (const PathOp *op = p.ops.data();;) {
        if (op->block != 0) [[unlikely]] {
            if (clock_moved) {
                stop = op;
                block = op->block;
                break;
            }
            block = op->block;
        }
        switch (op->kind) {
            case PathOp::Kind::Alu: {
                const std::uint32_t b = op->use_imm ? op->imm : r[op->rm];
                const std::uint32_t v = alu_result(op->alu, r[op->rn], b, op->flags, &flags);
                if (op->write) r[op->rd] = v;
                break;
            }
            case PathOp::Kind::Load:
            case PathOp::Kind::Store:
                if (!access(*op, start, r, regs)) return Charge::Partly;  // a fault there
                if (hz_ != hz0) clock_moved = true;
                break;
            case PathOp::Kind::LoadStack:
                std::memcpy(&r[op->rd], ram + r[StraightRegs::kSp] + op->imm, 4);
                break;
            case PathOp::Kind::StoreStack:
                std::memcpy(ram + r[StraightRegs::kSp] + op->imm, &r[op->rd], 4);
                idle_.quiet = false;
                break;
            case PathOp::Kind::Push: {
                std::uint32_t a = r[StraightRegs::kSp] - 4u * op->size;
                r[StraightRegs::kSp] = a;
                for (unsigned k = 0; k < 9; ++k) {
                    if (!(op->list >> k & 1u)) continue;
                    std::memcpy(ram + a, &r[k == 8 ? StraightLine::kLr : k], 4);
                    a += 4;
                }
                idle_.quiet = false;
                break;
            }
            case PathOp::Kind::Pop:
                if (!pop(*op, r, &pc)) stop = op;  // a return without the Thumb bit: the core faults there
                break;
            case PathOp::Kind::Call:
                call(*op, r);
                break;
            case PathOp::Kind::Bx:
                if (!(r[op->rm] & 1u)) {
                    stop = op;
                    break;
                }
                pc = r[op->rm] & ~1u;
                break;
            case PathOp::Kind::Branch:
                op = thumb::condition_passed(static_cast<std::uint16_t>(op->imm), flags) ? &p.ops[op->list]
                                                                                         : op + 1;
                continue;
            case PathOp::Kind::End:
                stop = op;
                break;
        }
        if (stop != nullptr) break;
        ++op;
    }
    regs.mark(p.used);  // r is regs.v: the values are in place
    if (p.accesses != 0 && pending_ == Pending::None) update_deadline();
    bool checked = false;  // the stack checks of the blocks that ended on the way
    std::int32_t low = 0;
    const bool whole = stop->kind == PathOp::Kind::End;
    if (whole) {
        const bool short_way = stop->at < FixedPath::kMinCycles && stop->list <= FixedPath::kMinBlocks;
        p.short_runs = short_way ? p.short_runs + 1 : 0;
        checked = stop->checked;
        low = stop->low;
        cycles_ = start + stop->at;
        straight_pc_ = stop->use_imm ? stop->imm : pc;
    } else {
        if (block != 0) {
            const FixedPath::Block &b = p.blocks[block - 1];
            checked = b.checked;
            low = b.low;
        }
        if (clock_moved) {
            cycles_ = start + p.blocks[block - 1].at;
            straight_pc_ = p.blocks[block - 1].pc;
        } else {  // before a return without the Thumb bit
            cycles_ = start + stop->at;
            straight_pc_ = stop->pc;
        }
    }
    if (checked) lowest_sp_ = std::min(lowest_sp_, sp0 + static_cast<std::uint32_t>(low));
    ++stats_.fixed_runs;
    stats_.fixed_cycles += cycles_ - start;
    return whole ? Charge::Whole : Charge::Partly;
}

/* A POP of the path; false, and nothing done, for a return without the Thumb bit. */
bool Emulator::pop(const PathOp &op, std::uint32_t *r, std::uint32_t *pc) {
    std::uint8_t *const ram = ram_.get() - kRamBase;
    std::uint32_t a = r[StraightRegs::kSp];
    if (op.list & 0x100u) {
        std::uint32_t to = 0;
        std::memcpy(&to, ram + a + 4u * op.size, 4);
        if (!(to & 1u)) return false;
        *pc = to & ~1u;
    }
    for (unsigned k = 0; k < 8; ++k) {
        if (!(op.list >> k & 1u)) continue;
        std::memcpy(&r[k], ram + a, 4);
        a += 4;
    }
    r[StraightRegs::kSp] = a + ((op.list & 0x100u) ? 4u : 0u);
    return true;
}

/* A peripheral access of the path, as mmio_read and mmio_write make it; false
 * where the board faulted (the core is stopped there). */
bool Emulator::access(const PathOp &op, std::uint64_t start, std::uint32_t *r, StraightRegs &regs) {
    const bool write = op.kind == PathOp::Kind::Store;
    const std::uint64_t cycle = start + op.at + 2;  // the data phase
    const sim::Nanos t = time_at(cycle);
    ++stats_.mmio_accesses;
    std::uint32_t value = 0;
    if (write) {
        board_.advance_to(t);
        idle_.quiet = false;
        const std::uint32_t mask = op.size == 4 ? 0xFFFFFFFFu : (1u << (8 * op.size)) - 1u;
        board_.write(op.imm, op.size, r[op.rd] & mask);
    } else {
        const bool event = board_.clock().next_event() <= t;
        board_.advance_to(t);
        if (idle_.on) note_read(cycle, t, op.imm, op.size, event);
        value = board_.read(op.imm, op.size);
    }
    if (board_.faults().size() > board_faults_seen_) [[unlikely]] {
        // The core stops before this instruction, as it was then.
        cycles_ = start + op.at;
        regs.mark(regs.have);
        regs.flush_registers();  // the fault's report takes them, with the PC of this instruction
        straight_pc_ = op.pc;
        ++stats_.fixed_runs;
        stats_.fixed_cycles += op.at;
        after_access(cycle, op.pc, op.imm, write, op.size);
        return false;
    }
    // after_access but the deadline, which only the next block hook reads.
    if (const std::uint32_t hz = board_.core_hz(); hz != hz_ && hz != 0) [[unlikely]] {
        rebase(cycle);
        hz_ = hz;
    }
    if (!write) r[op.rd] = value;
    return true;
}

/* Straight-line code called from the path, on the registers of the moment. */
void Emulator::call(const PathOp &op, std::uint32_t *r) {
    const StraightLine &s = *op.body;
    const std::uint32_t lr = op.use_imm ? op.imm : r[StraightLine::kLr];
    auto value = [&](SymValue v) {
        return v.constant ? v.value : v.reg == StraightLine::kLr ? lr : r[v.reg];
    };
    std::array<std::uint32_t, 15> out{};
    for (std::size_t k = 0; k < s.regs.size(); ++k) out[k] = value(s.regs[k].second);
    const std::uint32_t sp = r[StraightRegs::kSp];
    for (const auto &[off, v] : s.words) {
        const std::uint32_t word = value(v);
        std::memcpy(ram_.get() + (sp + static_cast<std::uint32_t>(off) - kRamBase), &word, 4);
    }
    r[StraightLine::kLr] = lr;
    for (std::size_t k = 0; k < s.regs.size(); ++k) r[s.regs[k].first] = out[k];
    r[StraightRegs::kSp] = sp + static_cast<std::uint32_t>(s.sp_delta);
    if (!s.words.empty()) idle_.quiet = false;
}

}  // namespace kestrel::emu
