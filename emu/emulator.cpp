/*
 * How the emulator times the firmware.
 *
 * Unicorn runs translated blocks; a block hook reports each block's address and
 * size before it runs. Each block is decoded once (thumb.h) into its cycle cost
 * and the list of its memory instructions with the cycle at which each one
 * starts. The hook adds the previous block's cost, plus one cycle when that
 * block ended in a conditional branch and this block is its target.
 *
 * A peripheral access arrives in an MMIO callback where Unicorn's PC is still
 * the block's start, but the general registers are up to date (Unicorn writes
 * them back before any access that may fault). So the callback finds its
 * instruction among the block's remaining memory instructions: the only one of
 * the right direction and size, or else the first whose effective address,
 * computed from the current registers, is the address accessed. The block keeps
 * a cursor, so two stores to the same register are told apart by order. Where
 * a register of an earlier candidate may have changed since it ran, two
 * candidates can both match; such an access is counted as ambiguous and the
 * block gets a code hook on each of its instructions, which gives the exact PC
 * from then on. The access then happens at block start + the instruction's
 * offset + its data phase (the end of a single load or store).
 *
 * Virtual time = cycles / core clock, kept exactly: a base (cycle, ns) pair is
 * moved whenever the clock changes, and ns = base_ns + (cycles - base_cycle) *
 * 1e9 / hz, rounded down.
 */
#include "emulator.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include "thumb.h"

namespace kestrel::emu {

namespace {

__extension__ using u128 = unsigned __int128;

constexpr std::uint64_t kNsPerSecond = 1000000000ull;
/* No Thumb code can start here: uc_emu_start's `until` that is never reached. */
constexpr std::uint64_t kNoUntil = 0xFFFFFFFEull;

uc_engine *engine(void *p) {
    return static_cast<uc_engine *>(p);
}

std::string hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08" PRIx32, v);
    return buf;
}

std::string seconds(sim::Nanos ns) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%" PRIu64 ".%09" PRIu64 " s", ns / kNsPerSecond, ns % kNsPerSecond);
    return buf;
}

std::string mhz(std::uint32_t hz) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g MHz", hz / 1e6);
    return buf;
}

bool in_ram(std::uint32_t addr) {
    return addr - kRamBase < kRamSize;
}
bool in_flash(std::uint32_t addr) {
    return addr < kFlashSize;
}

}  // namespace

const char *to_string(FaultKind kind) {
    switch (kind) {
        case FaultKind::ClockGateOff:
            return "clock gate off";
        case FaultKind::BoardUnmapped:
            return "unmapped peripheral address";
        case FaultKind::Watchdog:
            return "watchdog";
        case FaultKind::Unmapped:
            return "unmapped address";
        case FaultKind::HardFault:
            return "HardFault";
        case FaultKind::StackOverflow:
            return "stack overflow";
        case FaultKind::Lockup:
            return "lock-up";
        case FaultKind::Spin:
            return "spinning for ever";
        case FaultKind::Sleep:
            return "asleep for ever";
        case FaultKind::Internal:
            return "emulator error";
    }
    return "?";
}

const char *to_string(StopReason reason) {
    switch (reason) {
        case StopReason::TimeReached:
            return "time reached";
        case StopReason::Breakpoint:
            return "breakpoint";
        case StopReason::StopRequested:
            return "stop requested";
        case StopReason::Halted:
            return "halted";
    }
    return "?";
}

std::string CpuRegisters::format() const {
    static const char *const kNames[16] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                           "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
    std::string out;
    char buf[32];
    for (unsigned i = 0; i < 16; ++i) {
        std::snprintf(buf, sizeof buf, "  %-3s %08" PRIx32, kNames[i], r[i]);
        out += buf;
        if (i % 4 == 3) out += '\n';
    }
    std::snprintf(buf, sizeof buf, "  xpsr %08" PRIx32, xpsr);
    out += buf;
    std::snprintf(buf, sizeof buf, "  primask %" PRIu32 "\n", primask);
    out += buf;
    return out;
}

/* ---- blocks ------------------------------------------------------------- */

struct Emulator::Block {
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
    std::uint32_t sp_down_pc = 0;
    std::vector<Op> ops;
    bool precise = false;
    Block *succ[2] = {nullptr, nullptr};  // last block run after this one: [0] other, [1] the branch target
};

struct Emulator::Hooks {
    uc_hook block = 0, intr = 0, invalid = 0, sbrk = 0;
    struct Breakpoint {
        uc_hook hook = 0;
        unsigned refs = 0;
    };
    std::map<std::uint32_t, Breakpoint> breakpoints;
    std::vector<uc_hook> precise;
    std::deque<Block> blocks;
    std::vector<Block *> flash_table = std::vector<Block *>(kFlashSize / 2, nullptr);
    std::vector<Block *> ram_table = std::vector<Block *>(kRamSize / 2, nullptr);
    std::vector<Block *> precise_todo;
    std::vector<std::uint32_t> handlers;  // default handler entry points
};

/* ---- Unicorn callbacks -------------------------------------------------- */

namespace {

template <std::uint32_t kBase>
std::uint64_t mmio_read_cb(uc_engine *, std::uint64_t offset, unsigned size, void *user);
template <std::uint32_t kBase>
void mmio_write_cb(uc_engine *, std::uint64_t offset, unsigned size, std::uint64_t value, void *user);

}  // namespace

// The callbacks need the private members; they are thin trampolines.
struct EmulatorAccess {
    static void block(Emulator &e, std::uint32_t a, std::uint32_t s) { e.on_block(a, s); }
    static void code(Emulator &e, std::uint32_t a) { e.on_code(a); }
    static void precise(Emulator &e, std::uint32_t a) { e.on_precise(a); }
    static void sbrk(Emulator &e) { e.on_sbrk(); }
    static std::uint32_t read(Emulator &e, std::uint32_t a, unsigned s) { return e.mmio_read(a, s); }
    static void write(Emulator &e, std::uint32_t a, unsigned s, std::uint32_t v) { e.mmio_write(a, s, v); }
    static bool invalid(Emulator &e, int type, std::uint32_t a, int s) { return e.on_unmapped(type, a, s); }
    static void intr(Emulator &e, std::uint32_t n) { e.on_interrupt(n); }
    static void failed(Emulator &e, const char *what) {
        e.raise(FaultKind::Internal, e.cur_ != nullptr ? e.cur_->start : e.pc(),
                std::string("the emulator or the board model failed: ") + what);
    }
};

