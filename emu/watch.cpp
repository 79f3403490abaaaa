/*
 * Watchpoints that stop the core right after the accessing instruction, as a
 * Cortex-M data watchpoint does.
 *
 * Unicorn tells of an access (a memory hook on RAM and flash, the MMIO
 * callbacks for peripherals) while its block runs, and the core can only stop
 * between blocks. So at a hit the registers, which Unicorn keeps up to date
 * before every access, are saved with RAM and with the accessing instruction
 * (found among the block's memory instructions, as access.cpp finds a
 * peripheral access's). The rest of the block runs on with every peripheral
 * access held back (a read gives 0), no fault and no board event taken; at the
 * next block the core and RAM go back to just before the instruction, and the
 * run stops there, as gdb expects of an ARM core (it steps the instruction
 * itself, then shows the values). The next run makes the access. The board
 * sees every access once, at its own cycle, and the cycles are the same as
 * without the watchpoint.
 *
 * Where the instruction cannot be told for sure (two of the block's could have
 * made the access), the run stops after the block, as before, and the block
 * gets a code hook on each instruction so that the next hit there is exact.
 */
#include <algorithm>
#include <bit>
#include <cstring>

#include "emulator.h"
#include "internal.h"
#include "thumb.h"

namespace kestrel::emu {

using namespace detail;

namespace {

bool sees(WatchKind kind, bool write) {
    return kind == WatchKind::Access || (kind == WatchKind::Write) == write;
}

bool in_peripherals(std::uint32_t a) {
    return a - kPeripheralBase < kPeripheralSize || a - kPpbBase < kPpbSize;
}

}  // namespace

void Emulator::add_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
    if (len == 0) len = 1;
    for (auto &w : hooks_->watches) {
        if (w.addr == addr && w.len == len && w.kind == kind) {
            ++w.refs;
            return;
        }
    }
    Hooks::Watch w{addr, len, kind, 0, 1};
    const int types = kind == WatchKind::Read    ? UC_HOOK_MEM_READ
                      : kind == WatchKind::Write ? UC_HOOK_MEM_WRITE
                                                 : UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
    // Unicorn calls a hook for the accesses that start in its range: a word
    // that covers the first watched byte starts up to 3 bytes before it.
    const std::uint64_t lo = addr >= 3 ? addr - 3u : 0u;
    uc_engine *uc = engine(uc_);
    check(uc_hook_add(uc, &w.hook, types, reinterpret_cast<void *>(watch_cb), this, lo,
                      std::uint64_t{addr} + len - 1),
          "watchpoint");
    hooks_->watches.push_back(w);
    if (hooks_->undo.ram.empty()) hooks_->undo.ram.resize(kRamSize);
    // Code already translated may access memory without asking the hooks.
    uc_ctl_remove_cache(uc, kFlashBase, kFlashBase + kFlashSize);
    uc_ctl_remove_cache(uc, kRamBase, kRamBase + kRamSize);
}

void Emulator::remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
    if (len == 0) len = 1;
    auto &ws = hooks_->watches;
    for (auto it = ws.begin(); it != ws.end(); ++it) {
        if (it->addr != addr || it->len != len || it->kind != kind) continue;
        if (--it->refs > 0) return;
        uc_hook_del(engine(uc_), it->hook);
        ws.erase(it);
        return;
    }
}

bool Emulator::watched(std::uint32_t addr, unsigned size, bool write, WatchHit *hit) const {
    for (const auto &w : hooks_->watches) {
        if (!sees(w.kind, write)) continue;
        const std::uint64_t lo = std::max<std::uint64_t>(addr, w.addr);
        if (lo >= std::min<std::uint64_t>(std::uint64_t{addr} + size, std::uint64_t{w.addr} + w.len))
            continue;
        *hit = WatchHit{static_cast<std::uint32_t>(lo), w.addr, w.kind, write};
        return true;
    }
    return false;
}

bool Emulator::undo_armed() const {
    return hooks_->undo.armed;
}

void Emulator::arm_undo(std::uint32_t pc, std::uint64_t cycle) {
    Hooks::Undo &u = hooks_->undo;
    u.armed = true;
    u.pc = pc;
    u.cycle = cycle;
    u.regs = registers();
    u.regs.r[15] = pc;
    std::memcpy(u.ram.data(), ram_.get(), kRamSize);
}

/* The memory hook of RAM and flash (peripherals: hold_for_watch). */
void Emulator::on_watch(std::uint32_t addr, unsigned size, bool write) {
    if (watch_pending_ || hooks_->watch_quiet || in_peripherals(addr)) return;
    WatchHit hit;
    if (!watched(addr, size, write, &hit)) return;
    watch_hit_ = hit;
    watch_pending_ = true;
    deadline_.store(0, std::memory_order_relaxed);
    std::uint32_t pc = 0;
    std::uint64_t cycle = 0;
    if (watched_insn(addr, size, write, &pc, &cycle)) arm_undo(pc, cycle);
}

/* A peripheral access: true when the board must not see it (after a hit in
 * the same block, or the hit itself, which reaches the board when its
 * instruction runs again). */
