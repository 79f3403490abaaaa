/*
 * Matching a peripheral access to its instruction, and the bridge to the board.
 *
 * A peripheral access arrives in an MMIO callback where Unicorn's PC is still
 * the block's start, but the general registers are up to date (Unicorn writes
 * them back before any access that may fault). So the callback finds its
 * instruction among the block's remaining memory instructions: the only one of
 * the right direction and size, or else the first whose effective address,
 * computed from the current registers, is the address accessed. The block keeps
 * a cursor, so two stores to the same register are told apart by order. Where
 * a register of an earlier candidate may have changed since it ran, two
 * candidates can both match; such an access is counted as ambiguous and the
 * block gets a code hook on each of its instructions, which gives the exact PC
 * from then on. The access then happens at block start + the instruction's
 * offset + its data phase (the end of a single load or store).
 */
#include <algorithm>

#include "emulator.h"
#include "internal.h"

namespace kestrel::emu {

using namespace detail;

namespace {

/* Registers read on demand while matching one access. */
class RegCache {
  public:
    explicit RegCache(uc_engine *uc) : uc_(uc) {}
    std::uint32_t get(unsigned r) {
        if (!(valid_ & (1u << r))) {
            static constexpr int kIds[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                             UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                             UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                             UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_PC};
            uc_reg_read(uc_, kIds[r], &regs_[r]);
            valid_ |= 1u << r;
        }
        return regs_[r];
    }