namespace {

/* No exception may unwind through Unicorn's C code: one from the board model
 * (or the emulator) ends the run as an emulator fault instead. */
template <class F>
auto guarded(void *user, F &&f, decltype(f()) fallback) -> decltype(f()) {
    try {
        return f();
    } catch (const std::exception &ex) {
        EmulatorAccess::failed(*static_cast<Emulator *>(user), ex.what());
    } catch (...) {
        EmulatorAccess::failed(*static_cast<Emulator *>(user), "unknown exception");
    }
    return fallback;
}

void block_cb(uc_engine *, std::uint64_t addr, std::uint32_t size, void *user) {
    // The hot path: nothing in it throws but a bad_alloc while decoding a new block.
    try {
        EmulatorAccess::block(*static_cast<Emulator *>(user), static_cast<std::uint32_t>(addr), size);
    } catch (const std::exception &ex) {
        EmulatorAccess::failed(*static_cast<Emulator *>(user), ex.what());
    }
}
void code_cb(uc_engine *, std::uint64_t addr, std::uint32_t, void *user) {
    guarded(
        user,
        [&] {
            return (EmulatorAccess::code(*static_cast<Emulator *>(user), static_cast<std::uint32_t>(addr)),
                    0);
        },
        0);
}
void precise_cb(uc_engine *, std::uint64_t addr, std::uint32_t, void *user) {
    EmulatorAccess::precise(*static_cast<Emulator *>(user), static_cast<std::uint32_t>(addr));
}
void sbrk_cb(uc_engine *, std::uint64_t, std::uint32_t, void *user) {
    EmulatorAccess::sbrk(*static_cast<Emulator *>(user));
}
bool invalid_cb(uc_engine *, uc_mem_type type, std::uint64_t addr, int size, std::int64_t, void *user) {
    return guarded(
        user,
        [&] {
            return EmulatorAccess::invalid(*static_cast<Emulator *>(user), type,
                                           static_cast<std::uint32_t>(addr), size);
        },
        false);
}
void intr_cb(uc_engine *, std::uint32_t intno, void *user) {
    guarded(
        user, [&] { return (EmulatorAccess::intr(*static_cast<Emulator *>(user), intno), 0); }, 0);
}

template <std::uint32_t kBase>
std::uint64_t mmio_read_cb(uc_engine *, std::uint64_t offset, unsigned size, void *user) {
    return guarded(
        user,
        [&] {
            return std::uint64_t{EmulatorAccess::read(*static_cast<Emulator *>(user),
                                                      kBase + static_cast<std::uint32_t>(offset), size)};
        },
        std::uint64_t{0});
}
template <std::uint32_t kBase>
void mmio_write_cb(uc_engine *, std::uint64_t offset, unsigned size, std::uint64_t value, void *user) {
    guarded(
        user,
        [&] {
            EmulatorAccess::write(*static_cast<Emulator *>(user), kBase + static_cast<std::uint32_t>(offset),
                                  size, static_cast<std::uint32_t>(value));
            return 0;
        },
        0);
}

void check(uc_err err, const char *what) {
    if (err != UC_ERR_OK) throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
}

}  // namespace

/* ---- construction ------------------------------------------------------- */

Emulator::Emulator(sim::Board &board, ElfImage image, Options options)
    : board_(board),
      image_(std::move(image)),
      options_(options),
      flash_(new std::uint8_t[kFlashSize]),
      ram_(new std::uint8_t[kRamSize]),
      hooks_(std::make_unique<Hooks>()) {
    if (!(options_.speed > 0.0)) throw std::invalid_argument("emulator: pacing speed must be positive");
    load();  // before Unicorn exists: a bad image throws with nothing to clean up

    uc_engine *uc = nullptr;
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc), "open");
    uc_ = uc;
    try {
        check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M0), "cpu model");
        map_memory();
        check(uc_hook_add(uc, &hooks_->block, UC_HOOK_BLOCK, reinterpret_cast<void *>(block_cb), this, 1, 0),
              "block hook");
        check(uc_hook_add(uc, &hooks_->intr, UC_HOOK_INTR, reinterpret_cast<void *>(intr_cb), this, 1, 0),
              "interrupt hook");
        check(uc_hook_add(uc, &hooks_->invalid, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(invalid_cb),
                          this, 1, 0),
              "memory hook");
        if (auto a = image_.address_of("_sbrk")) {
            check(
                uc_hook_add(uc, &hooks_->sbrk, UC_HOOK_CODE, reinterpret_cast<void *>(sbrk_cb), this, *a, *a),
                "sbrk hook");
        }
    } catch (...) {
        uc_close(uc);
        throw;
    }
    for (const char *name : {"Default_Handler", "HardFault_Handler", "NMI_Handler"}) {
        if (auto a = image_.address_of(name)) hooks_->handlers.push_back(*a);
    }
    auto sym = [this](const char *name) { return image_.address_of(name).value_or(0); };
    stack_limit_ = sym("__stack_limit");
    stack_top_ = sym("__StackTop");
    if (stack_limit_ == 0 || stack_top_ <= stack_limit_) stack_limit_ = stack_top_ = 0;
    heap_start_ = sym("__heap_start");
    heap_end_ = sym("__heap_end");
    if (heap_start_ == 0 || heap_end_ < heap_start_) heap_start_ = heap_end_ = 0;
    sbrk_break_ = heap_start_;

    hz_ = board_.core_hz();
    if (hz_ == 0) hz_ = 1;  // a stopped clock would never advance time; the board reports such states itself
    base_ns_ = board_.now();
    board_faults_seen_ = board_.faults().size();
    reset_core();
}

Emulator::~Emulator() {
    if (uc_ != nullptr) uc_close(engine(uc_));
}

void Emulator::load() {
    std::memset(flash_.get(), 0xFF, kFlashSize);  // erased flash
    for (std::uint32_t i = 0; i < kRamSize; i += 4) std::memcpy(ram_.get() + i, &kPaintWord, 4);
    for (const ElfSegment &seg : image_.segments()) {
        if (seg.data.empty()) continue;
        const std::uint32_t n = static_cast<std::uint32_t>(seg.data.size());
        std::uint8_t *dst = nullptr;
        if (in_flash(seg.paddr) && n <= kFlashSize - seg.paddr) {
            dst = flash_.get() + seg.paddr;
        } else if (in_ram(seg.paddr) && n <= kRamSize - (seg.paddr - kRamBase)) {
            dst = ram_.get() + (seg.paddr - kRamBase);
        } else {
            throw ElfError(image_.origin() + ": a segment of " + std::to_string(n) + " bytes at " +
                           hex32(seg.paddr) + " lies outside flash and RAM");
        }
        std::memcpy(dst, seg.data.data(), n);
    }
}

void Emulator::map_memory() {
    uc_engine *uc = engine(uc_);
    check(uc_mem_map_ptr(uc, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.get()), "map flash");
    check(uc_mem_map_ptr(uc, kRamBase, kRamSize, UC_PROT_ALL, ram_.get()), "map RAM");
    check(uc_mmio_map(uc, kPeripheralBase, kPeripheralSize, mmio_read_cb<kPeripheralBase>, this,
                      mmio_write_cb<kPeripheralBase>, this),
          "map peripherals");
    check(uc_mmio_map(uc, kPpbBase, kPpbSize, mmio_read_cb<kPpbBase>, this, mmio_write_cb<kPpbBase>, this),
          "map private peripheral bus");
}

void Emulator::reset_core() {
    uc_engine *uc = engine(uc_);
    std::uint32_t zero = 0;
    for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) uc_reg_write(uc, r, &zero);
    std::uint32_t sp = 0, pc = 0;
    std::memcpy(&sp, flash_.get(), 4);
    std::memcpy(&pc, flash_.get() + 4, 4);
    std::uint32_t lr = 0xFFFFFFFFu;
    uc_reg_write(uc, UC_ARM_REG_LR, &lr);
    uc_reg_write(uc, UC_ARM_REG_SP, &sp);
    uc_reg_write(uc, UC_ARM_REG_MSP, &sp);
    std::uint32_t xpsr = 1u << 24;  // Thumb
    uc_reg_write(uc, UC_ARM_REG_XPSR, &xpsr);
    std::uint32_t pc_even = pc & ~1u;
    uc_reg_write(uc, UC_ARM_REG_PC, &pc_even);

    // The chip locks up at once on a reset vector that is not Thumb code or a
    // stack pointer that is not word-aligned.
    CpuRegisters regs = registers();
    if ((pc & 1u) == 0 || !(in_flash(pc_even) || in_ram(pc_even))) {
        raise(FaultKind::Lockup, pc_even,
              "reset vector " + hex32(pc) + " is not a Thumb address in flash or RAM", &regs);
    } else if ((sp & 3u) != 0) {
        raise(FaultKind::Lockup, pc_even, "initial stack pointer " + hex32(sp) + " is not word-aligned",
              &regs);
    }
}

