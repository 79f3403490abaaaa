#include "straight_line.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>

#include "thumb.h"

namespace kestrel::emu {

namespace {

/* The longest path looked at from one address (a callee counts as one step). */
constexpr unsigned kMaxSteps = 4096;
/* Charging code leaves Unicorn's loop once, which costs about what a few
 * blocks do: shorter code, or code that neither calls nor returns (one block,
 * Unicorn's own jumps), runs faster as it is. */
constexpr std::uint64_t kMinCycles = 40;

bool is_nop(std::uint16_t hw) {
    if (hw == 0xBF00) return true;  // NOP
    if ((hw & 0xFF00) != 0x4600) return false;
    const unsigned rd = ((hw >> 4) & 8u) | (hw & 7u), rm = (hw >> 3) & 15u;
    return rd == rm && rd != 15;  // MOV Rd, Rd
}

}  // namespace

void add_code_range(CodeRanges &code, std::uint32_t from, std::uint32_t to) {
    if (!code.empty() && code.back().second == from) {
        code.back().second = to;
    } else {
        code.emplace_back(from, to);
    }
}

void merge_code_ranges(CodeRanges &code) {
    std::sort(code.begin(), code.end());
    CodeRanges out;
    for (const auto &r : code) {
        if (!out.empty() && r.first <= out.back().second) {
            out.back().second = std::max(out.back().second, r.second);
        } else {
            out.push_back(r);
        }
    }
    code = std::move(out);
}

/* The code's effect so far, in values of the registers at its start. */
struct StraightLineFinder::State {
    std::array<SymValue, 15> r;  // r0-r12, [13] unused, LR
    std::int32_t sp = 0;
    std::map<std::int32_t, SymValue> stack;  // words written
    std::uint64_t cycles = 0;
    std::int32_t stack_low = 0;
    std::optional<std::int32_t> sp_low;
    bool lowered = false;  // SP moved down since the last branch (the block has not ended)
    std::vector<std::pair<std::uint32_t, std::uint32_t>> code;
    std::uint32_t calls = 0;

