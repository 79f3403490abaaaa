/*
 * Decoder of the ARMv6-M Thumb instruction set for the emulator's cycle model:
 * each instruction's length, its Cortex-M0+ cycle cost (zero wait states),
 * how it changes the flow of control, and how it addresses memory.
 *
 * Costs: data processing and MULS 1; loads and stores 2; LDM/STM/PUSH/POP 1+N
 * with N the registers transferred; POP with PC 3+N with N the registers other
 * than PC (the pipeline refill after the load of PC); B<cond> 1, one more when
 * taken; B 2; BL 3; BX/BLX 2; ADD/MOV to PC 2; MRS/MSR and barriers 3; WFI/WFE 2.
 *
 * The access description lets the emulator tell which instruction of a block
 * made a peripheral access: its effective address is computed from the
 * registers as they are when the access happens.
 */
#ifndef KESTREL_EMU_THUMB_H
#define KESTREL_EMU_THUMB_H

#include <cstdint>

namespace kestrel::emu::thumb {

enum class Flow : std::uint8_t {
    Next,        // falls through
    CondBranch,  // B<cond>: target when taken
    Branch,      // B: target
    Call,        // BL: target, LR written
    Indirect,    // BX, BLX, POP {..pc}, MOV/ADD pc: target from a register or memory
    Exception,   // SVC, BKPT, UDF or an undefined encoding
    Sleep,       // WFI, WFE
};

enum class Access : std::uint8_t { None, Load, Store };

enum class Mode : std::uint8_t {
    None,
    BaseImm,   // [Rn, #imm]   (SP-relative forms: base 13)
    BaseReg,   // [Rn, Rm]
    Literal,   // [PC, #imm]: static address in `imm`
    Multiple,  // LDM/STM: `count` words ascending from Rn
    Push,      // `count` words ending just below SP
    Pop,       // `count` words ascending from SP
};

struct Insn {
    std::uint8_t length = 2;  // bytes
    std::uint8_t cycles = 1;  // a conditional branch: the cost when not taken
    Flow flow = Flow::Next;
    std::uint32_t target = 0;  // CondBranch, Branch, Call

    Access access = Access::None;
    Mode mode = Mode::None;
    std::uint8_t size = 0;   // bytes per transfer
    std::uint8_t base = 0;   // base register (13 = SP)
    std::uint8_t index = 0;  // offset register (BaseReg)
    std::uint8_t count = 0;  // words (Multiple, Push, Pop)
    std::uint32_t imm = 0;   // offset (BaseImm) or the address (Literal)

    std::uint16_t writes = 0;  // registers written (bit n = Rn; bit 13 SP, 14 LR, 15 PC)
    bool sp_down = false;      // may move SP down (PUSH, SUB SP, MOV/ADD SP, MSR MSP)
    bool primask = false;      // CPSID/CPSIE or MSR PRIMASK
    bool undefined = false;    // not an ARMv6-M instruction (or UDF)

    /* Registers that the effective address depends on. */
    std::uint16_t address_regs() const;
};

inline bool is_32bit(std::uint16_t hw1) {
    return (hw1 >> 11) >= 0x1D;
}

/* Decodes the instruction at `addr` (hw2 is only looked at for 32-bit encodings). */
Insn decode(std::uint32_t addr, std::uint16_t hw1, std::uint16_t hw2);

/* Condition field of a B<cond> at hw1, evaluated on xPSR's N Z C V. */
bool condition_passed(std::uint16_t hw1, std::uint32_t xpsr);

/* BL (both halves) and BLX Rm. */
inline bool is_bl(std::uint16_t hw1, std::uint16_t hw2) {
    return (hw1 & 0xF800) == 0xF000 && (hw2 & 0xD000) == 0xD000;
}
inline bool is_blx(std::uint16_t hw) {
    return (hw & 0xFF87) == 0x4780;
}

/*
 * Registers r0-r7 whose value follows from a block's own code: literal loads
 * (of peripheral base addresses), MOVS #imm, ADDS/SUBS #imm, LSLS #imm, MOV and
 * ADR. An access through them has an address known from the code alone.
 */
class KnownRegs {
  public:
    bool known(unsigned r) const { return r < 8 && (known_ >> r & 1u) != 0; }
    std::uint32_t value(unsigned r) const { return value_[r & 7u]; }
    /* After the instruction `in` (first halfword hw1) at addr; `literal` is
     * the word a literal load reads. */
    void step(std::uint32_t addr, std::uint16_t hw1, const Insn &in, std::uint32_t literal);

  private:
    std::uint32_t known_ = 0;
    std::uint32_t value_[8] = {};
};

}  // namespace kestrel::emu::thumb

#endif
