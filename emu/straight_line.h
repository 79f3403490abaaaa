/*
 * Straight-line code: code that runs one fixed path, changes no flags and
 * touches no memory but the stack it pushes itself. It is made of no-ops,
 * PUSH and POP of what it pushed, BL to such code and returns (BX LR, POP {pc})
 * through a known LR. Delay loops unrolled into calls of a function of no-ops
 * are such code, and running them costs the emulator a block or two per
 * microsecond of the core's time. Found once from the code bytes (no Unicorn
 * here), they are charged in one step by straight_run.cpp: their cycles, the
 * words they leave on the stack, the registers and the PC as they end.
 */
#ifndef KESTREL_EMU_STRAIGHT_LINE_H
#define KESTREL_EMU_STRAIGHT_LINE_H

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "cycle_model.h"

namespace kestrel::emu {

/* A value as straight-line code leaves it: a register's value at the start
 * (r0-r12, or 14 for LR), or a constant. */
struct SymValue {
    bool constant = false;
    std::uint8_t reg = 0;
    std::uint32_t value = 0;

    static SymValue of_reg(unsigned r) { return {false, static_cast<std::uint8_t>(r), 0}; }
    static SymValue of(std::uint32_t v) { return {true, 0, v}; }
    bool operator==(const SymValue &) const = default;
};

/* What the code from `start` does, up to `end` or its return; offsets are from
 * SP at the start. */
struct StraightLine {
    static constexpr unsigned kLr = 14;

    std::uint32_t start = 0;
    std::uint64_t cycles = 0;
    bool returns = false;   // ends by returning to LR as it was at the start
    std::uint32_t end = 0;  // else the address of the first instruction not in it
    std::int32_t sp_delta = 0;
    /* r0-r12 and LR (14) that end with another value than the one they began with. */
    std::vector<std::pair<std::uint8_t, SymValue>> regs;
    /* The words it leaves on the stack, at SP + offset. */
    std::vector<std::pair<std::int32_t, SymValue>> words;
    std::int32_t stack_low = 0;  // the lowest stack byte it reads or writes (0: none)
    /* The lowest SP at the end of a block that moved SP down (the emulator's
     * check of the stack's reservation); none when no block did. */
    std::optional<std::int32_t> sp_low;
    /* [from, to) of the instructions it runs, sorted and merged. */
    std::vector<std::pair<std::uint32_t, std::uint32_t>> code;
    std::uint32_t calls = 0;
    /* The registers at the start it needs (bit 13: SP, 14: LR), to read them at once. */
    std::uint16_t reads = 0;
    /* The same code ended earlier, after each call it makes itself (each a
     * block boundary), by ascending cycles: where a deadline falls inside the
     * whole, the longest of these that ends before it may still be charged. */
    std::vector<const StraightLine *> prefixes;
};

/* [from, to) ranges of code, kept in order of the run (add_code_range joins a
 * range that goes on from the last), then sorted and merged (merge_code_ranges). */
using CodeRanges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
void add_code_range(CodeRanges &code, std::uint32_t from, std::uint32_t to);
void merge_code_ranges(CodeRanges &code);

/* Finds straight-line code and keeps what it found (callees are looked at
 * once). Not thread-safe; the code bytes must stay as they are while it is
 * used (clear() after a change). */
class StraightLineFinder {
  public:
    explicit StraightLineFinder(CodeMemory mem) : mem_(mem) {}

    /* The longest straight-line code from addr that ends where a block may start
     * (no SP lowered since the last branch), or null when there is none or it
     * would not save running a block. Valid until clear(). */
    const StraightLine *at(std::uint32_t addr);
    /* The function at addr as straight-line code that returns, or null. */
    const StraightLine *callee(std::uint32_t addr) { return body(addr); }
    void clear();

  private:
    struct State;
    std::optional<StraightLine> run(std::uint32_t addr, bool body,
                                    std::vector<StraightLine> *prefixes = nullptr);
    StraightLine result(std::uint32_t addr, State &s, bool returned, std::uint32_t pc) const;
    const StraightLine *body(std::uint32_t addr);
    bool call(State &s, std::uint32_t pc, std::uint32_t target);

    CodeMemory mem_;
    std::map<std::uint32_t, const StraightLine *> bodies_;  // function entry -> its body (null: none)
    std::map<std::uint32_t, const StraightLine *> found_;
    std::set<std::uint32_t> open_;  // bodies being looked at (recursion)
    std::deque<StraightLine> store_;
};

}  // namespace kestrel::emu

#endif
