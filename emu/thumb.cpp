/*
 * Turns Thumb halfwords into an Insn that states length, cycles, memory access, registers written
 * and control flow, without reading memory or keeping state between calls. The decoder sends
 * 32-bit encodings one way and sorts 16-bit ones by their top four bits, with helpers for the
 * crowded groups; an encoding that matches no pattern comes back marked undefined. Two further
 * steps build on a decoded instruction: one settles a conditional branch from the flags, the other
 * carries low-register values that follow from the code alone from one instruction to the next, so
 * it must be fed in execution order.
 */
#include "thumb.h"

#include <bit>

namespace kestrel::emu::thumb {

namespace {

// Register sets are masks with bit n for register n, so the 8-bit register lists of PUSH, POP, LDM
// and STM can be used as masks unchanged.
constexpr std::uint16_t bit(unsigned r) {
    return static_cast<std::uint16_t>(1u << r);
}
constexpr std::uint16_t kSp = bit(13), kLr = bit(14), kPc = bit(15);

// Flipping the sign bit and subtracting it again borrows through the upper bits only when it was
// set. The value must have no bits above the given width, or they would end up in the result.
std::int32_t sign_extend(std::uint32_t value, unsigned bits) {
    const std::uint32_t m = 1u << (bits - 1);
    return static_cast<std::int32_t>((value ^ m) - m);
}

// Leaves `writes` to the caller, since a load's destination sits in different bits of different
// encodings and a store has none.
void load_store(Insn &in, Access a, std::uint8_t size, std::uint8_t base, std::uint32_t imm) {
    in.cycles = 2;
    in.access = a;
    in.mode = Mode::BaseImm;
    in.size = size;
    in.base = base;
    in.imm = imm;
}

// The length is still given, so that the extent of the instruction is known even though its
// meaning is not.
Insn undefined(std::uint8_t length) {
    Insn in;
    in.length = length;
    in.flow = Flow::Exception;
    in.undefined = true;
    return in;
}

Insn decode32(std::uint32_t addr, std::uint16_t hw1, std::uint16_t hw2) {
    Insn in;
    in.length = 4;
    // The mask leaves out bits 13 and 11 of the second halfword: they are J1 and J2, part of the
    // offset, and may have either value.
    if ((hw1 & 0xF800) == 0xF000 && (hw2 & 0xD000) == 0xD000) {  // BL
        const std::uint32_t s = (hw1 >> 10) & 1, j1 = (hw2 >> 13) & 1, j2 = (hw2 >> 11) & 1;
        // J1 and J2 are stored combined with the sign and must be undone before the offset is put
        // together. For F7FF FFFE, s, j1 and j2 are 1, so i1 and i2 are 1, imm is 0x1FFFFFC, which
        // extends to -4, and the target is the BL itself.
        const std::uint32_t i1 = ~(j1 ^ s) & 1, i2 = ~(j2 ^ s) & 1;
        const std::uint32_t imm =
            (s << 24) | (i1 << 23) | (i2 << 22) | ((hw1 & 0x3FFu) << 12) | ((hw2 & 0x7FFu) << 1);
        in.cycles = 3;
        in.flow = Flow::Call;
        in.target = addr + 4 + static_cast<std::uint32_t>(sign_extend(imm, 25));
        in.writes = kLr;
        return in;
    }
    if ((hw1 & 0xFFF0) == 0xF380 && (hw2 & 0xFF00) == 0x8800) {  // MSR
        const unsigned sysm = hw2 & 0xFF;
        in.cycles = 3;
        // MSP and PSP: the new value comes from a register, so the direction is unknown here.
        // sp_down therefore means that SP may have moved down, not that it did.
        if (sysm == 8 || sysm == 9) {
            in.sp_down = true;
            in.writes = kSp;
        }
        if (sysm == 16) in.primask = true;
        if (sysm == 20) in.sp_down = true;  // CONTROL may switch the stack pointer
        return in;
    }
    if (hw1 == 0xF3EF && (hw2 & 0xF000) == 0x8000) {  // MRS
        in.cycles = 3;
        in.writes = bit((hw2 >> 8) & 0xF);
        return in;
    }
    if (hw1 == 0xF3BF && (hw2 & 0xFFC0) == 0x8F40) {  // DSB, DMB, ISB
        const unsigned op = (hw2 >> 4) & 0xF;
        // The mask above also lets 7 through, which is none of the three barriers and falls to
        // undefined.
        if (op >= 4 && op <= 6) {
            in.cycles = 3;
            return in;
        }
    }
    return undefined(4);
}

// Data processing, special data processing and branch exchange, LDR literal.
Insn decode_group4(std::uint32_t addr, std::uint16_t hw1) {
    Insn in;
    const std::uint8_t rd = hw1 & 7;
    const std::uint8_t r8 = (hw1 >> 8) & 7;
    const std::uint32_t imm8 = hw1 & 0xFF;
    if ((hw1 & 0xFC00) == 0x4000) {  // data processing
        const unsigned op = (hw1 >> 6) & 0xF;
        if (op != 0x8 && op != 0xA && op != 0xB) in.writes = bit(rd);  // not TST, CMP, CMN
        return in;
    }
    if ((hw1 & 0xFC00) == 0x4400) {  // special data processing and branch exchange
        const unsigned op = (hw1 >> 8) & 3;
        // The top bit of the destination is apart from the other three, at bit 7. MOV SP, r7
        // (0x46BD) gives 8 | 5 = 13.
        const std::uint8_t rdn = static_cast<std::uint8_t>(((hw1 >> 4) & 8) | rd);
        const std::uint8_t rm = (hw1 >> 3) & 0xF;
        if (op == 3) {  // BX / BLX
            if ((hw1 & 7) != 0) return undefined(2);
            in.cycles = 2;
            in.flow = Flow::Indirect;
            // Bit 7 tells BLX from BX; only BLX leaves a return address.
            if (hw1 & 0x80) in.writes = kLr;
            return in;
        }
        if (op == 1) return in;  // CMP
        in.writes = bit(rdn);
        // Writing the PC is a jump to a value known only at run time, so no target is set.
        if (rdn == 15) {
            in.cycles = 2;
            in.flow = Flow::Indirect;
        }
        if (rdn == 13) in.sp_down = true;
        (void)rm;
        return in;
    }
    // LDR literal
    in.cycles = 2;
    in.access = Access::Load;
    in.mode = Mode::Literal;
    in.size = 4;
    // Here imm is the absolute address, not an offset. The PC base is rounded down to a word
    // first: at 0x102 with imm8 = 1 it is 0x104, and the literal is at 0x108.
    in.imm = ((addr + 4) & ~3u) + imm8 * 4;
    in.writes = bit(r8);
    return in;
}

// Miscellaneous 16-bit instructions (0xBxxx).
Insn decode_misc(std::uint16_t hw1) {
    Insn in;
    const std::uint8_t rd = hw1 & 7;
    const std::uint32_t imm8 = hw1 & 0xFF;
    if ((hw1 & 0xFF00) == 0xB000) {  // ADD/SUB SP, #imm
        in.writes = kSp;
        in.sp_down = (hw1 & 0x80) != 0;
        return in;
    }
    if ((hw1 & 0xFF00) == 0xB200) {  // SXTH, SXTB, UXTH, UXTB
        in.writes = bit(rd);
        return in;
    }
    if ((hw1 & 0xFE00) == 0xB400) {  // PUSH
        // PUSH {r4-r7, lr} (0xB5F0) counts 4 + 1 = 5 words and 6 cycles. An empty list is not
        // rejected here, so a user of the result must be ready for a count of 0.
        const unsigned n = static_cast<unsigned>(std::popcount(imm8)) + ((hw1 >> 8) & 1);
        in.cycles = static_cast<std::uint8_t>(1 + n);
        in.access = Access::Store;
        in.mode = Mode::Push;
        in.size = 4;
        in.base = 13;
        in.count = static_cast<std::uint8_t>(n);
        in.writes = kSp;
        in.sp_down = true;
        return in;
    }
    if ((hw1 & 0xFFEF) == 0xB662) {  // CPSIE i / CPSID i
        in.primask = true;
        return in;
    }
    if ((hw1 & 0xFF00) == 0xBA00 && ((hw1 >> 6) & 3) != 2) {  // REV, REV16, REVSH
        in.writes = bit(rd);
        return in;
    }
    if ((hw1 & 0xFE00) == 0xBC00) {  // POP
        const bool pc = (hw1 >> 8) & 1;
        const unsigned lo = static_cast<unsigned>(std::popcount(imm8));
        // Loading the PC adds its own word and the cost of the jump: POP {r4-r7, pc} takes 3 + 4 =
        // 7 cycles, POP {r4-r7} 1 + 4 = 5.
        in.cycles = static_cast<std::uint8_t>(pc ? 3 + lo : 1 + lo);
        in.access = Access::Load;
        in.mode = Mode::Pop;
        in.size = 4;
        in.base = 13;
        in.count = static_cast<std::uint8_t>(lo + (pc ? 1 : 0));
        in.writes = static_cast<std::uint16_t>(imm8 | kSp | (pc ? kPc : 0));
        if (pc) in.flow = Flow::Indirect;
        return in;
    }
    if ((hw1 & 0xFF00) == 0xBE00) {  // BKPT
        in.flow = Flow::Exception;
        return in;
    }
    if ((hw1 & 0xFF0F) == 0xBF00) {  // hints
        switch ((hw1 >> 4) & 0xF) {
            case 0:  // NOP
            case 1:  // YIELD
            case 4:  // SEV
                return in;
            case 2:  // WFE
            case 3:  // WFI
                in.cycles = 2;
                in.flow = Flow::Sleep;
                return in;
            default:
                break;
        }
    }
    return undefined(2);
}

}  // namespace

// The registers whose values are needed to work out the access address. A literal needs none, as
// its address is already in imm.
std::uint16_t Insn::address_regs() const {
    switch (mode) {
        case Mode::BaseImm:
        case Mode::Multiple:
            return bit(base);
        case Mode::BaseReg:
            return static_cast<std::uint16_t>(bit(base) | bit(index));
        case Mode::Push:
        case Mode::Pop:
            return kSp;
        default:
            return 0;
    }
}

bool condition_passed(std::uint16_t hw1, std::uint32_t xpsr) {
    const bool n = (xpsr >> 31) & 1, z = (xpsr >> 30) & 1, c = (xpsr >> 29) & 1, v = (xpsr >> 28) & 1;
    const unsigned cond = (hw1 >> 8) & 0xF;
    bool r = false;
    // Conditions come in opposite pairs that differ in the lowest bit: EQ and NE share case 0, and
    // NE inverts it at the end. The last pair returns early, because always must not be inverted
    // into never.
    switch (cond >> 1) {
        case 0:
            r = z;
            break;
        case 1:
            r = c;
            break;
        case 2:
            r = n;
            break;
        case 3:
            r = v;
            break;
        case 4:
            r = c && !z;
            break;
        case 5:
            r = n == v;
            break;
        case 6:
            r = n == v && !z;
            break;
        default:
            return true;
    }
    return (cond & 1) ? !r : r;
}

// hw2 matters only for a 32-bit encoding. With 0 passed for a missing second halfword, none of the
// 32-bit patterns match and the result is undefined.
Insn decode(std::uint32_t addr, std::uint16_t hw1, std::uint16_t hw2) {
    if (is_32bit(hw1)) return decode32(addr, hw1, hw2);

    Insn in;
    const std::uint8_t rd = hw1 & 7;
    const std::uint8_t rn = (hw1 >> 3) & 7;
    const std::uint8_t r8 = (hw1 >> 8) & 7;
    const std::uint32_t imm5 = (hw1 >> 6) & 0x1F;
    const std::uint32_t imm8 = hw1 & 0xFF;

    switch (hw1 >> 12) {
        case 0x0:
        case 0x1:  // shifts by immediate, ADDS/SUBS register and imm3
            in.writes = bit(rd);
            return in;
        case 0x2:
        case 0x3:  // MOVS, CMP, ADDS, SUBS imm8
            if (((hw1 >> 11) & 3) != 1) in.writes = bit(r8);
            return in;
        case 0x4:
            return decode_group4(addr, hw1);
        case 0x5: {  // load/store register offset
            static constexpr struct {
                Access a;
                std::uint8_t size;
            } kOps[8] = {{Access::Store, 4}, {Access::Store, 2}, {Access::Store, 1}, {Access::Load, 1},
                         {Access::Load, 4},  {Access::Load, 2},  {Access::Load, 1},  {Access::Load, 2}};
            // Signed and unsigned loads of the same size give the same entry, since only the
            // access and its width are recorded.
            const auto &op = kOps[(hw1 >> 9) & 7];
            load_store(in, op.a, op.size, rn, 0);
            // Must follow load_store, which sets the mode to BaseImm.
            in.mode = Mode::BaseReg;
            in.index = (hw1 >> 6) & 7;
            if (op.a == Access::Load) in.writes = bit(rd);
            return in;
        }
        case 0x6:  // STR/LDR imm5 * 4
            load_store(in, (hw1 & 0x0800) ? Access::Load : Access::Store, 4, rn, imm5 * 4);
            if (hw1 & 0x0800) in.writes = bit(rd);
            return in;
        case 0x7:  // STRB/LDRB imm5
            load_store(in, (hw1 & 0x0800) ? Access::Load : Access::Store, 1, rn, imm5);
            if (hw1 & 0x0800) in.writes = bit(rd);
            return in;
        case 0x8:  // STRH/LDRH imm5 * 2
            load_store(in, (hw1 & 0x0800) ? Access::Load : Access::Store, 2, rn, imm5 * 2);
            if (hw1 & 0x0800) in.writes = bit(rd);
            return in;
        case 0x9:  // STR/LDR SP-relative
            load_store(in, (hw1 & 0x0800) ? Access::Load : Access::Store, 4, 13, imm8 * 4);
            if (hw1 & 0x0800) in.writes = bit(r8);
            return in;
        case 0xA:  // ADR, ADD Rd, SP, #imm
            in.writes = bit(r8);
            return in;
        case 0xB:  // miscellaneous
            return decode_misc(hw1);
        case 0xC: {  // STM / LDM Rn!
            const unsigned n = static_cast<unsigned>(std::popcount(imm8));
            if (n == 0) return undefined(2);
            const bool load = (hw1 & 0x0800) != 0;
            in.cycles = static_cast<std::uint8_t>(1 + n);
            in.access = load ? Access::Load : Access::Store;
            in.mode = Mode::Multiple;
            in.size = 4;
            in.base = r8;
            in.count = static_cast<std::uint8_t>(n);
            // The base counts as written in either case: by write-back, or by the loaded value
            // when it is in the list of an LDM.
            in.writes = static_cast<std::uint16_t>(load ? imm8 | bit(r8) : bit(r8));
            return in;
        }
        case 0xD: {
            const unsigned cond = (hw1 >> 8) & 0xF;
            if (cond == 0xE) return undefined(2);  // UDF
            if (cond == 0xF) {                     // SVC
                in.flow = Flow::Exception;
                return in;
            }
            in.cycles = 1;
            in.flow = Flow::CondBranch;
            // The offset is 9 bits with its lowest bit 0, so it spans -256 to 254. For imm8 = 0xFE
            // it is 0x1FC, which extends to -4: a branch to itself.
            in.target = addr + 4 + static_cast<std::uint32_t>(sign_extend(imm8 << 1, 9));
            return in;
        }
        case 0xE:  // B (0xE800 and up are 32-bit encodings, handled above)
            in.cycles = 2;
            in.flow = Flow::Branch;
            in.target = addr + 4 + static_cast<std::uint32_t>(sign_extend((hw1 & 0x7FFu) << 1, 12));
            return in;
        default:
            return undefined(2);
    }
}

// Follows r0-r7 only. For a literal load the caller passes the word found at in.imm; otherwise
// `literal` is not used.
void KnownRegs::step(std::uint32_t addr, std::uint16_t hw1, const Insn &in, std::uint32_t literal) {
    const std::uint8_t rd = hw1 & 7, rn = (hw1 >> 3) & 7, r8 = (hw1 >> 8) & 7;
    // Each low register written is forgotten first, and the cases below bring back those they can
    // compute. An instruction they do not cover thus loses its result instead of leaving a stale
    // value.
    std::uint32_t nk = known_ & ~static_cast<std::uint32_t>(in.writes & 0xFF);
    auto set = [&](unsigned r, std::uint32_t v) {
        value_[r] = v;
        nk |= 1u << r;
    };
    // Asks the old set, not nk: in ADDS r0, #1 the result bit of r0 is already cleared in nk, yet
    // its value before the instruction is the one needed.
    const auto k = [&](unsigned r) { return (known_ >> r & 1u) != 0; };
    // Constants built in steps stay known: MOVS r1, #0x50 and then LSLS r1, r1, #24 give
    // 0x50000000. Where a source is unknown, no case matches and the result stays forgotten.
    if (in.mode == Mode::Literal) {
        set(r8, literal);
    } else if ((hw1 & 0xF800) == 0x2000) {  // MOVS rd, #imm8
        set(r8, hw1 & 0xFFu);
    } else if ((hw1 & 0xF000) == 0x3000 && k(r8)) {  // ADDS/SUBS rd, #imm8
        set(r8, (hw1 & 0x0800) ? value_[r8] - (hw1 & 0xFFu) : value_[r8] + (hw1 & 0xFFu));
    } else if ((hw1 & 0xFC00) == 0x1C00 && k(rn)) {  // ADDS/SUBS rd, rn, #imm3
        const std::uint32_t imm = (hw1 >> 6) & 7u;
        set(rd, (hw1 & 0x0200) ? value_[rn] - imm : value_[rn] + imm);
    } else if ((hw1 & 0xF800) == 0x0000 && k(rn)) {  // LSLS rd, rm, #imm5 (MOVS rd, rm)
        set(rd, value_[rn] << ((hw1 >> 6) & 0x1F));
    } else if ((hw1 & 0xFF00) == 0x4600 && (hw1 & 0x80) == 0 && (hw1 & 0x40) == 0 && k(rn)) {
        set(rd, value_[rn]);                // MOV rd, rm (low registers)
    } else if ((hw1 & 0xF800) == 0xA000) {  // ADR
        set(r8, ((addr + 4) & ~3u) + (hw1 & 0xFFu) * 4);
    }
    known_ = nk;
}

}  // namespace kestrel::emu::thumb
