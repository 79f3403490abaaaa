/*
 * Faults: what stops the firmware for good, and its report (what, when, where,
 * the registers).
 */
#include <cstring>

#include "emulator.h"
#include "internal.h"

namespace kestrel::emu {

using namespace detail;

// Turns what Unicorn's hooks and the other parts of the emulator detect into one stored fault, and
// stops the core. The hooks work out the instruction, the access and the registers and hand them
// to raise(), which settles the kind, stores the first fault and marks the run as pending on it.
// raise() dates the fault by the running cycle count; a caller that knows the instruction's own
// cycle calls set_fault_cycle() afterwards, which rewrites the time and the report.
const char *to_string(CoreFault kind) {
    switch (kind) {
        case CoreFault::ClockGateOff:
            return "clock gate off";
        case CoreFault::BoardUnmapped:
            return "unmapped peripheral address";
        case CoreFault::Watchdog:
            return "watchdog";
        case CoreFault::Unmapped:
            return "unmapped address";
        case CoreFault::HardFault:
            return "HardFault";
        case CoreFault::StackOverflow:
            return "stack overflow";
        case CoreFault::Lockup:
            return "lock-up";
        case CoreFault::Spin:
            return "spinning for ever";
        case CoreFault::Sleep:
            return "asleep for ever";
        case CoreFault::Internal:
            return "emulator error";
    }
    // Reached only by a value outside the enum; with no default above, a compiler that checks enum
    // switches can point out a kind left without a text.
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
        // Ends a line after r3, r7, r11 and pc, so xPSR below starts on a line of its own.
        if (i % 4 == 3) out += '\n';
    }
    std::snprintf(buf, sizeof buf, "  xpsr %08" PRIx32, xpsr);
    out += buf;
    std::snprintf(buf, sizeof buf, "  primask %" PRIu32 "\n", primask);
    out += buf;
    return out;
}

// For a fetch the bad address is itself the pc and the running cycle count stands. For a load or
// store, access_cycle() finds the instruction and its cycle, since the block may have begun well
// before it.
bool Emulator::on_unmapped(int type, std::uint32_t addr, int size) {
    const bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
    const bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
    std::uint32_t pc = addr;
    std::uint64_t cycle = cycles_;
    if (!fetch) {
        cycle = access_cycle(addr, static_cast<unsigned>(size), write, &pc);
        // The access reached no peripheral, so it must not stay in that statistic.
        --stats_.mmio_accesses;
    }
    CpuRegisters regs = registers();
    regs.r[15] = pc;
    std::string what;
    CoreFault kind = CoreFault::Unmapped;
    if (fetch) {
        what = "instruction fetch from " + sim::hex32_lower(addr) +
               (type == UC_MEM_FETCH_PROT ? ": not executable memory"
                                          : ": nothing there (a jump to a bad address?)");
    } else if (type == UC_MEM_WRITE_PROT) {
        kind = CoreFault::HardFault;
        what = "write of " + std::to_string(size) + " bytes to flash at " + sim::hex32_lower(addr) +
               ": flash is read-only to the core (bus error)";
    } else {
        what = std::string(write ? "write of " : "read of ") + std::to_string(size) + " bytes at " +
               sim::hex32_lower(addr) + ": no memory or peripheral there";
    }
    // A fetch passes no access address, so its report has no read or write clause; the pc already
    // names the place.
    raise(kind, pc, what, &regs, fetch ? std::nullopt : std::optional<std::uint32_t>(addr), write,
          static_cast<unsigned>(size));
    // Must follow raise(), which dates the fault by cycles_. It does nothing where raise() stored
    // no fault because a watched access is being undone.
    set_fault_cycle(cycle);
    // False tells Unicorn that the access was not resolved, so emulation ends instead of retrying
    // it.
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
    raise(CoreFault::HardFault, pc, what, &regs);
    // The unsigned subtraction checks both ends of the block at once: with start 0x100 and size 8,
    // pc 0xFE gives 0xFFFFFFFE, which is not below 8. Outside the block, the cycle set by raise()
    // stays.
    if (cur_ != nullptr && pc - cur_->start < cur_->size)
        set_fault_cycle(block_start_ + cycle_offset(*cur_, pc));
}

