/*
 * Fixed-path code: code that runs one path known from its bytes, whatever the
 * values it computes, and whose only memory accesses are its own pushes and
 * pops, loads of constants from the code, and loads and stores of peripheral
 * registers at addresses the code itself sets (a base from a literal pool plus
 * an offset). A bit slot of the 1-Wire master is such code: drive the pin,
 * delay, release it, delay, sample it, delay, return.
 *
 * Found once from the code bytes (no Unicorn here) as a list of operations,
 * each at its cycle from the start; calls of straight-line code
 * (straight_line.h) are one operation each. fixed_run.cpp carries the list out
 * in one step on the core's registers, with each peripheral access delivered
 * to the board at the very cycle the core would make it. The path ends where
 * the code's path would depend on a value (a conditional branch), at an
 * instruction of another kind, or by a return to where it was called from.
 */
#ifndef KESTREL_EMU_FIXED_PATH_H
#define KESTREL_EMU_FIXED_PATH_H

#include <bit>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "cycle_model.h"
#include "straight_line.h"

namespace kestrel::emu {

/* The data-processing operations of the Thumb instructions a path may hold. */
enum class Alu : std::uint8_t {
    Mov,  // rd = b (MOV, MOVS #imm, literal loads, the LR of a BL)
    Add,
    Sub,
    Adc,
    Sbc,
    Rsb,  // rd = b - a (NEGS: b = 0)
    And,
    Orr,
    Eor,
    Bic,
    Mvn,
    Mul,
    Lsl,
    Lsr,
    Asr,
    Ror,
    Uxtb,
    Uxth,
    Sxtb,
    Sxth,
};

struct PathOp {
    enum class Kind : std::uint8_t {
        Alu,         // rd = a op b; a = r[rn], b = imm or r[rm]
        Load,        // rd = the peripheral register at imm (size bytes)
        Store,       // the peripheral register at imm = r[rd]
        LoadStack,   // rd = the word at SP + imm
        StoreStack,  // the word at SP + imm = r[rd]
        Push,        // list: r0-r7, bit 8 LR
        Pop,         // list: r0-r7, bit 8 PC (a return that ends the path)
        Call,        // straight-line code `body`: a function called with LR = imm, or a caller's run of calls
        Bx,          // the return through r[rm] that ends the path
        Branch,      // B<cond> (imm: its halfword): taken, on at ops[list]
        End,  // the path ends: at imm (use_imm), else where the Pop or Bx before went; list: its blocks
    };
    Kind kind = Kind::Alu;
    Alu alu = Alu::Mov;
    std::uint8_t rd = 0, rn = 0, rm = 0;
    bool use_imm = false;
    bool flags = false;     // sets N and Z (and C, V where the operation defines them)
    bool write = true;      // Alu: rd is written (not for CMP, CMN, TST)
    bool checked = false;   // End: a block of this path lowered SP; `low` the lowest SP at such a block's end
    std::uint8_t size = 4;  // Load/Store: bytes; Push: words; Pop: words of r0-r7
    std::uint16_t list = 0;
    std::uint16_t block = 0;  // a translated block starts at or just before it: blocks[block - 1]
    std::uint32_t imm = 0;
    std::uint32_t pc = 0;  // the instruction's address
    std::uint32_t at = 0;  // cycles from the path's start to the instruction's (End: the path's cycles)
    std::int32_t low = 0;
    const StraightLine *body = nullptr;
};

/* A tree of paths: where the code branches on a flag, both ways are followed
 * (each to its own End), up to a budget. */
struct FixedPath {
    /* A way of fewer cycles and no more blocks than these costs more carried
     * out in one step than run (Unicorn chains such blocks): a path is kept
     * only with a way longer than that, and left to run after kShortRuns such
     * short ways in a row (a polling loop that nearly always takes its short way). */
    static constexpr std::uint64_t kMinCycles = 40;
    static constexpr unsigned kMinBlocks = 4;
    static constexpr std::uint32_t kShortRuns = 64;

    std::uint32_t start = 0;
    std::uint64_t cycles = 0;  // the longest way through
    std::vector<PathOp> ops;
    unsigned accesses = 0;  // peripheral loads and stores
    /* [stack_low, stack_high): the stack bytes any way writes or reads, from SP at the start. */
    std::int32_t stack_low = 0, stack_high = 0;
    /* The lowest SP at the end of a block that lowered it, on any way. */
    bool sp_checked = false;
    std::int32_t sp_low = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> code;  // [from, to) of any way, merged
    /* Where a translated block starts, `at` cycles in, and the stack check of
     * the blocks before it on its way (as in an End). */
    struct Block {
        std::uint32_t pc = 0, at = 0;
        bool checked = false;
        std::int32_t low = 0;
    };
    std::vector<Block> blocks;
    /* The registers it reads or writes (bit 13: SP, 15: the flags). */
    std::uint16_t used = 0;
    /* The peripheral registers it reads or writes: address and size, each once. */
    std::vector<std::pair<std::uint32_t, std::uint8_t>> registers;
    /* Kept by the emulator: short ways taken in a row; past kShortRuns it is not used. */
    mutable std::uint32_t short_runs = 0;
};

/* Finds fixed-path code and keeps what it found. Not thread-safe; the code
 * bytes must stay as they are while it is used (clear() after a change). */
class FixedPathFinder {
  public:
    /* page: the bytes of a page of translated code (a block never crosses one). */
    FixedPathFinder(CodeMemory mem, StraightLineFinder &straight, std::uint32_t page)
        : mem_(mem), straight_(straight), page_(page) {}

