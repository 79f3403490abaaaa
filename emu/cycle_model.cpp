/*
 * Decodes the bytes of a basic block into its cycle cost, its flags and the list of its memory
 * accesses. decode_block() walks the instructions once, tracking register values that the code
 * itself sets, and then goes over the accesses again to mark those whose address cannot be told
 * reliably after the block has run. cycle_offset() repeats just the walk, up to one instruction.
 * Both get their bytes through CodeMemory, which yields an empty span outside flash and SRAM.
 */
#include "cycle_model.h"

#include <algorithm>
#include <cstring>

namespace kestrel::emu {

namespace {

/* The halfword at off of bytes (0 past their end). */
std::uint16_t half(std::span<const std::uint8_t> bytes, std::uint32_t off) {
    return off + 1 < bytes.size() ? static_cast<std::uint16_t>(bytes[off] | (bytes[off + 1] << 8)) : 0;
}

}  // namespace

std::span<const std::uint8_t> CodeMemory::from(std::uint32_t addr) const {
    // The address itself serves as the index, which relies on flash starting at address 0.
    if (in_flash(addr) && flash != nullptr) return {flash + addr, kFlashSize - addr};
    if (in_ram(addr) && ram != nullptr) return {ram + (addr - kRamBase), kRamSize - (addr - kRamBase)};
    return {};
}

std::uint32_t CodeMemory::read32(std::uint32_t addr) const {
    const auto bytes = from(addr);
    std::uint32_t v = 0;
    if (bytes.size() >= 4) std::memcpy(&v, bytes.data(), 4);
    return v;
}

DecodedBlock decode_block(std::uint32_t addr, std::uint32_t size, const CodeMemory &mem) {
    DecodedBlock b;
    b.start = addr;
    b.size = size;
    const auto code = mem.from(addr);
    if (code.size() < size) {
        b.cycles = size / 2;  // cannot happen for code Unicorn fetched; keep time moving regardless
        return b;
    }

    std::vector<thumb::Insn> insns;
    std::uint32_t cycles = 0;
    // Accesses through registers that the block's own code set have a fixed
    // address and need no look at the registers.
    thumb::KnownRegs known;
    for (std::uint32_t off = 0; off < size;) {
        const std::uint16_t hw1 = half(code, off);
        // The second halfword is fetched before it is known whether the instruction has one; at
        // the very end of a memory it reads as 0.
        const thumb::Insn in = thumb::decode(addr + off, hw1, half(code, off + 2));
        if (in.access != thumb::Access::None) {
            DecodedBlock::Op op;
            op.pc = addr + off;
            // Still the cost of the instructions before this one, as cycles grows at the end of
            // the pass. It is capped at 0xFFFF rather than wrapping to a small offset.
            op.offset = static_cast<std::uint16_t>(std::min<std::uint32_t>(cycles, 0xFFFF));
            op.index = static_cast<std::uint16_t>(insns.size());
            op.insn = in;
            switch (in.mode) {
                case thumb::Mode::Literal:
                    op.fixed = true;
                    op.ea = in.imm;
                    break;
                case thumb::Mode::BaseImm:
                case thumb::Mode::Multiple:
                    // With the base known as 0x20000100 and an offset of 8, ea is 0x20000108; a
                    // multiple transfer takes the base as it is.
                    if (known.known(in.base)) {
                        op.fixed = true;
                        op.ea = known.value(in.base) + (in.mode == thumb::Mode::BaseImm ? in.imm : 0);
                    }
                    break;
                case thumb::Mode::BaseReg:
                    if (known.known(in.base) && known.known(in.index)) {
                        op.fixed = true;
                        op.ea = known.value(in.base) + known.value(in.index);
                    }
                    break;
                default:
                    break;
            }
            if (in.access == thumb::Access::Store) b.stores = true;
            b.ops.push_back(op);
        }
        // Comes after the address was worked out, because an access uses the registers as they
        // were before it: LDR r0, [r0] needs the old r0. A literal's value is passed in, so that
        // later accesses through the loaded register can be fixed as well.
        known.step(addr + off, hw1, in, in.mode == thumb::Mode::Literal ? mem.read32(in.imm) : 0);
        // Only the first instruction that lowers SP is recorded, even if more follow.
        if (in.sp_down && !(b.flags & DecodedBlock::kSpCheck)) {
            b.flags |= DecodedBlock::kSpCheck;
            b.sp_down_pc = addr + off;
        }
        if (in.primask) b.flags |= DecodedBlock::kPrimask;
        if (in.flow == thumb::Flow::Sleep) b.flags |= DecodedBlock::kSleep;
        const bool last = off + in.length >= size;
        if (last && in.flow == thumb::Flow::CondBranch) {
            b.cond_target = in.target;
            b.cond_hw = hw1;
            // Target and fall-through are the same address here, so the next block's start cannot
            // show whether the extra cycle of a taken branch is due.
            if (in.target == addr + off + 2) b.flags |= DecodedBlock::kAmbiguousBranch;
        }
        // At offset 0 and last, the branch is the whole block, so nothing else happens while it
        // spins.
        if (last && off == 0 && in.flow == thumb::Flow::Branch && in.target == addr)
            b.entry |= DecodedBlock::kSpin;
        cycles += in.cycles;
        insns.push_back(in);
        off += in.length;
    }
    b.cycles = cycles;

    // Where a candidate's address registers change later in the block, its
    // address computed afterwards means nothing: a later access could match it.
    for (DecodedBlock::Op &op : b.ops) {
        const std::uint16_t regs = op.insn.address_regs();
        // If instruction 2 loads through r1 and instruction 5 writes r1, stale_from becomes 5.
        // With no such write it keeps 0xFFFF.
        for (std::size_t i = op.index + 1u; i < insns.size(); ++i) {
            if (insns[i].writes & regs) {
                op.stale_from = static_cast<std::uint16_t>(i);
                break;
            }
        }
    }
    for (std::size_t m = 0; m < b.ops.size(); ++m) {
        for (std::size_t j = m + 1; j < b.ops.size(); ++j) {
            // A fixed address cannot match by accident; a later fixed one elsewhere cannot be the access.
            const auto &a = b.ops[m].insn, &c = b.ops[j].insn;
            // Only an access of the same direction and size, at or after the point where the
            // address registers changed, can be confused with this one. Before that point the
            // registers still give the right address.
            if (!b.ops[m].fixed && a.access == c.access && a.size == c.size &&
                b.ops[j].index >= b.ops[m].stale_from) {
                b.ops[m].may_alias = true;
            }
        }
    }
    return b;
}

std::uint32_t cycle_offset(const DecodedBlock &b, std::uint32_t addr, const CodeMemory &mem) {
    const auto code = mem.from(b.start);
    std::uint32_t cycles = 0;
    // The instruction at addr is not counted, so the block's own start gives 0, as does a block
    // outside both memories.
    for (std::uint32_t off = 0; !code.empty() && off < b.size && b.start + off < addr;) {
        const thumb::Insn in = thumb::decode(b.start + off, half(code, off), half(code, off + 2));
        cycles += in.cycles;
        off += in.length;
    }
    return cycles;
}

}  // namespace kestrel::emu