/* ---- faults ------------------------------------------------------------- */

std::uint32_t Emulator::read_reg(int reg) const {
    std::uint32_t v = 0;
    uc_reg_read(engine(uc_), reg, &v);
    return v;
}

// Tells whether exception entry itself would fail. The core pushes eight words (32 bytes) below
// SP, so SP must be word-aligned with that whole range in RAM: kRamBase + 32 just fits, kRamBase +
// 28 does not.
bool Emulator::hard_fault_is_lockup(const CpuRegisters &regs, std::string *why) const {
    const std::uint32_t sp = regs.r[13];
    if ((sp & 3u) != 0 || !in_ram(sp - 32) || !(in_ram(sp - 1) || sp == kRamBase + kRamSize)) {
        *why = "the exception frame cannot be stacked at SP " + sim::hex32_lower(sp);
        return true;
    }
    std::uint32_t vector = 0;
    // HardFault is exception 3 and vectors are 4 bytes each, hence offset 12. Bit 0 must be set,
    // as the core runs only Thumb code.
    std::memcpy(&vector, flash_.get() + 12, 4);
    if ((vector & 1u) == 0 || !(in_flash(vector & ~1u) || in_ram(vector & ~1u))) {
        *why = "the HardFault vector " + sim::hex32_lower(vector) + " is not a Thumb address in memory";
        return true;
    }
    return false;
}

void Emulator::raise(CoreFault kind, std::uint32_t pc, std::string message, const CpuRegisters *regs,
                     std::optional<std::uint32_t> access_addr, bool write, unsigned size) {
    if (fault_) return;  // the first fault is the one that counts
    // Tested before anything is stored, so that a fault met on the way past a watched access
    // leaves fault_ empty. A stop reason already pending is kept.
    if (hooks_->undo.armed) {
        // Past a watched access, where the core goes back to: not a fault of the firmware.
        if (pending_ == Pending::None) pending_ = Pending::Watch;
        deadline_.store(UINT64_MAX, std::memory_order_relaxed);
        stop_emulation();
        return;
    }
    Fault f;
    f.regs = regs != nullptr ? *regs : registers();
    f.regs.r[15] = pc;
    // Only these two kinds would make the core take a HardFault, so only they can turn into a
    // lock-up; the message then gives both causes.
    if (kind == CoreFault::HardFault || kind == CoreFault::Unmapped) {
        std::string why;
        if (hard_fault_is_lockup(f.regs, &why)) {
            message += "; and the core cannot take the HardFault: " + why;
            kind = CoreFault::Lockup;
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
    // Keeps the block hook off its slow path while the core comes to a stop.
    deadline_.store(UINT64_MAX, std::memory_order_relaxed);
    stop_emulation();
}

// Rebuilds the report from the start, so it can be called again with a better cycle. The time
// comes from the same cycle, which keeps the two in step.
void Emulator::set_fault_cycle(std::uint64_t cycle) {
    if (!fault_) return;
    Fault &f = *fault_;
    f.cycle = cycle;
    f.when = time_at(cycle);
    f.report = std::string("FAULT (") + to_string(f.kind) + "): " + f.message + "\n";
    f.report += "  at " + sim::seconds_9dp_unit(f.when) + " (cycle " + std::to_string(f.cycle) +
                ", core clock " + mhz(hz_) + "), pc " + image_.describe(f.pc);
    if (f.has_access) {
        f.report += std::string(", ") + (f.write ? "write" : "read") + " of " + std::to_string(f.size) +
                    " bytes at " + sim::hex32_lower(f.address);
    }
    f.report += "\n";
    // An lr of all ones is no return address, so it gets no line here, though the register dump
    // still shows it. Bit 0 is the Thumb flag: 0x41B is looked up as 0x41A.
    if (f.regs.r[14] != 0xFFFFFFFFu) f.report += "  lr " + image_.describe(f.regs.r[14] & ~1u) + "\n";
    f.report += f.regs.format();
}

void Emulator::stop_emulation() {
    // Between runs there is nothing to stop in Unicorn; what raise() stored is enough then.
    if (running_.load()) uc_emu_stop(engine(uc_));
}

}  // namespace kestrel::emu
