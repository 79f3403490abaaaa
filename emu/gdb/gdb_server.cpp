#include "gdb_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "emu/thumb.h"
#include "gdb_wire.h"

namespace kestrel::emu {

using namespace gdb_wire;

namespace {

// Virtual time the emulator runs between looks at the socket (a Ctrl-C).
constexpr sim::Nanos kChunk = 10 * sim::kMs;
// A single step runs one instruction; this only bounds an instruction that
// never reaches a successor (an exception the emulator stops at anyway).
constexpr sim::Nanos kStepLimit = 1 * sim::kMs;

}  // namespace

/* ---- running ------------------------------------------------------------ */

void GdbServer::run_until(sim::Nanos t, std::chrono::milliseconds patience) {
    using clock = std::chrono::steady_clock;
    const auto give_up = clock::now() + patience;
    for (;;) {
        if (killed_) return;
        if (holding_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - clock::now());
            if (left.count() <= 0) return;
            if (!poll_io(static_cast<int>(left.count()))) return;  // a signal: the owner decides
            continue;
        }
        if (!replay_.active) poll_io(0);  // a Ctrl-C, a detach (gdb waits while a run goes again)
        if (holding_ || killed_) continue;
        if (emu_.halted()) {
            if (!attached()) return;  // nobody to tell: the owner sees the fault
            report_fault();
            continue;
        }
        const sim::Nanos now = emu_.now();
        const sim::Nanos end = t > now && t - now > kChunk ? now + kChunk : t;
        if (history != nullptr && !replay_.active && attached() && history->due(emu_.cycles(), now) &&
            history->checkpoint(emu_.cycles(), now)) {
            become_worker();  // a copy of this moment, woken to run again from here
            continue;
        }
        if (replay_.active) {
            if (const std::uint64_t stop = replay_stop_cycle(); stop != replay_.stop)
                emu_.set_stop_cycle(replay_.stop = stop);
        }
        const StopReason r = emu_.run_until(end);
        if (replay_.active) {
            bool leave = false;
            if (replay_stop(r, end, t, &leave)) continue;
            if (leave) return;
        }
        if (r == StopReason::Breakpoint) {
            const std::uint32_t pc = emu_.pc();
            if (on_breakpoint) on_breakpoint(pc);
            if (attached() && breakpoints_.count(pc) != 0) stopped(kSigTrap);
        } else if (r == StopReason::Watchpoint) {
            if (attached() && emu_.watch_hit()) {
                watch_stop_ = true;
                stopped(kSigTrap);
            }
        } else if (r == StopReason::StopRequested) {
            return;
        } else if (r == StopReason::TimeReached && end >= t) {
            return;
        }
    }
}

// Holds the target and tells gdb. The state is set first because stop_reply() reads it.
void GdbServer::stopped(int signal) {
    holding_ = true;
    last_signal_ = signal;
    send_packet(stop_reply());
    watch_stop_ = false;
}

// Maps the kind of fault to a signal gdb can show. Kinds without a case, such as the watchdog or a
// lock-up, become SIGABRT.
int GdbServer::fault_signal() const {
    if (!emu_.fault()) return kSigTrap;
    switch (emu_.fault()->kind) {
        case CoreFault::Unmapped:
        case CoreFault::StackOverflow:
            return kSigSegv;
        case CoreFault::ClockGateOff:
        case CoreFault::BoardUnmapped:
            return kSigBus;
        case CoreFault::HardFault:
            return kSigIll;
        default:
            return kSigAbrt;
    }
}

std::string GdbServer::stop_reply() const {
    const int sig = emu_.halted() ? fault_signal() : last_signal_;
    std::string r = "T";
    r += kHexDigits[(sig >> 4) & 15];
    r += kHexDigits[sig & 15];
    if (watch_stop_ && emu_.watch_hit() && !emu_.halted()) r += watch_field(*emu_.watch_hit());
    return r + "thread:1;";
}

