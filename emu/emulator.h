/*
 * The real firmware image on the simulated board: a Cortex-M0+ on Unicorn
 * whose flash and SRAM are plain memory and whose peripheral space (AIPS and
 * GPIO at 0x4000_0000-0x400F_FFFF, the private peripheral bus at 0xE000_0000)
 * goes to the very board model that the host build uses.
 *
 * Time: a cycle model counts Cortex-M0+ cycles per basic block (thumb.h), and
 * virtual time advances by cycles at the core clock that the board's MCG model
 * gives (about 21 MHz after reset, 48 MHz once SystemInit has run). Each
 * peripheral access reaches the board at the cycle of its own instruction, not
 * at the start of its block: see emulator.cpp for how the instruction is found.
 *
 * Not modelled: flash wait states and the flash prefetch buffer (code runs as
 * from zero-wait-state memory), unaligned-access faults, exception entry (a
 * fault stops the run instead), interrupts (the firmware enables none).
 */
#ifndef KESTREL_EMU_EMULATOR_H
#define KESTREL_EMU_EMULATOR_H

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "board/board.h"
#include "elf.h"
#include "memory_map.h"

namespace kestrel::emu {

struct EmulatorAccess;
struct DecodedBlock;
struct CodeMemory;
struct StraightLine;
struct FixedPath;
struct PathOp;

enum class CoreFault {
    ClockGateOff,   // the board: a peripheral touched with its clock gate off
    BoardUnmapped,  // the board: nothing answers at that peripheral address
    Watchdog,       // the board: the COP expired (never switched off)
    Unmapped,       // the core: an access or fetch outside flash, RAM and peripherals
    HardFault,      // undefined instruction, BKPT/SVC, bad state, or a default handler reached
    StackOverflow,  // SP below the stack reservation (__stack_limit)
    Lockup,         // a fault that the core could not even take (no valid stack, bad vector)
    Spin,           // a branch to itself with no interrupt to leave it: stuck for ever
    Sleep,          // WFI/WFE with no interrupt enabled: asleep for ever
    Internal,       // the emulator itself failed (an Unicorn error it does not know)
};
const char *to_string(CoreFault kind);

struct CpuRegisters {
    std::array<std::uint32_t, 16> r{};  // r0-r12, sp, lr, pc
    std::uint32_t xpsr = 0;
    std::uint32_t primask = 0;
    /* Four lines: r0..r15 in groups of four, then xPSR and PRIMASK. */
    std::string format() const;
    bool operator==(const CpuRegisters &) const = default;
};

struct Fault {
    CoreFault kind = CoreFault::Internal;
    sim::Nanos when = 0;
    std::uint64_t cycle = 0;
    std::uint32_t pc = 0;  // the instruction that faulted (or was about to run)
    bool has_access = false;
    std::uint32_t address = 0;
    bool write = false;
    unsigned size = 0;
    std::string message;  // one line
    CpuRegisters regs;
    std::string report;  // several lines: what, when, where, registers
};

enum class StopReason {
    TimeReached,    // the requested time has come (the core stops at a block boundary at or after it)
    Breakpoint,     // about to execute a breakpoint address: pc() is that address
    StopRequested,  // request_stop()
    Watchpoint,     // before an access a watchpoint watches: watch_hit() tells which
    CycleReached,   // at the instruction set_stop_cycle() asked for
    Halted,         // a fault: fault() tells which; the firmware cannot run on
};
const char *to_string(StopReason reason);

enum class WatchKind { Write, Read, Access };

struct WatchHit {
    std::uint32_t address = 0;  // the first byte accessed inside the watched range
    std::uint32_t watched = 0;  // the start of that range
    WatchKind kind = WatchKind::Access;
    bool write = false;  // the access
};

enum class Pacing {
    AsFastAsPossible,  // tests and benchmarks
    WallClock,         // virtual time follows the wall clock (interactive use)
};

struct Options {
    Pacing pacing = Pacing::AsFastAsPossible;
    double speed = 1.0;  // WallClock: virtual seconds per wall second
    /* Slice of virtual time between wall-clock checks when pacing (and the
     * longest reaction time to request_stop()). */
    sim::Nanos pacing_slice = 5 * sim::kMs;
    /* A loop that only polls steady peripheral registers is moved on to the
     * board's next event in one step (idle.cpp); off, it runs pass by pass.
     * Either way the cycles, times and marks are the same. */
    bool idle_skip = true;
    /* Straight-line code (no-ops, calls of no-op functions: straight_line.h) is
     * charged in one step; off, it runs block by block. Either way the cycles,
     * times and marks are the same. */
    bool straight_skip = true;
    /* With straight_skip, code of one fixed path whose only memory accesses are
     * its stack and peripheral registers it names itself (fixed_path.h) is
     * carried out in one step too, each access at its own cycle; off, it runs
     * block by block (its delays still charged). The same cycles and marks. */
    bool fixed_skip = true;
};

struct MemoryUse {
    bool stack_known = false;  // the image has __stack_limit and __StackTop
    std::uint32_t stack_top = 0, stack_limit = 0;
    std::uint32_t stack_used = 0;  // bytes below stack_top ever written (painted RAM)
    std::uint32_t lowest_sp = 0;   // lowest SP seen at a check (after an SP-lowering block)
    bool heap_known = false;       // the image has __heap_start and __heap_end
    std::uint32_t heap_start = 0, heap_end = 0;
    std::uint32_t heap_touched = 0;  // bytes from heap_start to the highest word ever written
    std::uint32_t heap_break = 0;    // highest program break that _sbrk handed out, bytes from heap_start
    bool sbrk_seen = false;          // _sbrk exists and was observed
};

struct Stats {
    std::uint64_t cycles = 0;
    sim::Nanos virtual_ns = 0;
    double wall_seconds = 0.0;  // spent inside run_until
    double cycles_per_second = 0.0;
    std::uint64_t blocks = 0;          // basic blocks executed
    std::uint64_t decoded_blocks = 0;  // distinct blocks decoded
    std::uint64_t mmio_accesses = 0;
    std::uint64_t ambiguous_accesses =
        0;  // more than one instruction could have made it (timed as the first)
    std::uint64_t unmatched_accesses = 0;  // no instruction matched (timed at the block's end)
    std::uint64_t idle_skips = 0;          // polling loops moved on in one step
    std::uint64_t skipped_cycles = 0;      // the cycles of their passes (in `cycles` too)
    std::uint64_t straight_runs = 0;       // straight-line code charged in one step
    std::uint64_t straight_cycles = 0;     // its cycles (in `cycles` too)
    std::uint64_t fixed_runs = 0;          // fixed-path code carried out in one step
    std::uint64_t fixed_cycles = 0;        // its cycles (in `cycles` too)
};

/* Length of one call, as the caller sees it: from the start of the call
 * instruction to the start of the instruction after it. */
struct CallTiming {
    std::uint32_t call_site = 0;  // address of the BL/BLX
    std::uint64_t cycles = 0;
    sim::Nanos ns = 0;  // the same at the clock of the moment
    std::uint32_t core_hz = 0;
};

class Emulator {
  public:
    /* Loads the image (segments by load address), paints RAM, and resets the
     * core like the chip: SP = word 0, PC = word 1. Throws ElfError when a
     * segment lies outside flash and RAM. */
    Emulator(sim::Board &board, ElfImage image, Options options = {});
    ~Emulator();
    Emulator(const Emulator &) = delete;
    Emulator &operator=(const Emulator &) = delete;