    State() {
        for (unsigned i = 0; i < r.size(); ++i) r[i] = SymValue::of_reg(i);
    }
};

void StraightLineFinder::clear() {
    bodies_.clear();
    found_.clear();
    open_.clear();
    store_.clear();
}

const StraightLine *StraightLineFinder::at(std::uint32_t addr) {
    if (const auto it = found_.find(addr); it != found_.end()) return it->second;
    StraightLine *p = nullptr;
    std::vector<StraightLine> prefixes;
    if (auto l = run(addr, false, &prefixes); l && l->cycles >= kMinCycles && (l->calls > 0 || l->returns)) {
        p = &store_.emplace_back(std::move(*l));
        for (StraightLine &q : prefixes) p->prefixes.push_back(&store_.emplace_back(std::move(q)));
    }
    found_[addr] = p;
    return p;
}

const StraightLine *StraightLineFinder::body(std::uint32_t addr) {
    if (const auto it = bodies_.find(addr); it != bodies_.end()) return it->second;
    if (!open_.insert(addr).second) return nullptr;  // recursion never ends by a fixed path
    auto l = run(addr, true);
    open_.erase(addr);
    const StraightLine *p = l ? &store_.emplace_back(std::move(*l)) : nullptr;
    bodies_[addr] = p;
    return p;
}

/* A BL at pc to target: the callee's body in the caller's values. */
bool StraightLineFinder::call(State &s, std::uint32_t pc, std::uint32_t target) {
    const StraightLine *c = body(target);
    if (c == nullptr) return false;
    const SymValue ret = SymValue::of((pc + 4) | 1u);
    auto in_caller = [&](SymValue v) {
        if (v.constant) return v;
        return v.reg == StraightLine::kLr ? ret : s.r[v.reg];
    };
    std::array<SymValue, 15> regs = s.r;
    regs[StraightLine::kLr] = ret;
    for (const auto &[k, v] : c->regs) regs[k] = in_caller(v);
    for (const auto &[off, v] : c->words) s.stack[s.sp + off] = in_caller(v);
    if (c->stack_low < 0) s.stack_low = std::min(s.stack_low, s.sp + c->stack_low);
    if (c->sp_low) s.sp_low = std::min(s.sp_low.value_or(INT_MAX), s.sp + *c->sp_low);
    s.r = regs;
    s.sp += c->sp_delta;
    s.cycles += 3 + c->cycles;
    add_code_range(s.code, pc, pc + 4);
    for (const auto &r : c->code) add_code_range(s.code, r.first, r.second);
    s.calls += 1 + c->calls;
    s.lowered = false;
    return true;
}

std::optional<StraightLine> StraightLineFinder::run(std::uint32_t addr, bool body,
                                                    std::vector<StraightLine> *prefixes) {
    State s;
    std::optional<State> good;  // the last point where it could end
    std::uint32_t good_pc = addr;
    std::uint32_t pc = addr;
    bool returned = false;
    for (unsigned steps = 0; steps < kMaxSteps; ++steps) {
        if (!body && !s.lowered) {
            good = s;
            good_pc = pc;
        }
        const auto bytes = mem_.from(pc);
        if (bytes.size() < 2) break;
        const std::uint16_t hw1 = static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
        const std::uint16_t hw2 =
            bytes.size() >= 4 ? static_cast<std::uint16_t>(bytes[2] | bytes[3] << 8) : 0;
        const thumb::Insn in = thumb::decode(pc, hw1, hw2);
        std::optional<SymValue> branch;  // a return: the value the PC takes
        if (is_nop(hw1)) {
            s.cycles += in.cycles;
            add_code_range(s.code, pc, pc + 2);
            pc += 2;
            continue;
        } else if ((hw1 & 0xFE00) == 0xB400) {   // PUSH
            const unsigned list = hw1 & 0x1FFu;  // r0-r7, bit 8 LR
            if (list == 0) break;
            s.sp -= 4 * std::popcount(list);
            std::int32_t off = s.sp;
            for (unsigned k = 0; k < 9; ++k) {
                if (!(list >> k & 1u)) continue;
                s.stack[off] = s.r[k == 8 ? StraightLine::kLr : k];
                off += 4;
            }
            s.stack_low = std::min(s.stack_low, s.sp);
            s.sp_low = std::min(s.sp_low.value_or(INT_MAX), s.sp);
            s.lowered = true;
        } else if ((hw1 & 0xFE00) == 0xBC00) {   // POP
            const unsigned list = hw1 & 0x1FFu;  // r0-r7, bit 8 PC
            // Raised in the block that lowered it, SP at the block's end (the
            // emulator's stack check) would not be the lowest it reached.
            if (list == 0 || s.lowered) break;
            std::int32_t off = s.sp;
            std::array<SymValue, 15> regs = s.r;
            bool known = true;
            for (unsigned k = 0; k < 9 && known; ++k) {
                if (!(list >> k & 1u)) continue;
                const auto it = s.stack.find(off);
                known = it != s.stack.end();  // only what it pushed itself
                if (!known) break;
                if (k == 8) {
                    branch = it->second;
                } else {
                    regs[k] = it->second;
                }
                off += 4;
            }
            if (!known) break;
            s.r = regs;
            s.sp = off;
        } else if (hw1 == 0x4770) {  // BX LR
            branch = s.r[StraightLine::kLr];
        } else if (thumb::is_bl(hw1, hw2)) {
            if (!call(s, pc, in.target)) break;
            pc += 4;
            if (prefixes != nullptr && s.cycles >= kMinCycles)
                prefixes->push_back(result(addr, s, false, pc));
            continue;
        } else {
            break;
        }
        s.cycles += in.cycles;
        add_code_range(s.code, pc, pc + in.length);
        pc += in.length;
        if (!branch) continue;
        s.lowered = false;
        if (*branch == SymValue::of_reg(StraightLine::kLr)) {
            returned = true;
            break;
        }
        if (!branch->constant || !(branch->value & 1u)) break;  // an unknown place, or no Thumb bit: a fault
        pc = branch->value & ~1u;
    }
    if (!returned) {
        if (body || !good || good_pc == addr) return std::nullopt;
        s = std::move(*good);
        pc = good_pc;
    }
    if (prefixes != nullptr) {
        // Only those that end before the whole does.
        while (!prefixes->empty() && prefixes->back().cycles >= s.cycles) prefixes->pop_back();
    }
    return result(addr, s, returned, pc);
}

StraightLine StraightLineFinder::result(std::uint32_t addr, State &s, bool returned, std::uint32_t pc) const {
    StraightLine l;
    l.start = addr;
    l.cycles = s.cycles;
    l.returns = returned;
    l.end = returned ? 0 : pc;
    l.sp_delta = s.sp;
    for (unsigned k = 0; k < s.r.size(); ++k) {
        if (k != 13 && !(s.r[k] == SymValue::of_reg(k)))
            l.regs.emplace_back(static_cast<std::uint8_t>(k), s.r[k]);
    }
    l.words.assign(s.stack.begin(), s.stack.end());
    l.stack_low = s.stack_low;
    l.sp_low = s.sp_low;
    l.code = s.code;
    merge_code_ranges(l.code);
    l.calls = s.calls;
    auto need = [&l](SymValue v) {
        if (!v.constant) l.reads = static_cast<std::uint16_t>(l.reads | 1u << v.reg);
    };
    for (const auto &r : l.regs) need(r.second);
    for (const auto &w : l.words) need(w.second);
    if (l.returns) need(SymValue::of_reg(StraightLine::kLr));
    if (l.stack_low < 0 || l.sp_delta != 0 || l.sp_low)
        l.reads = static_cast<std::uint16_t>(l.reads | 1u << 13);
    return l;
}

}  // namespace kestrel::emu
