#include "fixed_path.h"

#include <algorithm>
#include <array>
#include <bit>
#include <optional>

#include "thumb.h"

namespace kestrel::emu {

namespace {

/* Instructions looked at from one start, over all its ways. */
constexpr unsigned kMaxSteps = 2048;
/* Operations of one tree, and conditional branches on one way through it. */
constexpr std::size_t kMaxOps = 512;
constexpr unsigned kMaxDepth = 16;
constexpr std::uint64_t kMinCycles = FixedPath::kMinCycles;
constexpr unsigned kMinBlocks = FixedPath::kMinBlocks;
constexpr std::uint32_t kPeripheralBase = 0x40000000u, kPeripheralEnd = 0x40100000u;
constexpr unsigned kLr = 14;

bool is_nop(std::uint16_t hw) {
    if (hw == 0xBF00) return true;
    if ((hw & 0xFF00) != 0x4600) return false;
    const unsigned rd = ((hw >> 4) & 8u) | (hw & 7u), rm = (hw >> 3) & 15u;
    return rd == rm && rd != 15;
}

/* A value as the finder knows it: a constant, or one it leaves to the run. */
struct Known {
    bool known = false;
    std::uint32_t v = 0;
};

/* One way through the code so far. */
struct State {
    std::array<Known, 16> r{};  // [13] and [15] unused: SP is `sp`, from its start
    std::int32_t sp = 0;
    std::vector<std::pair<std::int32_t, Known>> stack;  // words it pushed or stored, by offset
    std::uint64_t cycles = 0;
    std::uint32_t tb_page = 0;
    bool tb_fresh = true;     // the next instruction starts a translated block
    bool tb_lowered = false;  // the block under way lowered SP
    bool checked = false;     // a block that lowered SP has ended; `low`: the lowest SP at such an end
    std::int32_t low = 0;
    std::uint16_t block = 0;  // a block started and no operation since: its number + 1
    unsigned blocks = 0;      // translated blocks on this way

    Known *word(std::int32_t off) {
        for (auto &w : stack) {
            if (w.first == off) return &w.second;
        }
        return nullptr;
    }
    void set_word(std::int32_t off, Known v) {
        if (Known *w = word(off)) {
            *w = v;
        } else {
            stack.emplace_back(off, v);
        }
    }
    void check_sp(std::int32_t at) {
        low = checked ? std::min(low, at) : at;
        checked = true;
    }
    /* The block ends after this instruction: the emulator checks SP there. */
    void end_block() {
        if (tb_lowered) check_sp(sp);
        tb_lowered = false;
        tb_fresh = true;
    }
};

bool reads_carry(Alu a) {
    return a == Alu::Adc || a == Alu::Sbc;
}

/* The operation reads only b (its rn is not an operand). */
bool is_unary(Alu a) {
    return a == Alu::Mov || a == Alu::Mvn || a >= Alu::Uxtb;
}

class Walk {
  public:
    Walk(CodeMemory mem, StraightLineFinder &straight, std::uint32_t page, std::uint32_t start)
        : mem_(mem), straight_(straight), page_(page) {
        out_.start = start;
    }
    std::optional<FixedPath> run();

