/*
 * The emulator's core: construction and reset, the Unicorn trampolines, and the
 * hot path.
 *
 * Unicorn runs translated blocks; a block hook reports each block's address and
 * size before it runs. Each block is decoded once (cycle_model.h) into its cycle
 * cost and the list of its memory instructions with the cycle at which each one
 * starts. The hook adds the previous block's cost, plus one cycle when that
 * block ended in a conditional branch and this block is its target. Peripheral
 * accesses are matched to their instruction in access.cpp.
 */
#include "emulator.h"

#include <algorithm>
#include <cstring>

#include "internal.h"
#include "thumb.h"

namespace kestrel::emu {

using namespace detail;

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
    static void watch(Emulator &e, std::uint32_t a, unsigned s, bool w) { e.on_watch(a, s, w); }
    static void failed(Emulator &e, const char *what) {
        e.raise(CoreFault::Internal, e.cur_ != nullptr ? e.cur_->start : e.pc(),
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

}  // namespace

/* Hooks that debug.cpp and run.cpp add. */
void detail::watch_cb(uc_engine *, uc_mem_type type, std::uint64_t addr, int size, std::int64_t, void *user) {
    const bool write = type == UC_MEM_WRITE;
    EmulatorAccess::watch(*static_cast<Emulator *>(user), static_cast<std::uint32_t>(addr),
                          static_cast<unsigned>(size), write);
}
void detail::code_cb(uc_engine *, std::uint64_t addr, std::uint32_t, void *user) {
    guarded(
        user,
        [&] {
            return (EmulatorAccess::code(*static_cast<Emulator *>(user), static_cast<std::uint32_t>(addr)),
                    0);
        },
        0);
}
void detail::precise_cb(uc_engine *, std::uint64_t addr, std::uint32_t, void *user) {
    EmulatorAccess::precise(*static_cast<Emulator *>(user), static_cast<std::uint32_t>(addr));
}

/* ---- construction ------------------------------------------------------- */

namespace {

/*
 * Unicorn's pages of 256 bytes instead of its 1 KB. A translated block that
 * returns (BX LR, POP {PC}) leaves the chain of translated code on an M-profile
 * core, and the next block is looked up by its address in a cache that has 64
 * slots per page. Wait100us makes 100 calls of Wait1us in a row from one page,
 * so with 1 KB pages their return addresses evicted each other and nearly every
 * block took the slow lookup (a hash table, the TLB, the RAM block list): a
 * third of the emulator's time in the repeated mode. With 256-byte pages, code
 * that returns every 4 bytes has a slot per return address.
 *
 * Memory is mapped on 4 KB boundaries either way. Unicorn 2.0.1 makes a page of
 * twice the size asked for, later versions what is asked: ask, read it back, and
 * ask for half on a fresh engine if it came out double.
 */
constexpr std::uint32_t kPageSize = 256;

uc_engine *open_engine(std::uint32_t page_request, std::uint32_t *page_size) {
    uc_engine *uc = nullptr;
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc), "open");
    if (const uc_err err = uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M0); err != UC_ERR_OK) {
        uc_close(uc);
        check(err, "cpu model");
    }
    *page_size = 0;
    // Only speed depends on it: an engine that refuses keeps its own size.
    if (uc_ctl_set_page_size(uc, page_request) != UC_ERR_OK ||
        uc_ctl_get_page_size(uc, page_size) != UC_ERR_OK)
        *page_size = 0;
    return uc;
}

uc_engine *open_engine(std::uint32_t *page_size) {
    static const std::uint32_t request = [] {
        std::uint32_t got = 0;
        uc_close(open_engine(kPageSize, &got));
        return got == 2 * kPageSize ? kPageSize / 2 : kPageSize;
    }();
    return open_engine(request, page_size);
}

}  // namespace

