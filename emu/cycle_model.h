/*
 * The cycle model: a basic block of Thumb code decoded once into its Cortex-M0+
 * cycle cost and the list of its memory instructions, each with the cycle at
 * which it starts and, where the code alone tells, the address it accesses.
 * Plain data from plain bytes: it needs no Unicorn and is tested on its own.
 *
 * The emulator adds a block's cost when the next block starts, plus one cycle
 * when the block ended in a conditional branch and the next block is its target
 * (the cost of a B<cond> here is the one when not taken).
 */
#ifndef KESTREL_EMU_CYCLE_MODEL_H
#define KESTREL_EMU_CYCLE_MODEL_H

#include <cstdint>
#include <span>
#include <vector>

#include "memory_map.h"
#include "thumb.h"

namespace kestrel::emu {

struct StraightLine;
struct FixedPath;

/* Flash and SRAM as the core fetches them. */
struct CodeMemory {
    const std::uint8_t *flash = nullptr;  // kFlashSize bytes at kFlashBase
    const std::uint8_t *ram = nullptr;    // kRamSize bytes at kRamBase

    /* The bytes from addr to the end of its memory (empty outside both). */
    std::span<const std::uint8_t> from(std::uint32_t addr) const;
    /* A word (0 where any of it lies outside both). */
    std::uint32_t read32(std::uint32_t addr) const;
};

struct DecodedBlock {
    enum Flags : std::uint8_t {
        kSpCheck = 1,          // lowers SP: check it against the reservation afterwards
        kPrimask = 2,          // CPSID/CPSIE/MSR PRIMASK: tell the board
        kAmbiguousBranch = 4,  // B<cond> to the next instruction: taken or not from the flags
        kSleep = 8,            // ends in WFI/WFE
    };
    enum Entry : std::uint8_t {
        kSpin = 1,     // a lone branch to itself
        kHandler = 2,  // first instruction of a default exception handler
    };

    struct Op {
        std::uint32_t pc = 0;
        std::uint16_t offset = 0;           // cycles from the block's start to the instruction's start
        std::uint16_t index = 0;            // instruction number in the block
        std::uint16_t stale_from = 0xFFFF;  // first later instruction that changes an address register
        bool may_alias = false;             // a later candidate may match the same access
        bool fixed = false;                 // the address is known from the code alone
        std::uint32_t ea = 0;               // that address (first transfer)
        thumb::Insn insn;
    };

    std::uint32_t start = 0, size = 0;
    std::uint32_t cycles = 0;       // whole block, conditional branch not taken
    std::uint32_t cond_target = 1;  // odd: none
    std::uint16_t cond_hw = 0;
    std::uint8_t flags = 0;
    std::uint8_t entry = 0;
    bool stores = false;  // writes memory (a store, STM or PUSH)
    std::uint32_t sp_down_pc = 0;
    std::vector<Op> ops;
    bool precise = false;
    const StraightLine *straight = nullptr;  // from its start: charged in one step (straight_line.h)
    const FixedPath *fixed = nullptr;        // from its start: carried out in one step (fixed_path.h)
    DecodedBlock *succ[2] = {nullptr,
                             nullptr};  // last block run after this one: [0] other, [1] the branch target
};

/* The block of `size` bytes at addr (its entry flags but kHandler, which the
 * caller knows from the image's symbols). */
DecodedBlock decode_block(std::uint32_t addr, std::uint32_t size, const CodeMemory &mem);

/* Cycles from the block's start to the start of the instruction at addr. */
std::uint32_t cycle_offset(const DecodedBlock &b, std::uint32_t addr, const CodeMemory &mem);

}  // namespace kestrel::emu

#endif