  private:
    uc_engine *uc_;
    std::uint32_t regs_[16];  // valid where valid_ says so
    std::uint32_t valid_ = 0;
};

bool compatible(const thumb::Insn &in, bool write, unsigned size) {
    return in.access == (write ? thumb::Access::Store : thumb::Access::Load) && in.size == size;
}

/* First address the instruction accesses, from the registers of the moment. */
std::uint32_t start_address(const thumb::Insn &in, RegCache &regs) {
    switch (in.mode) {
        case thumb::Mode::BaseImm:
            return regs.get(in.base) + in.imm;
        case thumb::Mode::BaseReg:
            return regs.get(in.base) + regs.get(in.index);
        case thumb::Mode::Literal:
            return in.imm;
        case thumb::Mode::Multiple:
        case thumb::Mode::Pop:
            return regs.get(in.base);
        case thumb::Mode::Push:
            return regs.get(13) - 4u * in.count;
        case thumb::Mode::None:
            break;
    }
    return 0;
}

/* Whether the instruction's access covers addr; *word = transfer number. */
template <class Op>
bool covers(const Op &op, std::uint32_t addr, RegCache &regs, unsigned *word) {
    const thumb::Insn &in = op.insn;
    const std::uint32_t ea = op.fixed ? op.ea : start_address(in, regs);
    const unsigned transfers = in.count != 0 ? in.count : 1u;
    const std::uint32_t delta = addr - ea;
    if (delta % in.size != 0 || delta / in.size >= transfers) return false;
    *word = delta / in.size;
    return true;
}

}  // namespace

std::uint64_t Emulator::access_cycle(std::uint32_t addr, unsigned size, bool write, std::uint32_t *pc) {
    ++stats_.mmio_accesses;
    DecodedBlock *b = cur_;
    if (b == nullptr) {
        ++stats_.unmatched_accesses;
        *pc = read_reg(UC_ARM_REG_PC);
        return cycles_;
    }
    const auto at = [&](const DecodedBlock::Op &op, unsigned word) {
        *pc = op.pc;
        const unsigned phase = op.insn.count != 0 ? 2u + word : 2u;  // data phase of this transfer
        return block_start_ + op.offset + phase;
    };
    RegCache regs(engine(uc_));
    unsigned word = 0;

    if (b->precise && exact_pc_ != 0) {
        for (std::size_t i = 0; i < b->ops.size(); ++i) {
            if (b->ops[i].pc == exact_pc_) {
                if (!covers(b->ops[i], addr, regs, &word)) word = 0;
                return at(b->ops[i], word);
            }
        }
    }

    std::size_t first = b->ops.size(), count = 0;
    for (std::size_t i = cursor_; i < b->ops.size(); ++i) {
        if (compatible(b->ops[i].insn, write, size)) {
            if (count++ == 0) first = i;
        }
    }
    if (count == 0) {
        ++stats_.unmatched_accesses;
        *pc = b->start;
        return block_start_ + b->cycles;
    }
    std::size_t m = first;
    if (count == 1) {
        if (b->ops[m].insn.count != 0 && !covers(b->ops[m], addr, regs, &word)) word = 0;
    } else {
        m = b->ops.size();
        for (std::size_t i = first; i < b->ops.size(); ++i) {
            if (compatible(b->ops[i].insn, write, size) && covers(b->ops[i], addr, regs, &word)) {
                m = i;
                break;
            }
        }
        if (m == b->ops.size()) {
            ++stats_.unmatched_accesses;
            m = first;
            word = 0;
        } else if (b->ops[m].may_alias) {
            unsigned other = 0;
            for (std::size_t j = m + 1; j < b->ops.size(); ++j) {
                if (b->ops[j].index >= b->ops[m].stale_from && compatible(b->ops[j].insn, write, size) &&
                    covers(b->ops[j], addr, regs, &other)) {
                    ++stats_.ambiguous_accesses;
                    make_precise(*b);
                    break;
                }
            }
        }
    }
    const DecodedBlock::Op &op = b->ops[m];
    const bool more_transfers = op.insn.count != 0 && word + 1u < op.insn.count;
    cursor_ = more_transfers ? m : m + 1;
    return at(op, word);
}

/* The instruction of the running block that makes this access to RAM or flash
 * (registers as they are now, just before it), and its first cycle; false, and
 * a code hook on each of the block's instructions for the next time, where two
 * of them could have made it. */
bool Emulator::watched_insn(std::uint32_t addr, unsigned size, bool write, std::uint32_t *pc,
                            std::uint64_t *cycle) {
    DecodedBlock *b = cur_;
    if (b == nullptr) return false;
    const DecodedBlock::Op *found = nullptr;
    if (b->precise && exact_pc_ != 0) {
        for (const DecodedBlock::Op &op : b->ops) {
            if (op.pc == exact_pc_) found = &op;
        }
    } else {
        RegCache regs(engine(uc_));
        unsigned word = 0, count = 0;
        for (const DecodedBlock::Op &op : b->ops) {
            if (compatible(op.insn, write, size) && covers(op, addr, regs, &word)) {
                found = &op;
                ++count;
            }
        }
        if (count > 1) found = nullptr;
    }
    if (found == nullptr) {
        make_precise(*b);
        return false;
    }
    *pc = found->pc;
    *cycle = block_start_ + found->offset;
    return true;
}

void Emulator::make_precise(DecodedBlock &b) {
    if (b.precise) return;
    b.precise = true;
    // Hooks cannot be added under the running block: the run loop adds them
    // between two uc_emu_start calls.
    // Stopping inside an MMIO callback would leave Unicorn's state half-way
    // through the block: the next block hook does it.
    hooks_->precise_todo.push_back(&b);
    deadline_.store(0, std::memory_order_relaxed);
}

std::uint32_t Emulator::mmio_read(std::uint32_t addr, unsigned size) {
    if (!hooks_->watches.empty() && hold_for_watch(addr, size, false)) return 0;
    std::uint32_t pc = 0;
    const std::uint64_t cycle = access_cycle(addr, size, false, &pc);
    const sim::Nanos t = time_at(cycle);
    const bool event = board_.clock().next_event() <= t;
    board_.advance_to(t);
    if (idle_.on) note_read(cycle, t, addr, size, event);
    const std::uint32_t value = board_.read(addr, size);
    after_access(cycle, pc, addr, false, size);
    return value;
}

void Emulator::mmio_write(std::uint32_t addr, unsigned size, std::uint32_t value) {
    if (!hooks_->watches.empty() && hold_for_watch(addr, size, true)) return;
    std::uint32_t pc = 0;
    const std::uint64_t cycle = access_cycle(addr, size, true, &pc);
    board_.advance_to(time_at(cycle));
    board_.write(addr, size, value);
    after_access(cycle, pc, addr, true, size);
}

void Emulator::after_access(std::uint64_t cycle, std::uint32_t pc, std::uint32_t addr, bool write,
                            unsigned size) {
    const auto &faults = board_.faults();
    if (faults.size() > board_faults_seen_) {
        const sim::BoardFault bf = faults[board_faults_seen_];
        board_faults_seen_ = faults.size();
        CoreFault kind = CoreFault::Internal;
        switch (bf.kind) {
            case sim::BoardFault::Kind::ClockGateOff:
                kind = CoreFault::ClockGateOff;
                break;
            case sim::BoardFault::Kind::Unmapped:
                kind = CoreFault::BoardUnmapped;
                break;
            case sim::BoardFault::Kind::Watchdog:
                kind = CoreFault::Watchdog;
                break;
            case sim::BoardFault::Kind::Firmware:
                kind = CoreFault::HardFault;
                break;
        }
        CpuRegisters regs = registers();
        regs.r[15] = pc;
        const bool access = kind == CoreFault::ClockGateOff || kind == CoreFault::BoardUnmapped;
        raise(kind, pc, bf.message, &regs, access ? std::optional<std::uint32_t>(bf.address) : std::nullopt,
              bf.write, bf.size);
        set_fault_cycle(cycle);
        (void)addr;
        (void)write;
        (void)size;
    }
    // The board keeps its core clock up to date (no work to ask): a change is
    // taken at the first access after it, whatever the register.
    const std::uint32_t hz = board_.core_hz();
    if (hz != hz_ && hz != 0) {
        rebase(cycle);
        hz_ = hz;
    }
    if (pending_ == Pending::None) update_deadline();
}

}  // namespace kestrel::emu