std::string GdbServer::watch_field(const WatchHit &h) {
    const char *kind = h.kind == WatchKind::Write  ? "watch:"
                       : h.kind == WatchKind::Read ? "rwatch:"
                                                   : "awatch:";
    return kind + hex_number(h.address) + ";";
}

/* The firmware cannot run on: gdb prints why, then sees a signal. */
void GdbServer::report_fault() {
    if (emu_.fault())
        send_packet("O" + hex_bytes("kestrel-emu: the firmware stopped: " + emu_.fault()->report));
    stopped(fault_signal());
}

/* One instruction: temporary breakpoints at every place it can go on to. */
void GdbServer::step() {
    if (emu_.halted()) {
        report_fault();
        return;
    }
    const CpuRegisters regs = emu_.registers();
    const std::uint32_t pc = regs.r[15];
    auto half = [this](std::uint32_t a) {
        const std::uint32_t w = emu_.read32(a & ~3u);
        return static_cast<std::uint16_t>((a & 2u) ? w >> 16 : w);
    };
    const std::uint16_t hw1 = half(pc);
    const thumb::Insn in = thumb::decode(pc, hw1, half(pc + 2));
    auto reg = [&](unsigned r) { return r == 15 ? pc + 4 : regs.r[r]; };
    std::vector<std::uint32_t> next;
    switch (in.flow) {
        case thumb::Flow::Next:
        case thumb::Flow::Sleep:
            next.push_back(pc + in.length);
            break;
        case thumb::Flow::CondBranch:
            next = {in.target, pc + in.length};
            break;
        case thumb::Flow::Branch:
        case thumb::Flow::Call:
            next.push_back(in.target);
            break;
        case thumb::Flow::Indirect: {
            const unsigned rm = (hw1 >> 3) & 0xFu;
            if ((hw1 & 0xFF00) == 0x4700 || (hw1 & 0xFF87) == 0x4687) {  // BX, BLX, MOV pc
                next.push_back(reg(rm) & ~1u);
            } else if ((hw1 & 0xFF87) == 0x4487) {  // ADD pc, Rm
                next.push_back((pc + 4 + reg(rm)) & ~1u);
            } else if ((hw1 & 0xFF00) == 0xBD00) {  // POP {..., pc}
                const unsigned n = static_cast<unsigned>(std::popcount(hw1 & 0xFFu));
                next.push_back(emu_.read32(regs.r[13] + 4 * n) & ~1u);
            }
            break;
        }
        case thumb::Flow::Exception:
            break;  // the emulator stops at it with a fault
    }
    for (std::uint32_t a : next) emu_.add_breakpoint(a);
    const sim::Nanos limit = emu_.now() + kStepLimit;
    StopReason r = StopReason::TimeReached;
    while ((r = emu_.run_until(limit)) == StopReason::Breakpoint) {
        const std::uint32_t at = emu_.pc();
        if (on_breakpoint) on_breakpoint(at);
        if (std::find(next.begin(), next.end(), at) != next.end()) break;
    }
    // The stepped instruction made a watched access: gdb learns of it from this stop.
    watch_stop_ = r == StopReason::Watchpoint && emu_.watch_hit().has_value();
    for (std::uint32_t a : next) emu_.remove_breakpoint(a);
    if (emu_.halted()) {
        report_fault();
        return;
    }
    stopped(kSigTrap);
}

/* "c addr" / "s addr": go on from addr. */
void GdbServer::resume_at(const std::string &args) {
    if (args.empty()) return;
    // Text that is no address is ignored, and the target goes on from where it stands.
    if (const auto a = parse_hex(args)) emu_.set_register(15, *a);
}

void GdbServer::detach() {
    // The answer has to go out before drop_client() closes the socket.
    send_packet("OK");
    drop_client();
}

/* The run ends at this instruction: the board too (it lags between accesses),
 * so that its last moment (a VCD's end) is the same however the run got here. */
void GdbServer::kill() {
    emu_.catch_up_board();
    killed_ = true;
    drop_client();
}

}  // namespace kestrel::emu