  private:
    enum class Step { Next, Stop, Returned, Branch };
    void way(State init, std::uint32_t pc, std::size_t budget, unsigned depth);
    Step step(std::uint32_t &pc);
    void end(bool at_pc, std::uint32_t pc) {
        PathOp op;
        op.kind = PathOp::Kind::End;
        op.use_imm = at_pc;
        op.imm = pc;
        add_op(op, pc);
        PathOp &e = out_.ops.back();
        e.checked = s_.checked;
        e.low = s_.low;
        e.list = static_cast<std::uint16_t>(std::min(s_.blocks, 0xFFFFu));
        out_.cycles = std::max(out_.cycles, s_.cycles);
        most_blocks_ = std::max(most_blocks_, s_.blocks);
        if (s_.checked) {
            out_.sp_low = out_.sp_checked ? std::min(out_.sp_low, s_.low) : s_.low;
            out_.sp_checked = true;
        }
    }
    void add_op(PathOp op, std::uint32_t pc) {
        op.pc = pc;
        op.at = static_cast<std::uint32_t>(s_.cycles);
        op.block = s_.block;
        s_.block = 0;
        note_registers(op);
        out_.ops.push_back(op);
    }
    void note_registers(const PathOp &op);
    void touch_stack(std::int32_t low, std::int32_t high) {
        out_.stack_low = std::min(out_.stack_low, low);
        out_.stack_high = std::max(out_.stack_high, high);
    }
    void use(std::uint32_t mask) { out_.used = static_cast<std::uint16_t>(out_.used | mask); }
    void begin(std::uint32_t pc, std::uint16_t hw1) {
        // A translated block never crosses a page; one ends before an
        // instruction that would.
        const std::uint32_t off = pc - s_.tb_page;
        if (!s_.tb_fresh && (off >= page_ || (off >= page_ - 3 && thumb::is_32bit(hw1)))) s_.end_block();
        if (s_.tb_fresh) {
            out_.blocks.push_back({pc, static_cast<std::uint32_t>(s_.cycles), s_.checked, s_.low});
            s_.block = static_cast<std::uint16_t>(out_.blocks.size());
            ++s_.blocks;
            s_.tb_page = pc & ~(page_ - 1);
            s_.tb_fresh = false;
        }
    }
    Step call(std::uint32_t &pc, std::uint32_t target);
    Step ret(Known to, const PathOp &op, std::uint32_t &pc);
    Step push_pop(std::uint16_t hw, const thumb::Insn &in, std::uint32_t &pc);
    /* The instruction at `at` is on the way: its cycles and bytes. */
    void finish(const thumb::Insn &in, std::uint32_t at, bool ends_block) {
        s_.cycles += in.cycles;
        add_code_range(out_.code, at, at + in.length);
        if (ends_block) s_.end_block();
    }