    /* The longest fixed path from addr (a block's start) that makes a
     * peripheral access and ends where a block may start, or null. */
    const FixedPath *at(std::uint32_t addr);
    void clear();

  private:
    CodeMemory mem_;
    StraightLineFinder &straight_;
    std::uint32_t page_;
    std::map<std::uint32_t, const FixedPath *> found_;
    std::deque<FixedPath> store_;
};

/* The data-processing instruction hw as an Alu operation (its kind, registers,
 * immediate and flags), or false for any other instruction. */
bool decode_alu(std::uint16_t hw, PathOp &op);

/* The operation's result, and with set_flags the flags (APSR bits 31-28) it
 * leaves in *nzcv: N and Z always, C and V where the operation defines them. */
[[gnu::always_inline]] inline std::uint32_t alu_result(Alu op, std::uint32_t a, std::uint32_t b,
                                                       bool set_flags, std::uint32_t *nzcv) {
    std::uint32_t c = (*nzcv >> 29) & 1u, v = (*nzcv >> 28) & 1u;
    std::uint32_t r = 0;
    // a + b + carry, with C and V.
    auto add = [&](std::uint32_t x, std::uint32_t y, std::uint32_t carry) {
        const std::uint64_t u = std::uint64_t{x} + y + carry;
        const std::int64_t s = std::int64_t{static_cast<std::int32_t>(x)} + static_cast<std::int32_t>(y) +
                               static_cast<std::int64_t>(carry);
        const std::uint32_t res = static_cast<std::uint32_t>(u);
        c = static_cast<std::uint32_t>(u >> 32) & 1u;
        v = s != static_cast<std::int32_t>(res) ? 1u : 0u;
        return res;
    };
    const unsigned n = b & 0xFFu;  // register shifts use the bottom byte
    switch (op) {
        case Alu::Mov:
            r = b;
            break;
        case Alu::Add:
            r = add(a, b, 0);
            break;
        case Alu::Sub:
            r = add(a, ~b, 1);
            break;
        case Alu::Adc:
            r = add(a, b, c);
            break;
        case Alu::Sbc:
            r = add(a, ~b, c);
            break;
        case Alu::Rsb:
            r = add(b, ~a, 1);
            break;
        case Alu::And:
            r = a & b;
            break;
        case Alu::Orr:
            r = a | b;
            break;
        case Alu::Eor:
            r = a ^ b;
            break;
        case Alu::Bic:
            r = a & ~b;
            break;
        case Alu::Mvn:
            r = ~b;
            break;
        case Alu::Mul:
            r = a * b;
            break;
        case Alu::Lsl:
            if (n == 0) {
                r = a;
            } else if (n < 32) {
                c = (a >> (32 - n)) & 1u;
                r = a << n;
            } else {
                c = n == 32 ? (a & 1u) : 0u;
                r = 0;
            }
            break;
        case Alu::Lsr:
            if (n == 0) {
                r = a;
            } else if (n < 32) {
                c = (a >> (n - 1)) & 1u;
                r = a >> n;
            } else {
                c = n == 32 ? (a >> 31) : 0u;
                r = 0;
            }
            break;
        case Alu::Asr:
            if (n == 0) {
                r = a;
            } else if (n < 32) {
                c = (a >> (n - 1)) & 1u;
                r = static_cast<std::uint32_t>(static_cast<std::int32_t>(a) >> n);
            } else {
                c = a >> 31;
                r = c ? 0xFFFFFFFFu : 0u;
            }
            break;
        case Alu::Ror:
            if (n == 0) {
                r = a;
            } else {
                r = std::rotr(a, static_cast<int>(n & 31u));
                c = r >> 31;
            }
            break;
        case Alu::Uxtb:
            r = b & 0xFFu;
            break;
        case Alu::Uxth:
            r = b & 0xFFFFu;
            break;
        case Alu::Sxtb:
            r = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(b)));
            break;
        case Alu::Sxth:
            r = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(b)));
            break;
    }
    if (set_flags) *nzcv = (r & 0x80000000u) | (r == 0 ? 1u << 30 : 0u) | c << 29 | v << 28;
    return r;
}

}  // namespace kestrel::emu

#endif