/* ---- time --------------------------------------------------------------- */

sim::Nanos Emulator::time_at(std::uint64_t cycle) const {
    if (cycle <= base_cycle_) return base_ns_;
    const std::uint64_t d = cycle - base_cycle_;
    // The base moves every virtual second, so 64 bits nearly always do.
    if (d < (1ull << 34)) return base_ns_ + d * kNsPerSecond / hz_;
    return base_ns_ + static_cast<sim::Nanos>(static_cast<u128>(d) * kNsPerSecond / hz_);
}

std::uint64_t Emulator::cycle_at(sim::Nanos t) const {
    if (t <= base_ns_) return base_cycle_;
    const std::uint64_t d = t - base_ns_;
    if (d < (1ull << 32)) return base_cycle_ + (d * hz_ + kNsPerSecond - 1) / kNsPerSecond;
    const u128 c = (static_cast<u128>(d) * hz_ + kNsPerSecond - 1) / kNsPerSecond;
    const u128 limit = UINT64_MAX - base_cycle_;
    return c >= limit ? UINT64_MAX : base_cycle_ + static_cast<std::uint64_t>(c);
}

sim::Nanos Emulator::now() const {
    return time_at(cycles_);
}

void Emulator::rebase(std::uint64_t cycle) {
    base_ns_ = time_at(cycle);
    base_cycle_ = cycle;
}

void Emulator::update_deadline() {
    // Hooks to add or a stop asked for: the very next block hook sees to it.
    if (!hooks_->precise_todo.empty() || stop_requested_.load(std::memory_order_relaxed)) {
        deadline_.store(0, std::memory_order_relaxed);
        return;
    }
    // At least once a virtual second, to move the time base on.
    const sim::Nanos target = std::min({run_end_, board_.clock().next_event(), base_ns_ + kNsPerSecond});
    if (target != deadline_for_ || base_cycle_ != deadline_base_) {
        deadline_for_ = target;
        deadline_base_ = base_cycle_;
        deadline_cycle_ = cycle_at(target);
    }
    deadline_.store(deadline_cycle_, std::memory_order_relaxed);
}

/* ---- blocks ------------------------------------------------------------- */

Emulator::Block *Emulator::lookup(std::uint32_t addr, std::uint32_t size) {
    Block **slot = nullptr;
    if (in_flash(addr)) {
        slot = &hooks_->flash_table[addr >> 1];
    } else if (in_ram(addr)) {
        slot = &hooks_->ram_table[(addr - kRamBase) >> 1];
    }
    if (slot != nullptr && *slot != nullptr && (*slot)->size == size) return *slot;
    Block *b = decode_block(addr, size);
    if (slot != nullptr) *slot = b;
    return b;
}

Emulator::Block *Emulator::decode_block(std::uint32_t addr, std::uint32_t size) {
    Block &b = hooks_->blocks.emplace_back();
    ++stats_.decoded_blocks;
    b.start = addr;
    b.size = size;
    const std::uint8_t *mem = nullptr;
    std::uint32_t avail = 0;
    if (in_flash(addr)) {
        mem = flash_.get() + addr;
        avail = kFlashSize - addr;
    } else if (in_ram(addr)) {
        mem = ram_.get() + (addr - kRamBase);
        avail = kRamSize - (addr - kRamBase);
    }
    if (mem == nullptr || avail < size) {
        b.cycles = size / 2;  // cannot happen for code Unicorn fetched; keep time moving regardless
        return &b;
    }
    auto half = [&](std::uint32_t off) -> std::uint16_t {
        return off + 1 < avail ? static_cast<std::uint16_t>(mem[off] | (mem[off + 1] << 8)) : 0;
    };

    std::vector<thumb::Insn> insns;
    std::uint32_t cycles = 0;
    // Registers r0-r7 whose value follows from the block's own code (literal
    // loads of peripheral base addresses, small constants): accesses through
    // them have a fixed address and need no look at the registers.
    std::uint32_t known = 0;
    std::uint32_t value[8] = {};
    for (std::uint32_t off = 0; off < size;) {
        const std::uint16_t hw1 = half(off);
        const thumb::Insn in = thumb::decode(addr + off, hw1, half(off + 2));
        if (in.access != thumb::Access::None) {
            Block::Op op;
            op.pc = addr + off;
            op.offset = static_cast<std::uint16_t>(std::min<std::uint32_t>(cycles, 0xFFFF));
            op.index = static_cast<std::uint16_t>(insns.size());
            op.insn = in;
            const auto k = [&](unsigned r) { return r < 8 && (known >> r & 1u); };
            switch (in.mode) {
                case thumb::Mode::Literal:
                    op.fixed = true;
                    op.ea = in.imm;
                    break;
                case thumb::Mode::BaseImm:
                case thumb::Mode::Multiple:
                    if (k(in.base)) {
                        op.fixed = true;
                        op.ea = value[in.base] + (in.mode == thumb::Mode::BaseImm ? in.imm : 0);
                    }
                    break;
                case thumb::Mode::BaseReg:
                    if (k(in.base) && k(in.index)) {
                        op.fixed = true;
                        op.ea = value[in.base] + value[in.index];
                    }
                    break;
                default:
                    break;
            }
            b.ops.push_back(op);
        }
        // What this instruction leaves in r0-r7.
        {
            const std::uint8_t rd = hw1 & 7, rn = (hw1 >> 3) & 7, r8 = (hw1 >> 8) & 7;
            std::uint32_t nk = known & ~static_cast<std::uint32_t>(in.writes & 0xFF);
            auto set = [&](unsigned r, std::uint32_t v) {
                value[r] = v;
                nk |= 1u << r;
            };
            const auto k = [&](unsigned r) { return (known >> r & 1u) != 0; };
            if (in.mode == thumb::Mode::Literal) {
                set(r8, read32(in.imm));
            } else if ((hw1 & 0xF800) == 0x2000) {  // MOVS rd, #imm8
                set(r8, hw1 & 0xFFu);
            } else if ((hw1 & 0xF000) == 0x3000 && k(r8)) {  // ADDS/SUBS rd, #imm8
                set(r8, (hw1 & 0x0800) ? value[r8] - (hw1 & 0xFFu) : value[r8] + (hw1 & 0xFFu));
            } else if ((hw1 & 0xFC00) == 0x1C00 && k(rn)) {  // ADDS/SUBS rd, rn, #imm3
                const std::uint32_t imm = (hw1 >> 6) & 7u;
                set(rd, (hw1 & 0x0200) ? value[rn] - imm : value[rn] + imm);
            } else if ((hw1 & 0xF800) == 0x0000 && k(rn)) {  // LSLS rd, rm, #imm5 (MOVS rd, rm)
                set(rd, value[rn] << ((hw1 >> 6) & 0x1F));
            } else if ((hw1 & 0xFF00) == 0x4600 && (hw1 & 0x80) == 0 && (hw1 & 0x40) == 0 && k(rn)) {
                set(rd, value[rn]);                 // MOV rd, rm (low registers)
            } else if ((hw1 & 0xF800) == 0xA000) {  // ADR
                set(r8, ((addr + off + 4) & ~3u) + (hw1 & 0xFFu) * 4);
            }
            known = nk;
        }
        if (in.sp_down && !(b.flags & Block::kSpCheck)) {
            b.flags |= Block::kSpCheck;
            b.sp_down_pc = addr + off;
        }
        if (in.primask) b.flags |= Block::kPrimask;
        if (in.flow == thumb::Flow::Sleep) b.flags |= Block::kSleep;
        const bool last = off + in.length >= size;
        if (last && in.flow == thumb::Flow::CondBranch) {
            b.cond_target = in.target;
            b.cond_hw = hw1;
            if (in.target == addr + off + 2) b.flags |= Block::kAmbiguousBranch;
        }
        if (last && off == 0 && in.flow == thumb::Flow::Branch && in.target == addr) b.entry |= Block::kSpin;
        cycles += in.cycles;
        insns.push_back(in);
        off += in.length;
    }
    b.cycles = cycles;
    if (std::find(hooks_->handlers.begin(), hooks_->handlers.end(), addr) != hooks_->handlers.end()) {
        b.entry |= Block::kHandler;
    }

    // Where a candidate's address registers change later in the block, its
    // address computed afterwards means nothing: a later access could match it.
    for (Block::Op &op : b.ops) {
        const std::uint16_t regs = op.insn.address_regs();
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
            if (!b.ops[m].fixed && a.access == c.access && a.size == c.size &&
                b.ops[j].index >= b.ops[m].stale_from) {
                b.ops[m].may_alias = true;
            }
        }
    }
    return &b;
}