    CodeMemory mem_;
    StraightLineFinder &straight_;
    std::uint32_t page_;
    State s_;
    FixedPath out_;
    unsigned steps_ = 0;
    unsigned most_blocks_ = 0;  // on one way
};

void Walk::note_registers(const PathOp &op) {
    std::uint32_t m = 0;
    switch (op.kind) {
        case PathOp::Kind::Alu: {
            if (!is_unary(op.alu)) m |= 1u << op.rn;
            if (!op.use_imm) m |= 1u << op.rm;
            if (op.flags || reads_carry(op.alu)) m |= 1u << 15;
            if (op.write) m |= 1u << op.rd;
            break;
        }
        case PathOp::Kind::Load:
        case PathOp::Kind::Store:
            m |= 1u << op.rd;
            break;
        case PathOp::Kind::LoadStack:
        case PathOp::Kind::StoreStack:
            m |= 1u << op.rd | 1u << 13;
            break;
        case PathOp::Kind::Push:
        case PathOp::Kind::Pop:
            m |= (op.list & 0xFFu) | ((op.list & 0x100u) ? 1u << kLr : 0u) | 1u << 13;
            break;
        case PathOp::Kind::Bx:
            m |= 1u << op.rm;
            break;
        case PathOp::Kind::Branch:
            m |= 1u << 15;
            break;
        case PathOp::Kind::Call:  // call() notes them
        case PathOp::Kind::End:
            break;
    }
    use(m);
}

std::optional<FixedPath> Walk::run() {
    way(State{}, out_.start, kMaxOps, 0);
    FixedPath &p = out_;
    p.accesses = 0;
    for (const PathOp &op : p.ops) {
        if (op.kind != PathOp::Kind::Load && op.kind != PathOp::Kind::Store) continue;
        ++p.accesses;
        const std::pair<std::uint32_t, std::uint8_t> reg{op.imm, op.size};
        if (std::find(p.registers.begin(), p.registers.end(), reg) == p.registers.end())
            p.registers.push_back(reg);
    }
    if (p.accesses == 0 || (p.cycles < kMinCycles && most_blocks_ <= kMinBlocks)) return std::nullopt;
    merge_code_ranges(p.code);
    return std::move(p);
}

/* One way from pc, to its End; at a conditional branch, both (the way on
 * first), with budget operations between them. */
void Walk::way(State init, std::uint32_t pc, std::size_t budget, unsigned depth) {
    s_ = std::move(init);
    const std::size_t base = out_.ops.size();
    // The last point where it could end: a block may start there.
    State good = s_;
    std::uint32_t good_pc = pc;
    std::size_t good_ops = base, good_blocks = out_.blocks.size();
    for (;;) {
        if (!s_.tb_lowered) {
            good = s_;
            good_pc = pc;
            good_ops = out_.ops.size();
            good_blocks = out_.blocks.size();
        }
        const std::size_t left = base + budget > out_.ops.size() ? base + budget - out_.ops.size() : 0;
        if (++steps_ > kMaxSteps || left < 4) break;
        const std::uint32_t here = pc;
        const Step st = step(pc);
        if (st == Step::Returned) {
            end(false, here);
            return;
        }
        if (st == Step::Stop) break;
        if (st != Step::Branch) continue;
        const std::uint16_t hw = static_cast<std::uint16_t>(mem_.from(here)[0] | mem_.from(here)[1] << 8);
        const thumb::Insn in = thumb::decode(here, hw, 0);
        PathOp op;
        op.kind = PathOp::Kind::Branch;
        op.imm = hw;
        add_op(op, here);
        const std::size_t branch = out_.ops.size() - 1;
        add_code_range(out_.code, here, here + 2);
        s_.end_block();
        State taken = s_;
        s_.cycles += in.cycles;
        taken.cycles += in.cycles + 1u;
        const std::size_t rest = left - 1;
        // A loop's branch back ends the way it takes: the idle tracker sees each
        // pass of a polling loop begin at its block.
        if (in.target <= here && depth + 1 < kMaxDepth && rest >= 8) {
            way(std::move(s_), here + 2, rest, depth + 1);
            out_.ops[branch].list = static_cast<std::uint16_t>(out_.ops.size());
            s_ = std::move(taken);
            end(true, in.target);
            return;
        }
        if (depth + 1 >= kMaxDepth || rest < 8) {  // both ways end at once
            end(true, here + 2);
            out_.ops[branch].list = static_cast<std::uint16_t>(out_.ops.size());
            s_ = std::move(taken);
            end(true, in.target);
            return;
        }
        way(std::move(s_), here + 2, rest / 2, depth + 1);
        out_.ops[branch].list = static_cast<std::uint16_t>(out_.ops.size());
        const std::size_t used = out_.ops.size() - branch;
        way(std::move(taken), in.target, rest > used ? rest - used : 0, depth + 1);
        return;
    }
    s_ = std::move(good);
    out_.ops.resize(good_ops);
    out_.blocks.resize(good_blocks);
    end(true, good_pc);
}

/* A BL at pc to target: a run of calls of straight-line code in one
 * operation, one such call, or the callee followed into; pc moves on. */
Walk::Step Walk::call(std::uint32_t &pc, std::uint32_t target) {
    const std::uint32_t at = pc, ret = (pc + 4) | 1u;
    s_.end_block();  // the BL ends its block
    const StraightLine *body = straight_.callee(target);
    if (body == nullptr) {  // followed into: the LR it returns through is known
        PathOp op;
        op.kind = PathOp::Kind::Alu;
        op.alu = Alu::Mov;
        op.rd = kLr;
        op.use_imm = true;
        op.imm = ret;
        add_op(op, at);
        s_.cycles += 3;
        add_code_range(out_.code, at, at + 4);
        s_.r[kLr] = {true, ret};
        pc = target;
        return Step::Next;
    }
    // The caller's run of such calls, up to its next instruction of another kind.
    const StraightLine *run = straight_.at(at);
    const bool whole_run = run != nullptr && !run->returns && run->end > at;
    PathOp op;
    op.kind = PathOp::Kind::Call;
    op.body = whole_run ? run : body;
    op.use_imm = !whole_run;  // a call of body: LR is the return address
    op.imm = ret;
    add_op(op, at);
    const StraightLine &c = *op.body;
    auto in_caller = [&](SymValue v) -> Known {
        if (v.constant) return {true, v.value};
        return v.reg == StraightLine::kLr && op.use_imm ? Known{true, ret} : s_.r[v.reg];
    };
    std::array<Known, 16> regs = s_.r;
    if (op.use_imm) regs[kLr] = {true, ret};
    for (const auto &[k, v] : c.regs) regs[k] = in_caller(v);
    for (const auto &[off, v] : c.words) s_.set_word(s_.sp + off, in_caller(v));
    if (c.stack_low < 0) touch_stack(s_.sp + c.stack_low, s_.sp);
    if (c.sp_low) s_.check_sp(s_.sp + *c.sp_low);
    s_.r = regs;
    s_.sp += c.sp_delta;
    for (const auto &r : c.code) add_code_range(out_.code, r.first, r.second);
    if (whole_run) {
        s_.cycles += c.cycles;
        pc = c.end;
    } else {
        s_.cycles += 3 + c.cycles;
        add_code_range(out_.code, at, at + 4);
        pc = at + 4;
    }
    use(c.reads | 1u << kLr | 1u << 13);
    for (const auto &[k, v] : c.regs) use(1u << k);
    return Step::Next;
}

/* A return (or a jump through a register) to `to`, by op. */
Walk::Step Walk::ret(Known to, const PathOp &op, std::uint32_t &pc) {
    if (!to.known) {
        add_op(op, pc);
        return Step::Returned;
    }
    if (!(to.v & 1u)) return Step::Stop;  // a fault: let the core meet it
    if (op.kind == PathOp::Kind::Pop) add_op(op, pc);
    pc = to.v & ~1u;
    return Step::Next;
}

/* PUSH and POP (a POP with PC: a return). */
Walk::Step Walk::push_pop(std::uint16_t hw, const thumb::Insn &in, std::uint32_t &pc) {
    const std::uint32_t here = pc;
    auto done = [&](bool ends_block) { finish(in, here, ends_block); };
    PathOp op;
    if ((hw & 0xFE00) == 0xB400) {  // PUSH
        const unsigned list = hw & 0x1FFu;
        if (list == 0) return Step::Stop;
        const auto n = static_cast<std::int32_t>(std::popcount(list));
        s_.sp -= 4 * n;
        std::int32_t off = s_.sp;
        for (unsigned k = 0; k < 9; ++k) {
            if (!(list >> k & 1u)) continue;
            s_.set_word(off, s_.r[k == 8 ? kLr : k]);
            off += 4;
        }
        touch_stack(s_.sp, s_.sp + 4 * n);
        s_.tb_lowered = true;
        op.kind = PathOp::Kind::Push;
        op.list = static_cast<std::uint16_t>(list);
        op.size = static_cast<std::uint8_t>(n);
        add_op(op, pc);
        done(false);
        pc += 2;
        return Step::Next;
    }
    // POP
    const unsigned list = hw & 0x1FFu;
    if (list == 0) return Step::Stop;
    std::int32_t off = s_.sp;
    Known to;
    std::array<Known, 16> regs = s_.r;
    for (unsigned k = 0; k < 9; ++k) {
        if (!(list >> k & 1u)) continue;
        const Known *w = s_.word(off);
        const Known v = w != nullptr ? *w : Known{};
        if (k == 8) {
            to = v;
        } else {
            regs[k] = v;
        }
        off += 4;
    }
    touch_stack(s_.sp, off);
    op.kind = PathOp::Kind::Pop;
    op.list = static_cast<std::uint16_t>(list);
    op.size = static_cast<std::uint8_t>(std::popcount(list & 0xFFu));
    if (!(list & 0x100u)) {
        add_op(op, pc);
        s_.r = regs;
        s_.sp = off;
        done(false);
        pc += 2;
        return Step::Next;
    }
    if (to.known && !(to.v & 1u)) return Step::Stop;
    s_.r = regs;
    s_.sp = off;
    done(true);
    // The cycles of the op are those before the instruction.
    s_.cycles -= in.cycles;
    const Step st = ret(to, op, pc);
    s_.cycles += in.cycles;
    return st;
}

Walk::Step Walk::step(std::uint32_t &pc) {
    const auto bytes = mem_.from(pc);
    if (bytes.size() < 4) return Step::Stop;
    const std::uint16_t hw = static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
    const std::uint16_t hw2 = static_cast<std::uint16_t>(bytes[2] | bytes[3] << 8);
    const thumb::Insn in = thumb::decode(pc, hw, hw2);
    if (in.undefined) return Step::Stop;
    begin(pc, hw);
    const std::uint32_t here = pc;
    auto done = [&](bool ends_block) { finish(in, here, ends_block); };
    if (is_nop(hw)) {
        done(false);
        pc += 2;
        return Step::Next;
    }
    if (thumb::is_bl(hw, hw2)) return call(pc, in.target);
    PathOp op;
    if ((hw & 0xF800) == 0x4800 || (hw & 0xF800) == 0xA000) {  // LDR rd, [pc, #imm]; ADR
        const bool literal = (hw & 0xF800) == 0x4800;
        const std::uint32_t addr = in.imm;
        if (literal && (mem_.from(addr).size() < 4 || (addr & 3u))) return Step::Stop;
        op.kind = PathOp::Kind::Alu;
        op.alu = Alu::Mov;
        op.rd = (hw >> 8) & 7;
        op.use_imm = true;
        op.imm = literal ? mem_.read32(addr) : ((pc + 4) & ~3u) + (hw & 0xFFu) * 4;
        add_op(op, pc);
        s_.r[op.rd] = {true, op.imm};
        done(false);
        pc += 2;
        return Step::Next;
    }
    if (in.access != thumb::Access::None && in.mode == thumb::Mode::BaseImm && in.base != 13) {
        const Known base = s_.r[in.base];
        if (!base.known) return Step::Stop;
        const std::uint32_t addr = base.v + in.imm;
        if (addr < kPeripheralBase || addr >= kPeripheralEnd || addr % in.size != 0) return Step::Stop;
        op.kind = in.access == thumb::Access::Load ? PathOp::Kind::Load : PathOp::Kind::Store;
        op.rd = hw & 7;
        op.size = in.size;
        op.imm = addr;
        add_op(op, pc);
        if (op.kind == PathOp::Kind::Load) s_.r[op.rd] = {};
        done(false);
        pc += 2;
        return Step::Next;
    }
    if ((hw & 0xF000) == 0x9000) {  // LDR/STR rt, [sp, #imm]: its own stack or its caller's
        const auto off = static_cast<std::int32_t>(s_.sp + static_cast<std::int32_t>(in.imm));
        const bool load = in.access == thumb::Access::Load;
        op.kind = load ? PathOp::Kind::LoadStack : PathOp::Kind::StoreStack;
        op.rd = (hw >> 8) & 7;
        op.imm = in.imm;
        add_op(op, pc);
        touch_stack(off, off + 4);
        if (load) {
            const Known *w = s_.word(off);
            s_.r[op.rd] = w != nullptr ? *w : Known{};
        } else {
            s_.set_word(off, s_.r[op.rd]);
        }
        done(false);
        pc += 2;
        return Step::Next;
    }
    if ((hw & 0xF800) == 0xA800) {  // ADD rd, sp, #imm
        op.kind = PathOp::Kind::Alu;
        op.alu = Alu::Add;
        op.rd = (hw >> 8) & 7;
        op.rn = 13;
        op.use_imm = true;
        op.imm = (hw & 0xFFu) * 4;
        add_op(op, pc);
        s_.r[op.rd] = {};
        done(false);
        pc += 2;
        return Step::Next;
    }
    if ((hw & 0xFE00) == 0xB400 || (hw & 0xFE00) == 0xBC00) return push_pop(hw, in, pc);
    if ((hw & 0xFF87) == 0x4700) {  // BX rm
        const unsigned m = (hw >> 3) & 15;
        if (m == 13 || m == 15) return Step::Stop;
        const Known to = s_.r[m];
        if (to.known && !(to.v & 1u)) return Step::Stop;
        op.kind = PathOp::Kind::Bx;
        op.rm = static_cast<std::uint8_t>(m);
        const Step st = ret(to, op, pc);
        done(true);
        return st;
    }
    if (in.flow == thumb::Flow::Branch) {
        if (in.target == pc) return Step::Stop;  // a branch to itself: the core meets it
        done(true);
        pc = in.target;
        return Step::Next;
    }
    if (in.flow == thumb::Flow::CondBranch) return Step::Branch;  // both ways followed (way())
    if (in.flow != thumb::Flow::Next || in.access != thumb::Access::None || in.sp_down) return Step::Stop;
    if (!decode_alu(hw, op)) return Step::Stop;
    // What the finder can work out itself (addresses are made so).
    const Known a = s_.r[op.rn], b = op.use_imm ? Known{true, op.imm} : s_.r[op.rm];
    std::uint32_t nzcv = 0;
    Known out;
    if ((is_unary(op.alu) || a.known) && b.known && !reads_carry(op.alu))
        out = {true, alu_result(op.alu, a.v, b.v, false, &nzcv)};
    if (op.write) s_.r[op.rd] = out;
    add_op(op, pc);
    done(false);
    pc += 2;
    return Step::Next;
}

}  // namespace

const FixedPath *FixedPathFinder::at(std::uint32_t addr) {
    if (const auto it = found_.find(addr); it != found_.end()) return it->second;
    const FixedPath *p = nullptr;
    if (auto f = Walk(mem_, straight_, page_, addr).run()) p = &store_.emplace_back(std::move(*f));
    found_[addr] = p;
    return p;
}

void FixedPathFinder::clear() {
    found_.clear();
    store_.clear();
}

}  // namespace kestrel::emu