    /* Runs until virtual time t, a breakpoint, request_stop() or a fault. The
     * core stops between basic blocks, at the first boundary at or after t, so
     * now() may pass t by part of a block; on TimeReached the board's time is t,
     * or the time of the last peripheral access of the block that crossed t. */
    StopReason run_until(sim::Nanos t);
    StopReason run_for(sim::Nanos dt) { return run_until(now() + dt); }
    /* From any thread: the running run_until (or else the next one) returns
     * StopRequested within a block. */
    void request_stop();

    /* Stops before the instruction at addr runs (Thumb bit ignored). */
    void add_breakpoint(std::uint32_t addr);
    /* By symbol; throws std::invalid_argument when the image has no such symbol. */
    std::uint32_t add_breakpoint(std::string_view symbol);
    void remove_breakpoint(std::uint32_t addr);

    /* Stops the run after a load (Read), a store (Write) or either (Access)
     * that touches a byte of [addr, addr + len) in flash, RAM or a peripheral,
     * whatever its width (PUSH, POP, LDM and STM word by word). The core stops
     * just before the accessing instruction, with nothing of it done (gdb
     * steps it, as on an ARM core); the next run makes the access without
     * stopping for it again. Counted like breakpoints. */
    void add_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind);
    void remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind);
    /* Runs stop just before the instruction that starts at this cycle (the
     * next one where an instruction spans it): StopReason::CycleReached. Any
     * instruction can be reached so: no polling loop is skipped across it.
     * UINT64_MAX: none. */
    void set_stop_cycle(std::uint64_t cycle);
    /* At a CycleReached stop: the first cycle of the instruction before it,
     * when the run went through that one (else 0). */
    std::uint64_t previous_instruction_cycle() const { return prev_insn_cycle_; }
    /* What the last StopReason::Watchpoint stopped for. */
    const std::optional<WatchHit> &watch_hit() const { return watch_hit_; }

    /* A reset of the core as the chip's reset pin gives it: registers cleared,
     * SP and PC from the vector table, a fault forgotten so that the firmware
     * runs again. RAM keeps its contents, time and cycles go on. The board's
     * peripherals keep their state: the board model has no reset of its own. */
    void reset();

    bool halted() const { return fault_.has_value(); }
    const std::optional<Fault> &fault() const { return fault_; }

    sim::Nanos now() const;
    std::uint64_t cycles() const { return cycles_; }
    std::uint32_t core_hz() const { return hz_; }
    std::uint32_t pc() const;
    CpuRegisters registers() const;
    /* Flash and RAM as the core sees them (0 outside). */
    std::uint32_t read32(std::uint32_t addr) const;
    std::span<const std::uint8_t> ram() const { return {ram_.get(), kRamSize}; }

    /* For a debugger, between runs. Register 0-15 as in CpuRegisters::r, 16 xPSR
     * (false for another index). */
    bool set_register(unsigned index, std::uint32_t value);
    /* Writes flash or RAM as a debugger would; false, with nothing written, when
     * a byte lies outside them. Code already decoded there is decoded anew. */
    bool write_memory(std::uint32_t addr, std::span<const std::uint8_t> bytes);
    /* Writes a peripheral register as the core would, now, with its effect
     * (UART0 D sends a byte; a clock switched moves the core's clock). Refused,
     * with the reason and nothing written, where the core's access would fault
     * (Board::refuses). */
    std::string write_peripheral(std::uint32_t addr, unsigned size, std::uint32_t value);
    /* For a debugger, between runs: the board's time brought up to the core's
     * (it lags between peripheral accesses), so that what is done to the board
     * from outside now (plugging a sensor) happens at the core's time, however
     * the run got here. */
    void catch_up_board();
    /* For a debugger, between runs: what `look` finds on the board as it is at
     * the core's time, while this run's board stays where it is (it lags
     * between peripheral accesses, by as much as the run's way here made it),
     * so that the run goes on as if nothing had looked. Where the board lags,
     * `look` runs in a copy of the process (fork) whose board is brought up to
     * the core's time, and its bytes come back; nullopt where no copy could be
     * made or `look` failed in it. */
    std::optional<std::string> look_at_core_time(const std::function<std::string(const sim::Board &)> &look);
    /* True in such a copy: none of the run's output (files, terminal) is its to write. */
    static bool looking_copy();

    /* Runs to the next call of `function` and through it; nullopt if the limit
     * of virtual time passes first or the run stops otherwise (fault, stop).
     * Throws std::invalid_argument for an unknown function. */
    std::optional<CallTiming> measure_call(std::string_view function, sim::Nanos limit);

    MemoryUse memory_use() const;
    Stats stats() const;
    /* End-of-run report: time, cycles, speed, stack and heap, the fault if any. */
    std::string report() const;

    const ElfImage &image() const { return image_; }
    sim::Board &board() { return board_; }

    struct Hooks;

  private:
    friend struct EmulatorAccess;  // the Unicorn callbacks

    void load();
    void reset_core();
    void map_memory();
    StopReason run_slice(sim::Nanos t);
    void finish_emu_start(int err);

    // Cycle model and time.
    DecodedBlock *lookup(std::uint32_t addr, std::uint32_t size);
    DecodedBlock *decode_block(std::uint32_t addr, std::uint32_t size);
    std::uint32_t cycle_offset(const DecodedBlock &b, std::uint32_t addr) const;
    CodeMemory code() const;
    sim::Nanos time_at(std::uint64_t cycle) const;
    std::uint64_t cycle_at(sim::Nanos t) const;
    void rebase(std::uint64_t cycle);
    void update_deadline();
    void on_block(std::uint32_t addr, std::uint32_t size);
    void after_block(const DecodedBlock &b, std::uint32_t next);
    void on_entry(const DecodedBlock &b);
    void on_deadline();
    void on_code(std::uint32_t addr);
    void on_precise(std::uint32_t addr);
    void on_sbrk();

    // Idle skipping (idle.cpp).
    void idle_reset();
    void on_backward(const DecodedBlock &b);
    void idle_skip();
    void note_read(std::uint64_t cycle, sim::Nanos t, std::uint32_t addr, unsigned size, bool event);

    // Straight-line code in one step (straight_run.cpp).
    struct StraightRegs;
    bool run_straight_one(const StraightLine &s, StraightRegs &regs);
    void run_straight(const DecodedBlock &first);
    // Fixed-path code in one step (fixed_run.cpp).
    enum class Charge { No, Whole, Partly };  // Partly: stopped inside, at straight_pc_
    Charge run_fixed_one(const FixedPath &p, StraightRegs &regs);
    bool may_carry_out(const FixedPath &p, StraightRegs &regs);
    bool access(const PathOp &op, std::uint64_t start, std::uint32_t *r, StraightRegs &regs);
    bool pop(const PathOp &op, std::uint32_t *r, std::uint32_t *pc);
    void call(const PathOp &op, std::uint32_t *r);
    std::uint32_t page_size_ = 0;  // of Unicorn's translated code
    const DecodedBlock *decoded_at(std::uint32_t addr) const;
    std::uint32_t straight_pc_ = 0;  // where the code charged last ends

    // Peripheral accesses.
    std::uint64_t access_cycle(std::uint32_t addr, unsigned size, bool write, std::uint32_t *pc);
    std::uint32_t mmio_read(std::uint32_t addr, unsigned size);
    void mmio_write(std::uint32_t addr, unsigned size, std::uint32_t value);
    void after_access(std::uint64_t cycle, std::uint32_t pc, std::uint32_t addr, bool write, unsigned size);
    void make_precise(DecodedBlock &b);
    bool on_unmapped(int type, std::uint32_t addr, int size);
    void on_interrupt(std::uint32_t intno);
    // Watchpoints (watch.cpp).
    void on_watch(std::uint32_t addr, unsigned size, bool write);
    bool watched(std::uint32_t addr, unsigned size, bool write, WatchHit *hit) const;
    bool hold_for_watch(std::uint32_t addr, unsigned size, bool write);
    bool watched_insn(std::uint32_t addr, unsigned size, bool write, std::uint32_t *pc, std::uint64_t *cycle);
    void arm_undo(std::uint32_t pc, std::uint64_t cycle);
    bool undo_armed() const;
    StopReason finish_watch();
    bool pass_watched();
    void add_precise_hooks();

    // Faults.
    void raise(CoreFault kind, std::uint32_t pc, std::string message, const CpuRegisters *regs = nullptr,
               std::optional<std::uint32_t> access_addr = std::nullopt, bool write = false,
               unsigned size = 0);
    bool hard_fault_is_lockup(const CpuRegisters &regs, std::string *why) const;
    void stop_emulation();
    void set_fault_cycle(std::uint64_t cycle);
    std::uint32_t read_reg(int reg) const;

    sim::Board &board_;
    ElfImage image_;
    Options options_;
    void *uc_ = nullptr;  // uc_engine
    std::unique_ptr<std::uint8_t[]> flash_, ram_;

    // Time: cycles_ counts every cycle executed; base_* anchor the conversion
    // to ns at the current clock hz_.
    std::uint64_t cycles_ = 0;
    std::uint64_t base_cycle_ = 0;
    sim::Nanos base_ns_ = 0;
    std::uint32_t hz_ = 0;
    std::atomic<std::uint64_t> deadline_{0};  // the block hook takes its slow path from this cycle on
    sim::Nanos deadline_for_ = 0;             // update_deadline's last result, kept while nothing changes
    std::uint64_t deadline_base_ = 0, deadline_cycle_ = 0;
    sim::Nanos run_end_ = 0;
    // The first cycle at or after run_end_, kept by update_deadline.
    sim::Nanos run_end_for_ = UINT64_MAX;
    std::uint64_t run_end_base_ = 0, run_end_cycle_ = 0;

    // Execution state seen by the hooks.
    DecodedBlock *cur_ = nullptr;  // block executing now
    std::uint64_t block_start_ = 0;
    std::size_t cursor_ = 0;             // next candidate access in cur_
    std::uint32_t exact_pc_ = 0;         // from the code hook of a precise block
    std::uint32_t resume_pc_ = 1;        // breakpoint to pass once when resuming there
    std::uint32_t last_breakpoint_ = 1;  // where the last stop at a breakpoint was
    enum class Pending { None, Time, Breakpoint, Stop, Fault, Refresh, Watch, Cycle };
    Pending pending_ = Pending::None;
    std::uint32_t stop_pc_ = 0;
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> running_{false};
    std::size_t board_faults_seen_ = 0;

    // Symbols.
    std::uint32_t stack_limit_ = 0, stack_top_ = 0;  // 0: not in the image
    std::uint32_t heap_start_ = 0, heap_end_ = 0;
    std::uint32_t sbrk_break_ = 0, sbrk_high_ = 0;
    std::uint32_t sbrk_at_ = 1;  // where _sbrk's code hook is (odd: none)
    bool sbrk_seen_ = false;
    std::uint32_t lowest_sp_ = 0xFFFFFFFFu;

    // Idle skipping: the pass of a polling loop under way, from its first block
    // (the anchor, entered by a backward branch) back to it.
    static constexpr unsigned kIdleBlocks = 16;  // the longest loop looked at
    struct Idle {
        bool on = false;
        std::uint32_t anchor = 1;  // odd: none
        bool quiet = false;        // this pass: no store, no event, only steady reads
        bool have_regs = false;    // regs: at the start of this pass
        CpuRegisters regs;
        // cycle0 apart from the other counts: stored together with one of them,
        // the compiler loads the block hook's fresh store of cycles_ as half of a
        // 16-byte load, which cannot be forwarded from the store and stalls.
        std::uint64_t cycle0 = 0;
        sim::Nanos steady = UINT64_MAX;  // the reads of this pass give the same until then
        std::uint64_t blocks0 = 0, reads0 = 0, odd0 = 0;
        std::uint64_t last_read = 0;
        unsigned count = 0;  // blocks of this pass
        const DecodedBlock *blocks[kIdleBlocks] = {};
    } idle_;

    // A stop at a cycle: the blocks last seen, for the instruction before it.
    bool approach();
    std::uint64_t stop_cycle_ = UINT64_MAX;
    std::uint32_t cycle_bp_ = 1;  // odd: none; the instruction inside a block to stop at
    bool cycle_bp_set_ = false;
    const DecodedBlock *seen_block_ = nullptr, *before_block_ = nullptr;
    std::uint64_t seen_start_ = UINT64_MAX, before_start_ = 0;
    std::uint64_t prev_insn_cycle_ = 0;

    std::optional<WatchHit> watch_hit_;
    bool watch_pending_ = false;  // a hit waits for the next block hook to stop the run

    std::optional<Fault> fault_;
    Stats stats_;
    std::unique_ptr<Hooks> hooks_;
};

}  // namespace kestrel::emu

#endif