std::uint32_t Emulator::cycle_offset(const Block &b, std::uint32_t addr) const {
    const std::uint8_t *mem = nullptr;
    std::uint32_t avail = 0;
    if (in_flash(b.start)) {
        mem = flash_.get() + b.start;
        avail = kFlashSize - b.start;
    } else if (in_ram(b.start)) {
        mem = ram_.get() + (b.start - kRamBase);
        avail = kRamSize - (b.start - kRamBase);
    }
    auto half = [&](std::uint32_t o) {
        return o + 1 < avail ? static_cast<std::uint16_t>(mem[o] | (mem[o + 1] << 8)) : std::uint16_t{0};
    };
    std::uint32_t cycles = 0;
    for (std::uint32_t off = 0; mem != nullptr && off < b.size && b.start + off < addr;) {
        const thumb::Insn in = thumb::decode(b.start + off, half(off), half(off + 2));
        cycles += in.cycles;
        off += in.length;
    }
    return cycles;
}

/* The hot path: once per executed block. */
inline void Emulator::on_block(std::uint32_t addr, std::uint32_t size) {
    Block *b = nullptr;
    if (Block *p = cur_) {
        cycles_ += p->cycles + (p->cond_target == addr ? 1u : 0u);
        if (p->flags) after_block(*p, addr);
        // Most blocks go on to the same one or two blocks every time.
        Block *const s = p->succ[addr == p->cond_target];
        if (s != nullptr && s->start == addr && s->size == size) {
            b = s;
        } else {
            b = lookup(addr, size);
            p->succ[addr == p->cond_target] = b;
        }
    } else {
        b = lookup(addr, size);
    }
    cur_ = b;
    block_start_ = cycles_;
    cursor_ = 0;
    exact_pc_ = 0;
    ++stats_.blocks;
    // A breakpoint there stops first (once resumed from it, the fault is raised).
    if (b->entry && (resume_pc_ == addr || hooks_->breakpoints.count(addr) == 0)) {
        if (b->entry & Block::kHandler) {
            const ElfSymbol *s = image_.symbol_at(addr);
            raise(FaultKind::HardFault, addr,
                  "the firmware entered its default exception handler " +
                      (s != nullptr ? s->pretty : std::string("(no symbol)")) + ", which spins for ever");
        } else {
            raise(FaultKind::Spin, addr, "a branch to itself: with no interrupt enabled the core stays here");
        }
    }
    if (cycles_ >= deadline_.load(std::memory_order_relaxed)) on_deadline();
}

void Emulator::after_block(const Block &b, std::uint32_t next) {
    uc_engine *uc = engine(uc_);
    if (b.flags & Block::kAmbiguousBranch) {
        std::uint32_t xpsr = 0;
        uc_reg_read(uc, UC_ARM_REG_XPSR, &xpsr);
        if (!thumb::condition_passed(b.cond_hw, xpsr)) --cycles_;  // the hot path counted it taken
    }
    if (b.flags & Block::kPrimask) {
        std::uint32_t primask = 0;
        uc_reg_read(uc, UC_ARM_REG_PRIMASK, &primask);
        board_.set_primask((primask & 1u) != 0);
    }
    if (b.flags & Block::kSpCheck) {
        const std::uint32_t sp = read_reg(UC_ARM_REG_SP);
        lowest_sp_ = std::min(lowest_sp_, sp);
        if (stack_limit_ != 0 && sp < stack_limit_) {
            raise(FaultKind::StackOverflow, b.sp_down_pc,
                  "SP " + hex32(sp) + " is " + std::to_string(stack_limit_ - sp) +
                      " bytes below the stack reservation " + hex32(stack_limit_) + "-" + hex32(stack_top_));
        }
    }
    (void)next;
}

/*
 * The block hook's slow path, before the block runs: due board events, the end
 * of the run, a stop request, hooks to add. Unicorn honours a stop asked for
 * here before the block's first instruction (but its PC may then be stale, so
 * finish_emu_start puts the block's address back).
 */
void Emulator::on_deadline() {
    if (cycles_ - base_cycle_ >= hz_) {  // whole seconds: exact
        const std::uint64_t seconds = (cycles_ - base_cycle_) / hz_;
        base_cycle_ += seconds * hz_;
        base_ns_ += seconds * kNsPerSecond;
    }
    const sim::Nanos t = time_at(cycles_);
    if (board_.clock().next_event() <= t) {
        board_.advance_to(std::min(t, run_end_));  // no further than the run goes
        after_access(cycles_, cur_->start, 0, false, 0);
    }
    if (pending_ == Pending::None) {
        Pending stop = Pending::None;
        if (stop_requested_.load()) {
            stop = Pending::Stop;
        } else if (!hooks_->precise_todo.empty()) {
            stop = Pending::Refresh;
        } else if (t >= run_end_) {
            stop = Pending::Time;
        }
        if (stop != Pending::None) {
            pending_ = stop;
            stop_pc_ = cur_->start;
            stop_emulation();
        }
    }
    update_deadline();
    if (pending_ != Pending::None) deadline_.store(UINT64_MAX, std::memory_order_relaxed);
}

void Emulator::on_code(std::uint32_t addr) {
    if (addr == resume_pc_) {  // the breakpoint we are resuming from
        resume_pc_ = 1;
        return;
    }
    resume_pc_ = 1;
    if (pending_ != Pending::None) return;
    pending_ = Pending::Breakpoint;
    stop_pc_ = addr;
    stop_emulation();
}

void Emulator::on_precise(std::uint32_t addr) {
    exact_pc_ = addr;
}

void Emulator::on_sbrk() {
    const std::int32_t incr = static_cast<std::int32_t>(read_reg(UC_ARM_REG_R0));
    sbrk_seen_ = true;
    const std::int64_t next = static_cast<std::int64_t>(sbrk_break_) + incr;
    // The same test as the firmware's _sbrk: a request beyond the reservation fails.
    if (heap_end_ == 0 || (next >= heap_start_ && next <= heap_end_)) {
        sbrk_break_ = static_cast<std::uint32_t>(next);
        sbrk_high_ = std::max(sbrk_high_, sbrk_break_);
    }
}

/* ---- peripheral accesses ------------------------------------------------ */

