/* The data-processing instructions a fixed path may hold, decoded into its operations. */
#include "fixed_path.h"

namespace kestrel::emu {

// Matches the halfword against one encoding group after another and fills op with an operation
// that alu_result can carry out. Walk::step hands it a fresh PathOp and stops the way on false.
// Register forms leave use_imm untouched, so op must come in with it false; op may be partly
// written even when the result is false.
bool decode_alu(std::uint16_t hw, PathOp &op) {
    const std::uint8_t lo0 = hw & 7, lo3 = (hw >> 3) & 7, lo6 = (hw >> 6) & 7, r8 = (hw >> 8) & 7;
    op.kind = PathOp::Kind::Alu;
    op.flags = true;
    op.write = true;
    if ((hw & 0xE000) == 0x0000 && (hw & 0x1800) != 0x1800) {  // LSLS/LSRS/ASRS #imm5
        static constexpr Alu kOps[3] = {Alu::Lsl, Alu::Lsr, Alu::Asr};
        const std::uint32_t imm5 = (hw >> 6) & 0x1F;
        op.alu = kOps[(hw >> 11) & 3];
        op.rd = lo0;
        op.rn = lo3;
        op.use_imm = true;
        // LSR and ASR encode a shift by 32 as 0: 0x0808 is LSRS r0, r1, #32. LSL keeps 0, which
        // leaves the carry alone.
        op.imm = imm5 == 0 && op.alu != Alu::Lsl ? 32 : imm5;
        return true;
    }
    if ((hw & 0xF800) == 0x1800) {  // ADDS/SUBS register or imm3
        op.alu = (hw & 0x0200) ? Alu::Sub : Alu::Add;
        op.rd = lo0;
        op.rn = lo3;
        op.use_imm = (hw & 0x0400) != 0;
        op.rm = lo6;
        // The same three bits are a register or a value, and use_imm picks: 0x1E48 gives r0 = r1 -
        // 1.
        op.imm = lo6;
        return true;
    }
    if ((hw & 0xE000) == 0x2000) {  // MOVS, CMP, ADDS, SUBS #imm8
        static constexpr Alu kOps[4] = {Alu::Mov, Alu::Sub, Alu::Add, Alu::Sub};
        const unsigned k = (hw >> 11) & 3;
        op.alu = kOps[k];
        op.rd = op.rn = r8;
        op.use_imm = true;
        op.imm = hw & 0xFFu;
        op.write = k != 1;
        return true;
    }
    if ((hw & 0xFC00) == 0x4000) {  // data processing, register
        static constexpr Alu kOps[16] = {Alu::And, Alu::Eor, Alu::Lsl, Alu::Lsr, Alu::Asr, Alu::Adc,
                                         Alu::Sbc, Alu::Ror, Alu::And, Alu::Rsb, Alu::Sub, Alu::Add,
                                         Alu::Orr, Alu::Mul, Alu::Bic, Alu::Mvn};
        const unsigned k = (hw >> 6) & 15;
        op.alu = kOps[k];
        op.rd = op.rn = lo0;
        op.rm = lo3;
        op.write = k != 8 && k != 10 && k != 11;  // TST, CMP, CMN
        // Rsb computes b - a, so the operand moves to rn and b is 0: 5 gives 0xFFFFFFFB.
        if (k == 9) {                             // NEGS rd, rm: 0 - rm
            op.rn = lo3;
            op.use_imm = true;
            op.imm = 0;
        }
        return true;
    }
    if ((hw & 0xFC00) == 0x4400 && (hw & 0x0300) != 0x0300) {  // ADD, CMP, MOV with high registers
        const std::uint8_t rd = static_cast<std::uint8_t>(((hw >> 4) & 8u) | lo0), rm = (hw >> 3) & 15;
        // The finder keeps SP as an offset outside its register array, and writing PC would be a
        // jump.
        if (rd == 13 || rd == 15 || rm == 13 || rm == 15) return false;
        const unsigned k = (hw >> 8) & 3;
        op.alu = k == 0 ? Alu::Add : k == 1 ? Alu::Sub : Alu::Mov;
        op.rd = op.rn = rd;
        op.rm = rm;
        // Of these three, only CMP sets flags.
        op.flags = k == 1;
        op.write = k != 1;
        return true;
    }
    if ((hw & 0xFF00) == 0xB200) {  // SXTH, SXTB, UXTH, UXTB
        static constexpr Alu kOps[4] = {Alu::Sxth, Alu::Sxtb, Alu::Uxth, Alu::Uxtb};
        op.alu = kOps[(hw >> 6) & 3];
        op.rd = lo0;
        op.rm = lo3;
        op.flags = false;
        return true;
    }
    return false;
}

}  // namespace kestrel::emu
