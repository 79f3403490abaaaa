/*
 * What a debugger (gdb, tests, call timing) does between runs: breakpoints,
 * registers, memory.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "emulator.h"
#include "internal.h"

namespace kestrel::emu {

using namespace detail;

// Breakpoints are shared by address and counted: the first user installs the Unicorn hook, later
// ones only raise refs. Each add therefore needs one remove_breakpoint().
void Emulator::add_breakpoint(std::uint32_t addr) {
    addr &= ~1u;
    auto &bp = hooks_->breakpoints[addr];
    if (bp.refs++ > 0) return;
    uc_engine *uc = engine(uc_);
    // Begin and end are the same address, so the hook fires for this one instruction and the rest
    // of the code runs without it.
    check(uc_hook_add(uc, &bp.hook, UC_HOOK_CODE, reinterpret_cast<void *>(code_cb), this, addr, addr),
          "breakpoint");
    // Code translated earlier has no call to the new hook; dropping it makes Unicorn translate the
    // place afresh.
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
    // The translation still holds the call to the deleted hook, so it goes too.
    uc_ctl_remove_cache(uc, addr, addr + 2);
    hooks_->breakpoints.erase(it);
}

void Emulator::reset() {
    fault_.reset();
    pending_ = Pending::None;
    watch_pending_ = false;
    hooks_->undo.armed = false;
    hooks_->undo.resume_pc = 1;
    cur_ = nullptr;
    last_breakpoint_ = 1;
    resume_pc_ = 1;
    board_faults_seen_ = board_.faults().size();
    reset_core();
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
    // Unicorn numbers R0 to R12 consecutively, but SP, LR and PC lie elsewhere in its enumeration
    // and are named one by one. ids and ptrs must keep the same order, since the batch read pairs
    // them by index.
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
    return code().read32(addr);
}

// 0 to 12 are the general registers, then come SP, LR, PC and xPSR (16). Anything higher is
// refused, PRIMASK included, although registers() reports it.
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
    // Straight-line code may run through these bytes from anywhere.
    if (hooks_->straight) {
        for (DecodedBlock &b : hooks_->blocks) {
            b.straight = nullptr;
            b.fixed = nullptr;
        }
        if (hooks_->fixed) hooks_->fixed->clear();
        hooks_->straight->clear();
    }
    for (DecodedBlock &b : hooks_->blocks) {
        if (b.start & 1u) continue;  // already dropped
        if (!flash && (b.start >= end || b.start + b.size <= addr)) continue;
        DecodedBlock **slot = in_flash(b.start) ? &hooks_->flash_table[b.start >> 1]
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

std::string Emulator::write_peripheral(std::uint32_t addr, unsigned size, std::uint32_t value) {
    if (addr - kPeripheralBase >= kPeripheralSize) return "not a peripheral register";
    if (std::string why = board_.refuses(addr, size, true); !why.empty()) return why;
    catch_up_board();
    board_.write(addr, size, value);
    after_access(cycles_, pc(), addr, true, size);  // a clock the write switched
    return {};
}

void Emulator::catch_up_board() {
    board_.advance_to(std::max(board_.now(), now()));
}

/*
 * Moving this run's board up to the core's time would be seen afterwards: the
 * front-end's turns and keys go by the board's time, and a run without a
 * debugger has the board where it lags. A copy of the process can move its own
 * board and be thrown away: copy-on-write pages make it cost a fork and the
 * board's catching up, once per look.
 */
namespace {

bool g_looking_copy = false;

bool write_all(int fd, const std::string &bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

/* The copy: `look` at its board brought up to the core's time, its bytes into fd, and gone. */
[[noreturn]] void look_in_copy(pid_t parent, int fd, const std::function<std::string()> &look) {
    g_looking_copy = true;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    // Whatever the board's catching up might print is not the run's.
    if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
    }
    bool ok = false;
    try {
        ok = write_all(fd, look());
    } catch (...) {
        ok = false;
    }
    ::_exit(ok ? 0 : 1);  // no destructors, no atexit, no stdio flush: the parent owns all that
}

}  // namespace

bool Emulator::looking_copy() {
    return g_looking_copy;
}

std::optional<std::string> Emulator::look_at_core_time(
    const std::function<std::string(const sim::Board &)> &look) {
    if (board_.now() >= now()) return look(board_);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        ::close(fds[0]);
        look_in_copy(parent, fds[1], [&] {
            catch_up_board();
            return look(board_);
        });
    }
    ::close(fds[1]);
    std::string bytes;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    pid_t waited = 0;
    while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waited != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return bytes;
}

}  // namespace kestrel::emu