namespace {

/* Registers read on demand while matching one access. */
class RegCache {
  public:
    explicit RegCache(uc_engine *uc) : uc_(uc) {}
    std::uint32_t get(unsigned r) {
        if (!(valid_ & (1u << r))) {
            static constexpr int kIds[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                             UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                             UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                             UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_PC};
            uc_reg_read(uc_, kIds[r], &regs_[r]);
            valid_ |= 1u << r;
        }
        return regs_[r];
    }

  private:
    uc_engine *uc_;
    std::uint32_t regs_[16];  // valid where valid_ says so
    std::uint32_t valid_ = 0;
};

bool compatible(const thumb::Insn &in, bool write, unsigned size) {
    return in.access == (write ? thumb::Access::Store : thumb::Access::Load) && in.size == size;
}

/* First address the instruction accesses, from the registers of the moment. */
std::uint32_t start_address(const thumb::Insn &in, RegCache &regs) {
    switch (in.mode) {
        case thumb::Mode::BaseImm:
            return regs.get(in.base) + in.imm;
        case thumb::Mode::BaseReg:
            return regs.get(in.base) + regs.get(in.index);
        case thumb::Mode::Literal:
            return in.imm;
        case thumb::Mode::Multiple:
        case thumb::Mode::Pop:
            return regs.get(in.base);
        case thumb::Mode::Push:
            return regs.get(13) - 4u * in.count;
        case thumb::Mode::None:
            break;
    }
    return 0;
}

/* Whether the instruction's access covers addr; *word = transfer number. */
template <class Op>
bool covers(const Op &op, std::uint32_t addr, RegCache &regs, unsigned *word) {
    const thumb::Insn &in = op.insn;
    const std::uint32_t ea = op.fixed ? op.ea : start_address(in, regs);
    const unsigned transfers = in.count != 0 ? in.count : 1u;
    const std::uint32_t delta = addr - ea;
    if (delta % in.size != 0 || delta / in.size >= transfers) return false;
    *word = delta / in.size;
    return true;
}

}  // namespace

std::uint64_t Emulator::access_cycle(std::uint32_t addr, unsigned size, bool write, std::uint32_t *pc) {
    ++stats_.mmio_accesses;
    Block *b = cur_;
    if (b == nullptr) {
        ++stats_.unmatched_accesses;
        *pc = read_reg(UC_ARM_REG_PC);
        return cycles_;
    }
    const auto at = [&](const Block::Op &op, unsigned word) {
        *pc = op.pc;
        const unsigned phase = op.insn.count != 0 ? 2u + word : 2u;  // data phase of this transfer
        return block_start_ + op.offset + phase;
    };
    RegCache regs(engine(uc_));
    unsigned word = 0;

    if (b->precise && exact_pc_ != 0) {
        for (std::size_t i = 0; i < b->ops.size(); ++i) {
            if (b->ops[i].pc == exact_pc_) {
                if (!covers(b->ops[i], addr, regs, &word)) word = 0;
                return at(b->ops[i], word);
            }
        }
    }

    std::size_t first = b->ops.size(), count = 0;
    for (std::size_t i = cursor_; i < b->ops.size(); ++i) {
        if (compatible(b->ops[i].insn, write, size)) {
            if (count++ == 0) first = i;
        }
    }
    if (count == 0) {
        ++stats_.unmatched_accesses;
        *pc = b->start;
        return block_start_ + b->cycles;
    }
    std::size_t m = first;
    if (count == 1) {
        if (b->ops[m].insn.count != 0 && !covers(b->ops[m], addr, regs, &word)) word = 0;
    } else {
        m = b->ops.size();
        for (std::size_t i = first; i < b->ops.size(); ++i) {
            if (compatible(b->ops[i].insn, write, size) && covers(b->ops[i], addr, regs, &word)) {
                m = i;
                break;
            }
        }
        if (m == b->ops.size()) {
            ++stats_.unmatched_accesses;
            m = first;
            word = 0;
        } else if (b->ops[m].may_alias) {
            unsigned other = 0;
            for (std::size_t j = m + 1; j < b->ops.size(); ++j) {
                if (b->ops[j].index >= b->ops[m].stale_from && compatible(b->ops[j].insn, write, size) &&
                    covers(b->ops[j], addr, regs, &other)) {
                    ++stats_.ambiguous_accesses;
                    make_precise(*b);
                    break;
                }
            }
        }
    }
    const Block::Op &op = b->ops[m];
    const bool more_transfers = op.insn.count != 0 && word + 1u < op.insn.count;
    cursor_ = more_transfers ? m : m + 1;
    return at(op, word);
}

void Emulator::make_precise(Block &b) {
    if (b.precise) return;
    b.precise = true;
    // Hooks cannot be added under the running block: the run loop adds them
    // between two uc_emu_start calls.
    // Stopping inside an MMIO callback would leave Unicorn's state half-way
    // through the block: the next block hook does it.
    hooks_->precise_todo.push_back(&b);
    deadline_.store(0, std::memory_order_relaxed);
}

std::uint32_t Emulator::mmio_read(std::uint32_t addr, unsigned size) {
    std::uint32_t pc = 0;
    const std::uint64_t cycle = access_cycle(addr, size, false, &pc);
    board_.advance_to(time_at(cycle));
    const std::uint32_t value = board_.read(addr, size);
    after_access(cycle, pc, addr, false, size);
    return value;
}

void Emulator::mmio_write(std::uint32_t addr, unsigned size, std::uint32_t value) {
    std::uint32_t pc = 0;
    const std::uint64_t cycle = access_cycle(addr, size, true, &pc);
    board_.advance_to(time_at(cycle));
    board_.write(addr, size, value);
    after_access(cycle, pc, addr, true, size);
}

void Emulator::after_access(std::uint64_t cycle, std::uint32_t pc, std::uint32_t addr, bool write,
                            unsigned size) {
    const auto &faults = board_.faults();
    if (faults.size() > board_faults_seen_) {
        const sim::BoardFault bf = faults[board_faults_seen_];
        board_faults_seen_ = faults.size();
        FaultKind kind = FaultKind::Internal;
        switch (bf.kind) {
            case sim::BoardFault::Kind::ClockGateOff:
                kind = FaultKind::ClockGateOff;
                break;
            case sim::BoardFault::Kind::Unmapped:
                kind = FaultKind::BoardUnmapped;
                break;
            case sim::BoardFault::Kind::Watchdog:
                kind = FaultKind::Watchdog;
                break;
            case sim::BoardFault::Kind::Firmware:
                kind = FaultKind::HardFault;
                break;
        }
        CpuRegisters regs = registers();
        regs.r[15] = pc;
        const bool access = kind == FaultKind::ClockGateOff || kind == FaultKind::BoardUnmapped;
        raise(kind, pc, bf.message, &regs, access ? std::optional<std::uint32_t>(bf.address) : std::nullopt,
              bf.write, bf.size);
        set_fault_cycle(cycle);
        (void)addr;
        (void)write;
        (void)size;
    }
    // The core clock changes only through SIM (dividers) and MCG/OSC0 (whose
    // status the firmware polls while a switch is under way).
    const bool clock_regs = addr == 0 || addr - 0x40047000u < 0x2000u || addr - 0x40064000u < 0x2000u;
    if (clock_regs) {
        const std::uint32_t hz = board_.core_hz();
        if (hz != hz_ && hz != 0) {
            rebase(cycle);
            hz_ = hz;
        }
    }
    if (pending_ == Pending::None) update_deadline();
}