Emulator::Emulator(sim::Board &board, ElfImage image, Options options)
    : board_(board),
      image_(std::move(image)),
      options_(options),
      flash_(new std::uint8_t[kFlashSize]),
      ram_(new std::uint8_t[kRamSize]),
      hooks_(std::make_unique<Hooks>()) {
    if (!(options_.speed > 0.0)) throw std::invalid_argument("emulator: pacing speed must be positive");
    load();  // before Unicorn exists: a bad image throws with nothing to clean up

    uc_engine *uc = open_engine(&page_size_);
    uc_ = uc;
    try {
        map_memory();
        check(uc_hook_add(uc, &hooks_->block, UC_HOOK_BLOCK, reinterpret_cast<void *>(block_cb), this, 1, 0),
              "block hook");
        check(uc_hook_add(uc, &hooks_->intr, UC_HOOK_INTR, reinterpret_cast<void *>(intr_cb), this, 1, 0),
              "interrupt hook");
        check(uc_hook_add(uc, &hooks_->invalid, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(invalid_cb),
                          this, 1, 0),
              "memory hook");
        if (auto a = image_.address_of("_sbrk")) {
            sbrk_at_ = *a;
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

    idle_.on = options_.idle_skip;
    if (options_.straight_skip) hooks_->straight = std::make_unique<StraightLineFinder>(code());
    // Translated blocks end at page boundaries: the finder needs the size (an
    // engine that would not tell gets none).
    if (options_.straight_skip && options_.fixed_skip && page_size_ != 0)
        hooks_->fixed = std::make_unique<FixedPathFinder>(code(), *hooks_->straight, page_size_);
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
                           sim::hex32_lower(seg.paddr) + " lies outside flash and RAM");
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
        raise(CoreFault::Lockup, pc_even,
              "reset vector " + sim::hex32_lower(pc) + " is not a Thumb address in flash or RAM", &regs);
    } else if ((sp & 3u) != 0) {
        raise(CoreFault::Lockup, pc_even,
              "initial stack pointer " + sim::hex32_lower(sp) + " is not word-aligned", &regs);
    }
}

CodeMemory Emulator::code() const {
    return CodeMemory{flash_.get(), ram_.get()};
}

/* ---- blocks ------------------------------------------------------------- */

[[gnu::noinline]] DecodedBlock *Emulator::lookup(std::uint32_t addr, std::uint32_t size) {
    DecodedBlock **slot = nullptr;
    if (in_flash(addr)) {
        slot = &hooks_->flash_table[addr >> 1];
    } else if (in_ram(addr)) {
        slot = &hooks_->ram_table[(addr - kRamBase) >> 1];
    }
    if (slot != nullptr && *slot != nullptr && (*slot)->size == size) return *slot;
    DecodedBlock *b = decode_block(addr, size);
    if (slot != nullptr) *slot = b;
    return b;
}

DecodedBlock *Emulator::decode_block(std::uint32_t addr, std::uint32_t size) {
    DecodedBlock &b = hooks_->blocks.emplace_back(emu::decode_block(addr, size, code()));
    ++stats_.decoded_blocks;
    if (std::find(hooks_->handlers.begin(), hooks_->handlers.end(), addr) != hooks_->handlers.end()) {
        b.entry |= DecodedBlock::kHandler;
    }
    if (hooks_->straight) b.straight = hooks_->straight->at(addr);
    if (hooks_->fixed) b.fixed = hooks_->fixed->at(addr);
    // _sbrk's code hook notes the heap's break: a way through it runs as it is.
    if (b.fixed != nullptr) {
        for (const auto &[from, to] : b.fixed->code) {
            if (from <= sbrk_at_ && sbrk_at_ < to) {
                b.fixed = nullptr;
                break;
            }
        }
    }
    return &b;
}

std::uint32_t Emulator::cycle_offset(const DecodedBlock &b, std::uint32_t addr) const {
    return emu::cycle_offset(b, addr, code());
}

/* The hot path: once per executed block. What is rare (a block's first run, a
 * flagged block, a fault, the deadline) is out of line, so that this is
 * inlined into the hook with few registers to save. */
[[gnu::always_inline]] inline void Emulator::on_block(std::uint32_t addr, std::uint32_t size) {
    DecodedBlock *const p = cur_;
    DecodedBlock *b = nullptr;
    if (p != nullptr) [[likely]] {
        const bool taken = addr == p->cond_target;
        cycles_ += p->cycles + (taken ? 1u : 0u);
        if (p->flags) [[unlikely]]
            after_block(*p, addr);
        // Most blocks go on to the same one or two blocks every time.
        b = p->succ[taken];
        if (b == nullptr || b->start != addr || b->size != size) [[unlikely]]
            b = p->succ[taken] = lookup(addr, size);
    } else {
        b = lookup(addr, size);
    }
    cur_ = b;
    block_start_ = cycles_;
    cursor_ = 0;
    exact_pc_ = 0;
    if (idle_.on) {
        if (p == nullptr || addr <= p->start) on_backward(*b);
        if (b->stores) idle_.quiet = false;
        if (idle_.count < kIdleBlocks) idle_.blocks[idle_.count] = b;
        ++idle_.count;
    }
    ++stats_.blocks;
    if (b->entry) [[unlikely]]
        on_entry(*b);
    if (cycles_ >= deadline_.load(std::memory_order_relaxed)) [[unlikely]]
        on_deadline();
    if (b->straight != nullptr || b->fixed != nullptr) run_straight(*b);
}