bool Emulator::hold_for_watch(std::uint32_t addr, unsigned size, bool write) {
    if (hooks_->undo.armed) return true;
    if (watch_pending_ || hooks_->watch_quiet) return false;
    WatchHit hit;
    if (!watched(addr, size, write, &hit)) return false;
    watch_hit_ = hit;
    watch_pending_ = true;
    deadline_.store(0, std::memory_order_relaxed);
    const Stats before = stats_;
    const std::size_t cursor = cursor_;
    std::uint32_t pc = 0;
    access_cycle(addr, size, write, &pc);
    stats_ = before;  // counted when it runs again
    const DecodedBlock *b = cur_;
    const auto op = b == nullptr ? decltype(b->ops.end()){}
                                 : std::find_if(b->ops.begin(), b->ops.end(),
                                                [&](const DecodedBlock::Op &o) { return o.pc == pc; });
    if (b == nullptr || op == b->ops.end()) {
        cursor_ = cursor;
        return false;  // not told for sure: the block ends as it would, then the run stops
    }
    arm_undo(pc, block_start_ + op->offset);
    return true;
}

void Emulator::add_precise_hooks() {
    uc_engine *uc = engine(uc_);
    for (DecodedBlock *b : hooks_->precise_todo) {
        uc_hook h = 0;
        check(uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void *>(precise_cb), this, b->start,
                          b->start + b->size - 1),
              "precise hook");
        hooks_->precise.push_back(h);
        uc_ctl_remove_cache(uc, b->start, b->start + b->size);
    }
    hooks_->precise_todo.clear();
}

/* The run stopped for a watchpoint. After an exact hit, the core and RAM go
 * back to just before the accessing instruction, which the next run passes. */
StopReason Emulator::finish_watch() {
    watch_pending_ = false;
    Hooks::Undo &u = hooks_->undo;
    if (!u.armed) return StopReason::Watchpoint;
    u.armed = false;
    uc_engine *uc = engine(uc_);
    std::memcpy(ram_.get(), u.ram.data(), kRamSize);
    static constexpr int kIds[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                     UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                     UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                     UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_PC};
    for (unsigned i = 0; i < 16; ++i) uc_reg_write(uc, kIds[i], &u.regs.r[i]);
    std::uint32_t xpsr = u.regs.xpsr | 1u << 24;  // Unicorn leaves the Thumb bit out when read
    uc_reg_write(uc, UC_ARM_REG_XPSR, &xpsr);
    cycles_ = u.cycle;
    cur_ = nullptr;
    last_breakpoint_ = 1;
    u.resume_pc = u.pc;
    u.resume_cycle = u.cycle;
    return StopReason::Watchpoint;
}

/*
 * Resuming at the instruction that a watchpoint stopped before: it runs alone,
 * its access no new hit, up to a breakpoint at each place it can go on to (the
 * next instruction, or where POP takes PC from). False if the firmware faulted.
 */
bool Emulator::pass_watched() {
    Hooks::Undo &u = hooks_->undo;
    const std::uint32_t at0 = pc();
    const bool here = u.resume_pc == at0 && u.resume_cycle == cycles_;
    u.resume_pc = 1;
    if (!here) return true;
    const CodeMemory mem = code();
    const auto half = [&](std::uint32_t a) {
        const std::uint32_t word = mem.read32(a & ~3u);
        return static_cast<std::uint16_t>((a & 2u) ? word >> 16 : word);
    };
    const std::uint16_t hw1 = half(at0);
    const thumb::Insn in = thumb::decode(at0, hw1, half(at0 + 2));
    std::uint32_t next = at0 + in.length;
    if (in.mode == thumb::Mode::Pop && (hw1 & 0x100u) != 0) {
        const unsigned n = static_cast<unsigned>(std::popcount(hw1 & 0xFFu));
        next = mem.read32(read_reg(UC_ARM_REG_SP) + 4 * n) & ~1u;
    }

    uc_engine *uc = engine(uc_);
    const bool was_stop = stop_requested_.exchange(false);
    const sim::Nanos end = run_end_;
    run_end_ = UINT64_MAX;
    add_breakpoint(next);
    hooks_->watch_quiet = true;
    for (std::uint32_t at = at0;;) {
        add_precise_hooks();
        idle_reset();
        pending_ = Pending::None;
        cur_ = nullptr;
        update_deadline();
        resume_pc_ = hooks_->breakpoints.count(at) != 0 && at != next ? at : 1;
        last_breakpoint_ = 1;
        running_.store(true);
        const uc_err err = uc_emu_start(uc, at | 1u, kNoUntil, 0, 0);
        running_.store(false);
        finish_emu_start(err);
        if (halted()) break;
        at = pc();
        if (pending_ == Pending::Breakpoint && at == next) break;
    }
    hooks_->watch_quiet = false;
    remove_breakpoint(next);
    last_breakpoint_ = 1;
    pending_ = Pending::None;
    run_end_ = end;
    if (was_stop) stop_requested_.store(true);
    return !halted();
}

}  // namespace kestrel::emu