bool Emulator::on_unmapped(int type, std::uint32_t addr, int size) {
    const bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
    const bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
    std::uint32_t pc = addr;
    std::uint64_t cycle = cycles_;
    if (!fetch) {
        cycle = access_cycle(addr, static_cast<unsigned>(size), write, &pc);
        --stats_.mmio_accesses;
    }
    CpuRegisters regs = registers();
    regs.r[15] = pc;
    std::string what;
    FaultKind kind = FaultKind::Unmapped;
    if (fetch) {
        what = "instruction fetch from " + hex32(addr) +
               (type == UC_MEM_FETCH_PROT ? ": not executable memory"
                                          : ": nothing there (a jump to a bad address?)");
    } else if (type == UC_MEM_WRITE_PROT) {
        kind = FaultKind::HardFault;
        what = "write of " + std::to_string(size) + " bytes to flash at " + hex32(addr) +
               ": flash is read-only to the core (bus error)";
    } else {
        what = std::string(write ? "write of " : "read of ") + std::to_string(size) + " bytes at " +
               hex32(addr) + ": no memory or peripheral there";
    }
    raise(kind, pc, what, &regs, fetch ? std::nullopt : std::optional<std::uint32_t>(addr), write,
          static_cast<unsigned>(size));
    set_fault_cycle(cycle);
    return false;
}

void Emulator::on_interrupt(std::uint32_t intno) {
    const std::uint32_t pc = read_reg(UC_ARM_REG_PC);
    std::string what;
    switch (intno) {
        case 1:
            what = "undefined instruction";
            break;
        case 2:
            what = "SVC: the firmware has no SVC handler";
            break;
        case 7:
            what = "BKPT with no debugger attached";
            break;
        case 8:
            what = "exception return with no exception active";
            break;
        case 18:
            what = "invalid state: a branch to an address without the Thumb bit";
            break;
        case 22:
            what = "unaligned access";
            break;
        default:
            what = "CPU exception " + std::to_string(intno);
            break;
    }
    CpuRegisters regs = registers();
    raise(FaultKind::HardFault, pc, what, &regs);
    if (cur_ != nullptr && pc - cur_->start < cur_->size)
        set_fault_cycle(block_start_ + cycle_offset(*cur_, pc));
}

/* ---- faults ------------------------------------------------------------- */

std::uint32_t Emulator::read_reg(int reg) const {
    std::uint32_t v = 0;
    uc_reg_read(engine(uc_), reg, &v);
    return v;
}

bool Emulator::hard_fault_is_lockup(const CpuRegisters &regs, std::string *why) const {
    const std::uint32_t sp = regs.r[13];
    if ((sp & 3u) != 0 || !in_ram(sp - 32) || !(in_ram(sp - 1) || sp == kRamBase + kRamSize)) {
        *why = "the exception frame cannot be stacked at SP " + hex32(sp);
        return true;
    }
    std::uint32_t vector = 0;
    std::memcpy(&vector, flash_.get() + 12, 4);
    if ((vector & 1u) == 0 || !(in_flash(vector & ~1u) || in_ram(vector & ~1u))) {
        *why = "the HardFault vector " + hex32(vector) + " is not a Thumb address in memory";
        return true;
    }
    return false;
}

void Emulator::raise(FaultKind kind, std::uint32_t pc, std::string message, const CpuRegisters *regs,
                     std::optional<std::uint32_t> access_addr, bool write, unsigned size) {
    if (fault_) return;  // the first fault is the one that counts
    Fault f;
    f.regs = regs != nullptr ? *regs : registers();
    f.regs.r[15] = pc;
    if (kind == FaultKind::HardFault || kind == FaultKind::Unmapped) {
        std::string why;
        if (hard_fault_is_lockup(f.regs, &why)) {
            message += "; and the core cannot take the HardFault: " + why;
            kind = FaultKind::Lockup;
        }
    }
    f.kind = kind;
    f.cycle = cycles_;
    f.when = time_at(f.cycle);
    f.pc = pc;
    if (access_addr) {
        f.has_access = true;
        f.address = *access_addr;
        f.write = write;
        f.size = size;
    }
    f.message = std::move(message);
    fault_ = std::move(f);
    set_fault_cycle(fault_->cycle);
    pending_ = Pending::Fault;
    deadline_.store(UINT64_MAX, std::memory_order_relaxed);
    stop_emulation();
}

void Emulator::set_fault_cycle(std::uint64_t cycle) {
    if (!fault_) return;
    Fault &f = *fault_;
    f.cycle = cycle;
    f.when = time_at(cycle);
    f.report = std::string("FAULT (") + to_string(f.kind) + "): " + f.message + "\n";
    f.report += "  at " + seconds(f.when) + " (cycle " + std::to_string(f.cycle) + ", core clock " +
                mhz(hz_) + "), pc " + image_.describe(f.pc);
    if (f.has_access) {
        f.report += std::string(", ") + (f.write ? "write" : "read") + " of " + std::to_string(f.size) +
                    " bytes at " + hex32(f.address);
    }
    f.report += "\n";
    if (f.regs.r[14] != 0xFFFFFFFFu) f.report += "  lr " + image_.describe(f.regs.r[14] & ~1u) + "\n";
    f.report += f.regs.format();
}

void Emulator::stop_emulation() {
    if (running_.load()) uc_emu_stop(engine(uc_));
}

/* ---- run control -------------------------------------------------------- */

void Emulator::add_breakpoint(std::uint32_t addr) {
    addr &= ~1u;
    auto &bp = hooks_->breakpoints[addr];
    if (bp.refs++ > 0) return;
    uc_engine *uc = engine(uc_);
    check(uc_hook_add(uc, &bp.hook, UC_HOOK_CODE, reinterpret_cast<void *>(code_cb), this, addr, addr),
          "breakpoint");
    uc_ctl_remove_cache(uc, addr, addr + 2);
}

std::uint32_t Emulator::add_breakpoint(std::string_view symbol) {
    const auto a = image_.address_of(symbol);
    if (!a) throw std::invalid_argument("no symbol '" + std::string(symbol) + "' in " + image_.origin());
    add_breakpoint(*a);
    return *a;
}

void Emulator::remove_breakpoint(std::uint32_t addr) {
    addr &= ~1u;
    auto it = hooks_->breakpoints.find(addr);
    if (it == hooks_->breakpoints.end()) return;
    if (--it->second.refs > 0) return;
    uc_engine *uc = engine(uc_);
    uc_hook_del(uc, it->second.hook);
    uc_ctl_remove_cache(uc, addr, addr + 2);
    hooks_->breakpoints.erase(it);
}

void Emulator::request_stop() {
    // Taken up by the next block hook: a stop from anywhere else may leave the PC stale.
    stop_requested_.store(true);
    deadline_.store(0, std::memory_order_relaxed);
}

std::uint32_t Emulator::pc() const {
    return read_reg(UC_ARM_REG_PC);
}

CpuRegisters Emulator::registers() const {
    CpuRegisters regs;
    int ids[18];
    void *ptrs[18];
    for (int i = 0; i < 13; ++i) ids[i] = UC_ARM_REG_R0 + i;
    ids[13] = UC_ARM_REG_SP;
    ids[14] = UC_ARM_REG_LR;
    ids[15] = UC_ARM_REG_PC;
    ids[16] = UC_ARM_REG_XPSR;
    ids[17] = UC_ARM_REG_PRIMASK;
    for (int i = 0; i < 16; ++i) ptrs[i] = &regs.r[static_cast<std::size_t>(i)];
    ptrs[16] = &regs.xpsr;
    ptrs[17] = &regs.primask;
    uc_reg_read_batch(engine(uc_), ids, ptrs, 18);
    return regs;
}

std::uint32_t Emulator::read32(std::uint32_t addr) const {
    std::uint32_t v = 0;
    if (in_flash(addr) && addr <= kFlashSize - 4) {
        std::memcpy(&v, flash_.get() + addr, 4);
    } else if (in_ram(addr) && addr - kRamBase <= kRamSize - 4) {
        std::memcpy(&v, ram_.get() + (addr - kRamBase), 4);
    }
    return v;
}