/* A block that spins or is a default handler: a fault, unless a breakpoint
 * there stops first (once resumed from it, the fault is raised). */
[[gnu::noinline]] void Emulator::on_entry(const DecodedBlock &b) {
    if (hooks_->undo.armed) return;  // past a watched access: this path is taken back
    const std::uint32_t addr = b.start;
    if (resume_pc_ != addr && hooks_->breakpoints.count(addr) != 0) return;
    if (b.entry & DecodedBlock::kHandler) {
        const ElfSymbol *s = image_.symbol_at(addr);
        raise(CoreFault::HardFault, addr,
              "the firmware entered its default exception handler " +
                  (s != nullptr ? s->pretty : std::string("(no symbol)")) + ", which spins for ever");
    } else {
        raise(CoreFault::Spin, addr, "a branch to itself: with no interrupt enabled the core stays here");
    }
}

[[gnu::noinline]] void Emulator::after_block(const DecodedBlock &b, std::uint32_t next) {
    if (hooks_->undo.armed) return;  // the block of a watched access: taken back
    uc_engine *uc = engine(uc_);
    if (b.flags & DecodedBlock::kAmbiguousBranch) {
        std::uint32_t xpsr = 0;
        uc_reg_read(uc, UC_ARM_REG_XPSR, &xpsr);
        if (!thumb::condition_passed(b.cond_hw, xpsr)) --cycles_;  // the hot path counted it taken
    }
    if (b.flags & DecodedBlock::kPrimask) {
        std::uint32_t primask = 0;
        uc_reg_read(uc, UC_ARM_REG_PRIMASK, &primask);
        board_.set_primask((primask & 1u) != 0);
    }
    if (b.flags & DecodedBlock::kSpCheck) {
        const std::uint32_t sp = read_reg(UC_ARM_REG_SP);
        lowest_sp_ = std::min(lowest_sp_, sp);
        if (stack_limit_ != 0 && sp < stack_limit_) {
            raise(CoreFault::StackOverflow, b.sp_down_pc,
                  "SP " + sim::hex32_lower(sp) + " is " + std::to_string(stack_limit_ - sp) +
                      " bytes below the stack reservation " + sim::hex32_lower(stack_limit_) + "-" +
                      sim::hex32_lower(stack_top_));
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
[[gnu::noinline]] void Emulator::on_deadline() {
    if (hooks_->undo.armed) {
        // After a watched access: no board event, the core goes back (watch.cpp).
        if (pending_ == Pending::None) {
            pending_ = Pending::Watch;
            stop_pc_ = cur_->start;
            stop_emulation();
        }
        deadline_.store(UINT64_MAX, std::memory_order_relaxed);
        return;
    }
    if (cycles_ - base_cycle_ >= hz_) {  // whole seconds: exact
        const std::uint64_t seconds = (cycles_ - base_cycle_) / hz_;
        base_cycle_ += seconds * hz_;
        base_ns_ += seconds * kNsPerSecond;
    }
    const sim::Nanos t = time_at(cycles_);
    if (board_.clock().next_event() <= t) {
        idle_.quiet = false;
        board_.advance_to(std::min(t, run_end_));  // no further than the run goes
        after_access(cycles_, cur_->start, 0, false, 0);
    }
    if (pending_ == Pending::None) {
        Pending stop = Pending::None;
        if (stop_requested_.load()) {
            stop = Pending::Stop;
        } else if (watch_pending_) {
            stop = Pending::Watch;
        } else if (!hooks_->precise_todo.empty()) {
            stop = Pending::Refresh;
        } else if (stop_cycle_ != UINT64_MAX && approach()) {
            stop = Pending::Cycle;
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

}  // namespace kestrel::emu
