/*
 * What the parts of the emulator (emulator.cpp, access.cpp, faults.cpp,
 * debug.cpp, run.cpp, memory_use.cpp, call_meter.cpp) share and its users do
 * not see: the Unicorn hooks and tables of decoded blocks, and text helpers.
 */
#ifndef KESTREL_EMU_INTERNAL_H
#define KESTREL_EMU_INTERNAL_H

#include <unicorn/unicorn.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cycle_model.h"
#include "emulator.h"
#include "fixed_path.h"
#include "straight_line.h"
#include "time/format.h"

namespace kestrel::emu {

struct Emulator::Hooks {
    uc_hook block = 0, intr = 0, invalid = 0, sbrk = 0;
    struct Breakpoint {
        uc_hook hook = 0;
        unsigned refs = 0;
    };
    std::map<std::uint32_t, Breakpoint> breakpoints;
    /* Whether a breakpoint lies in one of the [from, to) ranges of code. */
    bool breakpoint_in(const CodeRanges &code) const {
        if (breakpoints.empty()) return false;
        for (const auto &[from, to] : code) {
            const auto it = breakpoints.lower_bound(from);
            if (it != breakpoints.end() && it->first < to) return true;
        }
        return false;
    }
    struct Watch {
        std::uint32_t addr = 0, len = 0;
        WatchKind kind = WatchKind::Access;
        uc_hook hook = 0;
        unsigned refs = 0;
    };
    std::vector<Watch> watches;
    /* A watched access stops the run just after its instruction: the rest of
     * its block runs on with every peripheral access held back, then the core
     * and RAM go back to just before that instruction (watch.cpp). */
    struct Undo {
        bool armed = false;
        std::uint32_t pc = 0;     // the accessing instruction
        std::uint64_t cycle = 0;  // its first cycle
        CpuRegisters regs;
        std::vector<std::uint8_t> ram;
        std::uint32_t resume_pc =
            1;  // stopped before this instruction, at resume_cycle: pass its access once
        std::uint64_t resume_cycle = 0;
    };
    Undo undo;
    bool watch_quiet = false;  // the hit's instruction runs again: its access is not a new hit
    std::vector<uc_hook> precise;
    std::deque<DecodedBlock> blocks;
    std::vector<DecodedBlock *> flash_table = std::vector<DecodedBlock *>(kFlashSize / 2, nullptr);
    std::vector<DecodedBlock *> ram_table = std::vector<DecodedBlock *>(kRamSize / 2, nullptr);
    std::vector<DecodedBlock *> precise_todo;
    std::vector<std::uint32_t> handlers;           // default handler entry points
    std::unique_ptr<StraightLineFinder> straight;  // with Options::straight_skip
    std::unique_ptr<FixedPathFinder> fixed;        // and Options::fixed_skip
};

/* r0-r12, SP, LR and the flags as charged code leaves them, read from Unicorn
 * when first needed and written back once (straight_run.cpp, fixed_run.cpp). */
struct Emulator::StraightRegs {
    static constexpr unsigned kSp = 13, kFlags = 15;  // [15]: APSR's N, Z, C and V
    uc_engine *uc;
    std::array<std::uint32_t, 16> v{};
    std::uint16_t have = 0, dirty = 0;

    static int id(unsigned k) {
        return k == StraightLine::kLr ? UC_ARM_REG_LR
               : k == kSp             ? UC_ARM_REG_SP
               : k == kFlags          ? UC_ARM_REG_APSR_NZCV
                                      : UC_ARM_REG_R0 + static_cast<int>(k);
    }
    std::uint32_t get(unsigned k) {
        if (!(have >> k & 1u)) {
            uc_reg_read(uc, id(k), &v[k]);
            have = static_cast<std::uint16_t>(have | 1u << k);
        }
        return v[k];
    }
    void set(unsigned k, std::uint32_t value) {
        v[k] = value;
        have = static_cast<std::uint16_t>(have | 1u << k);
        dirty = static_cast<std::uint16_t>(dirty | 1u << k);
    }
    /* The registers of mask were set in v itself. */
    void mark(std::uint16_t mask) {
        have = static_cast<std::uint16_t>(have | mask);
        dirty = static_cast<std::uint16_t>(dirty | mask);
    }
    /* Unicorn's ids of the registers of mask, and where their values are. */
    int gather(std::uint16_t mask, int *ids, void **vals) {
        int n = 0;
        for (unsigned k = 0; k < v.size(); ++k) {
            if (!(mask >> k & 1u)) continue;
            ids[n] = id(k);
            vals[n++] = &v[k];
        }
        return n;
    }
    /* The registers of `mask` not read yet, in one call. */
    void read(std::uint16_t mask) {
        mask = static_cast<std::uint16_t>(mask & ~have);
        if (mask == 0) return;
        int ids[16];
        void *vals[16];
        uc_reg_read_batch(uc, ids, vals, gather(mask, ids, vals));
        have = static_cast<std::uint16_t>(have | mask);
    }
    /* What was set, PC unchanged (a PC written from a hook starts Unicorn again). */
    void flush_registers() {
        int ids[16];
        void *vals[16];
        uc_reg_write_batch(uc, ids, vals, gather(dirty, ids, vals));
    }
    /* What was set, and the PC, in one call. */
    void flush(std::uint32_t pc) {
        int ids[17];
        void *vals[17];
        const int n = gather(dirty, ids, vals);
        ids[n] = UC_ARM_REG_PC;
        vals[n] = &pc;
        uc_reg_write_batch(uc, ids, vals, n + 1);
    }
};

namespace detail {

__extension__ using u128 = unsigned __int128;

constexpr std::uint64_t kNsPerSecond = 1000000000ull;
/* No Thumb code can start here: uc_emu_start's `until` that is never reached. */
constexpr std::uint64_t kNoUntil = 0xFFFFFFFEull;
/* Cycles before a stop cycle from which every block start is looked at: more
 * than the longest block's. */
constexpr std::uint64_t kApproach = 1u << 14;

inline uc_engine *engine(void *p) {
    return static_cast<uc_engine *>(p);
}

inline void check(uc_err err, const char *what) {
    if (err != UC_ERR_OK) throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
}

inline std::string mhz(std::uint32_t hz) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g MHz", hz / 1e6);
    return buf;
}

/* Code hooks (UC_HOOK_CODE) of breakpoints and of precise blocks. */
void code_cb(uc_engine *, std::uint64_t addr, std::uint32_t, void *user);
void precise_cb(uc_engine *, std::uint64_t addr, std::uint32_t, void *user);
/* Memory hook (UC_HOOK_MEM_READ/WRITE) of watchpoints. */
void watch_cb(uc_engine *, uc_mem_type type, std::uint64_t addr, int size, std::int64_t, void *user);

/* Cycles at hz in ns, rounded down. */
inline sim::Nanos cycles_to_ns(std::uint64_t cycles, std::uint32_t hz) {
    return static_cast<sim::Nanos>(static_cast<u128>(cycles) * kNsPerSecond / hz);
}

}  // namespace detail
}  // namespace kestrel::emu

#endif