bool Emulator::set_register(unsigned index, std::uint32_t value) {
    static constexpr int kIds[17] = {
        UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4,  UC_ARM_REG_R5,
        UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
        UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR};
    if (index >= 17) return false;
    if (index == 15) {
        value &= ~1u;
        // Moved elsewhere: a breakpoint at the new place must stop it.
        if (value != pc()) last_breakpoint_ = 1;
    }
    uc_reg_write(engine(uc_), kIds[index], &value);
    return true;
}

bool Emulator::write_memory(std::uint32_t addr, std::span<const std::uint8_t> bytes) {
    const std::uint64_t end = static_cast<std::uint64_t>(addr) + bytes.size();
    std::uint8_t *dst = nullptr;
    if (in_flash(addr) && end <= kFlashBase + kFlashSize) {
        dst = flash_.get() + addr;
    } else if (in_ram(addr) && end <= std::uint64_t{kRamBase} + kRamSize) {
        dst = ram_.get() + (addr - kRamBase);
    }
    if (dst == nullptr) return false;
    if (bytes.empty()) return true;
    std::memcpy(dst, bytes.data(), bytes.size());
    // Blocks decoded from these bytes are stale; a flash write may also change
    // literals that blocks elsewhere took their base addresses from.
    const bool flash = in_flash(addr);
    for (Block &b : hooks_->blocks) {
        if (b.start & 1u) continue;  // already dropped
        if (!flash && (b.start >= end || b.start + b.size <= addr)) continue;
        Block **slot = in_flash(b.start) ? &hooks_->flash_table[b.start >> 1]
                       : in_ram(b.start) ? &hooks_->ram_table[(b.start - kRamBase) >> 1]
                                         : nullptr;
        if (slot != nullptr && *slot == &b) *slot = nullptr;
        b.start = 1;  // no block starts at an odd address: successor links to it never match
    }
    if (flash) {
        uc_ctl_remove_cache(engine(uc_), kFlashBase, kFlashBase + kFlashSize);
    } else {
        uc_ctl_remove_cache(engine(uc_), addr, static_cast<std::uint32_t>(end));
    }
    return true;
}

StopReason Emulator::run_until(sim::Nanos t) {
    if (halted()) return StopReason::Halted;
    const auto wall0 = std::chrono::steady_clock::now();
    const sim::Nanos v0 = now();
    const sim::Nanos slice = std::max<sim::Nanos>(options_.pacing_slice, 1);
    // Without pacing, slices only bound the reaction to request_stop().
    const sim::Nanos step = options_.pacing == Pacing::WallClock ? slice : 20 * slice;
    StopReason r = StopReason::TimeReached;
    for (;;) {
        const sim::Nanos from = std::max(now(), board_.now());
        const sim::Nanos end = t > from && t - from > step ? from + step : t;
        r = run_slice(end);
        if (r != StopReason::TimeReached || end >= t) break;
        if (options_.pacing == Pacing::WallClock) {
            const double wall = static_cast<double>(now() - v0) / 1e9 / options_.speed;
            std::this_thread::sleep_until(wall0 +
                                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                              std::chrono::duration<double>(wall)));
        }
    }
    stats_.wall_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    return r;
}

StopReason Emulator::run_slice(sim::Nanos t) {
    uc_engine *uc = engine(uc_);
    // The board may have been moved on without the core (a test driving it
    // directly): the core has been stalled meanwhile.
    if (board_.now() > now()) {
        base_ns_ = board_.now();
        base_cycle_ = cycles_;
    }
    for (;;) {
        if (stop_requested_.exchange(false)) return StopReason::StopRequested;
        for (Block *b : hooks_->precise_todo) {
            uc_hook h = 0;
            check(uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void *>(precise_cb), this, b->start,
                              b->start + b->size - 1),
                  "precise hook");
            hooks_->precise.push_back(h);
            uc_ctl_remove_cache(uc, b->start, b->start + b->size);
        }
        hooks_->precise_todo.clear();
        if (now() >= t) {
            board_.advance_to(t);
            after_access(cycles_, pc(), 0, false, 0);
            return halted() ? StopReason::Halted : StopReason::TimeReached;
        }

        run_end_ = t;
        pending_ = Pending::None;
        cur_ = nullptr;
        update_deadline();
        const std::uint32_t start = pc();
        // Resuming from a breakpoint: its code hook is passed once.
        resume_pc_ = start == last_breakpoint_ && hooks_->breakpoints.count(start) != 0 ? start : 1;
        last_breakpoint_ = 1;
        running_.store(true);
        // A request that came after the check above but before Unicorn ran.
        if (stop_requested_.exchange(false)) {
            running_.store(false);
            return StopReason::StopRequested;
        }
        const uc_err err = uc_emu_start(uc, start | 1u, kNoUntil, 0, 0);
        running_.store(false);
        finish_emu_start(err);
        switch (pending_) {
            case Pending::Fault:
                return StopReason::Halted;
            case Pending::Breakpoint:
                return StopReason::Breakpoint;
            case Pending::Stop:
                stop_requested_.store(false);
                return StopReason::StopRequested;
            case Pending::Time:
            case Pending::Refresh:
            case Pending::None:
                break;
        }
        if (halted()) return StopReason::Halted;
    }
}

void Emulator::finish_emu_start(int err_code) {
    const uc_err err = static_cast<uc_err>(err_code);
    uc_engine *uc = engine(uc_);
    switch (pending_) {
        case Pending::Breakpoint:
        case Pending::Time:
        case Pending::Stop:
        case Pending::Refresh: {
            // Stopped before the instruction at stop_pc_ ran: the code hook of a
            // breakpoint, or the block hook of the block starting there.
            if (cur_ != nullptr && stop_pc_ != cur_->start)
                cycles_ = block_start_ + cycle_offset(*cur_, stop_pc_);
            cur_ = nullptr;
            if (pending_ == Pending::Breakpoint) last_breakpoint_ = stop_pc_;
            std::uint32_t pc_fixed = stop_pc_;
            uc_reg_write(uc, UC_ARM_REG_PC, &pc_fixed);
            return;
        }
        case Pending::Fault:
            if (fault_) cycles_ = std::max(cycles_, fault_->cycle);
            cur_ = nullptr;
            return;
        case Pending::None:
            break;
    }
    const std::uint32_t pc_now = pc();
    if (err != UC_ERR_OK) {
        CpuRegisters regs = registers();
        std::string what = std::string("Unicorn stopped: ") + uc_strerror(err);
        FaultKind kind = FaultKind::Internal;
        if (err == UC_ERR_INSN_INVALID) {
            kind = FaultKind::HardFault;
            std::uint16_t hw = 0;
            if (in_flash(pc_now)) std::memcpy(&hw, flash_.get() + pc_now, 2);
            if (in_ram(pc_now)) std::memcpy(&hw, ram_.get() + (pc_now - kRamBase), 2);
            char buf[96];
            if ((regs.xpsr & (1u << 24)) == 0) {
                std::snprintf(buf, sizeof buf, "invalid state: a branch to %s without the Thumb bit",
                              hex32(pc_now).c_str());
            } else {
                std::snprintf(buf, sizeof buf, "undefined instruction 0x%04x", hw);
            }
            what = buf;
        }
        if (cur_ != nullptr && pc_now - cur_->start < cur_->size) {
            cycles_ = block_start_ + cycle_offset(*cur_, pc_now);
        }
        cur_ = nullptr;
        raise(kind, pc_now, what, &regs);
        return;
    }
    // Unicorn returned on its own: after a WFI/WFE (the block has run).
    if (cur_ != nullptr) {
        const Block &b = *cur_;
        cycles_ = block_start_ + b.cycles;
        cur_ = nullptr;
        if (b.flags) after_block(b, pc_now);
        if (!fault_ && (b.flags & Block::kSleep)) {
            raise(FaultKind::Sleep, pc_now - 2,
                  "WFI/WFE with no interrupt enabled: nothing will wake the core");
            return;
        }
    }
    if (!fault_) raise(FaultKind::Internal, pc_now, "emulation ended unexpectedly");
}

/* ---- call timing -------------------------------------------------------- */

namespace {

bool is_bl(std::uint16_t hw1, std::uint16_t hw2) {
    return (hw1 & 0xF800) == 0xF000 && (hw2 & 0xD000) == 0xD000;
}
bool is_blx(std::uint16_t hw) {
    return (hw & 0xFF87) == 0x4780;
}

}  // namespace

std::optional<CallTiming> Emulator::measure_call(std::string_view function, sim::Nanos limit) {
    const auto entry = image_.address_of(function);
    if (!entry)
        throw std::invalid_argument("no function '" + std::string(function) + "' in " + image_.origin());
    const sim::Nanos deadline = now() + limit;

    // Temporary breakpoints; the caller's own stay as they are.
    struct Temp {
        Emulator &e;
        std::vector<std::uint32_t> addrs;
        void add(std::uint32_t a) {
            e.add_breakpoint(a);
            addrs.push_back(a);
        }
        ~Temp() {
            for (std::uint32_t a : addrs) e.remove_breakpoint(a);
        }
    } temp{*this, {}};
    // Runs until pc is `at` (with SP `sp` unless 0); false on anything else.
    auto run_to = [&](std::uint32_t at, std::uint32_t sp) {
        for (;;) {
            const StopReason r = run_until(deadline);
            if (r != StopReason::Breakpoint) return false;
            if (pc() == at && (sp == 0 || read_reg(UC_ARM_REG_SP) == sp)) return true;
        }
    };
    auto half = [this](std::uint32_t a) {
        const std::uint32_t w = read32(a & ~3u);
        return static_cast<std::uint16_t>((a & 2u) ? w >> 16 : w);
    };

    temp.add(*entry);
    if (!run_to(*entry, 0)) return std::nullopt;
    const std::uint32_t ret = read_reg(UC_ARM_REG_LR) & ~1u;
    const std::uint32_t sp = read_reg(UC_ARM_REG_SP);
    CallTiming ct;
    std::uint64_t start = 0;
    const std::uint16_t h1 = half(ret - 4), h2 = half(ret - 2);
    if (is_bl(h1, h2) && thumb::decode(ret - 4, h1, h2).target == *entry) {
        ct.call_site = ret - 4;
        start = cycles_ - thumb::decode(ret - 4, h1, h2).cycles;
    } else {
        // Through a veneer, or BLX: time the next call from the same site, from its first cycle.
        if (is_bl(h1, h2)) {
            ct.call_site = ret - 4;
        } else if (is_blx(h2)) {
            ct.call_site = ret - 2;
        } else {
            return std::nullopt;  // not entered by a call (a tail branch): no caller's view
        }
        temp.add(ct.call_site);
        if (!run_to(ct.call_site, sp)) return std::nullopt;
        start = cycles_;
    }
    temp.add(ret);
    if (!run_to(ret, sp)) return std::nullopt;
    ct.cycles = cycles_ - start;
    ct.core_hz = hz_;
    ct.ns = static_cast<sim::Nanos>(static_cast<u128>(ct.cycles) * kNsPerSecond / hz_);
    return ct;
}

/* ---- reports ------------------------------------------------------------ */

MemoryUse Emulator::memory_use() const {
    MemoryUse m;
    auto word = [this](std::uint32_t addr) {
        std::uint32_t v = 0;
        std::memcpy(&v, ram_.get() + (addr - kRamBase), 4);
        return v;
    };
    if (stack_top_ != 0 && in_ram(stack_limit_) && in_ram(stack_top_ - 1)) {
        m.stack_known = true;
        m.stack_top = stack_top_;
        m.stack_limit = stack_limit_;
        std::uint32_t a = stack_limit_;
        while (a < stack_top_ && word(a) == kPaintWord) a += 4;
        m.stack_used = stack_top_ - a;
    }
    m.lowest_sp = lowest_sp_;
    if (heap_end_ != 0 && in_ram(heap_start_) && in_ram(heap_end_ - 1)) {
        m.heap_known = true;
        m.heap_start = heap_start_;
        m.heap_end = heap_end_;
        std::uint32_t a = heap_end_;
        while (a > heap_start_ && word(a - 4) == kPaintWord) a -= 4;
        m.heap_touched = a - heap_start_;
    }
    m.sbrk_seen = sbrk_seen_;
    m.heap_break = sbrk_seen_ && sbrk_high_ >= heap_start_ ? sbrk_high_ - heap_start_ : 0;
    return m;
}

Stats Emulator::stats() const {
    Stats s = stats_;
    s.cycles = cycles_;
    s.virtual_ns = now();
    s.cycles_per_second = s.wall_seconds > 0 ? static_cast<double>(cycles_) / s.wall_seconds : 0.0;
    return s;
}

std::string Emulator::report() const {
    std::string out;
    char buf[256];
    const Stats s = stats();
    std::snprintf(buf, sizeof buf,
                  "run: %s virtual, %" PRIu64 " cycles, %.3f s wall, %.1f M cycles/s (%.2fx a 48 MHz core)\n",
                  seconds(s.virtual_ns).c_str(), s.cycles, s.wall_seconds, s.cycles_per_second / 1e6,
                  s.cycles_per_second / 48e6);
    out += buf;
    std::snprintf(buf, sizeof buf, "core clock: %s (%s)\n", mhz(hz_).c_str(), board_.mcg_mode().c_str());
    out += buf;
    const MemoryUse m = memory_use();
    if (m.stack_known) {
        std::snprintf(buf, sizeof buf, "stack: %" PRIu32 " of %" PRIu32 " bytes used (deepest word %s)",
                      m.stack_used, m.stack_top - m.stack_limit, hex32(m.stack_top - m.stack_used).c_str());
        out += buf;
        if (m.lowest_sp != 0xFFFFFFFFu) out += ", lowest SP " + hex32(m.lowest_sp);
        out += '\n';
    } else {
        out += "stack: no __stack_limit/__StackTop in the image\n";
    }
    if (m.heap_known) {
        std::snprintf(buf, sizeof buf, "heap: %" PRIu32 " of %" PRIu32 " bytes written", m.heap_touched,
                      m.heap_end - m.heap_start);
        out += buf;
        if (m.sbrk_seen) {
            std::snprintf(buf, sizeof buf, ", break at most %" PRIu32 " bytes above __heap_start",
                          m.heap_break);
            out += buf;
        }
        out += '\n';
    } else {
        out += "heap: no __heap_start/__heap_end in the image\n";
    }
    if (s.ambiguous_accesses != 0 || s.unmatched_accesses != 0) {
        std::snprintf(buf, sizeof buf,
                      "peripheral accesses: %" PRIu64 ", %" PRIu64 " ambiguous, %" PRIu64 " not matched\n",
                      s.mmio_accesses, s.ambiguous_accesses, s.unmatched_accesses);
        out += buf;
    }
    if (fault_) out += fault_->report;
    return out;
}

}  // namespace kestrel::emu
