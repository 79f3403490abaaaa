/*
 * Times one call of a function by moving a small state machine from breakpoint to breakpoint: the
 * function's entry, the call site if the entry alone cannot tell the start, then the return
 * address. Every stop goes to on_breakpoint(), which ignores those that do not match the awaited
 * PC and, after the entry, the recorded stack pointer. measure_call() is the ready-made loop that
 * runs the emulator and passes the stops on.
 */
#include "call_meter.h"

#include <stdexcept>

#include "internal.h"
#include "thumb.h"

namespace kestrel::emu {

CallMeter::CallMeter(Emulator &emu, std::string_view function) : emu_(emu), function_(function) {
    const auto entry = emu_.image().address_of(function);
    if (!entry) throw std::invalid_argument("no function '" + function_ + "' in " + emu_.image().origin());
    // Bit 0 only marks Thumb code; without it the address compares equal to a PC.
    entry_ = *entry & ~1u;
    watch(entry_);
}

CallMeter::~CallMeter() {
    finish(state_);
}

void CallMeter::watch(std::uint32_t a) {
    emu_.add_breakpoint(a);
    watched_.push_back(a);
}

/* Done or failed: its breakpoints go, so that they slow nothing down. */
void CallMeter::finish(State s) {
    state_ = s;
    for (std::uint32_t a : watched_) emu_.remove_breakpoint(a);
    // Breakpoints are counted by reference, so the list must be emptied: the destructor calls
    // finish() again, and a second removal could take away somebody else's.
    watched_.clear();
}

std::uint16_t CallMeter::half(std::uint32_t a) const {
    // Memory is read by aligned words: for 0x102 the word at 0x100 is read and its upper half
    // returned.
    const std::uint32_t w = emu_.read32(a & ~3u);
    return static_cast<std::uint16_t>((a & 2u) ? w >> 16 : w);
}

void CallMeter::on_breakpoint(std::uint32_t pc) {
    if (finished()) return;
    const CpuRegisters regs = emu_.registers();
    const std::uint32_t sp = regs.r[13];
    switch (state_) {
        case State::Entry: {
            if (pc != entry_) return;
            ret_ = regs.r[14] & ~1u;
            sp_ = sp;
            const std::uint16_t h1 = half(ret_ - 4), h2 = half(ret_ - 2);
            const bool bl = thumb::is_bl(h1, h2);
            const thumb::Insn call = thumb::decode(ret_ - 4, h1, h2);
            if (bl && call.target == entry_) {
                // The BL has run: its own cycles come before the entry.
                site_ = ret_ - 4;
                start_ = emu_.cycles() - call.cycles;
                watch(ret_);
                state_ = State::Return;
            } else if (bl || thumb::is_blx(h2)) {
                // A BL takes 4 bytes and a BLX 2, so the site lies that far before the return
                // address. The call under way has already passed it, hence the wait for the next
                // one.
                site_ = bl ? ret_ - 4 : ret_ - 2;
                watch(site_);
                state_ = State::Site;
            } else {
                finish(State::Failed);
            }
            return;
        }
        case State::Site:
            // The call leaves SP alone, so SP here equals SP at the entry. A different value means
            // another activation, such as a recursive one, passing the same address.
            if (pc != site_ || sp != sp_) return;
            start_ = emu_.cycles();
            watch(ret_);
            state_ = State::Return;
            return;
        case State::Return: {
            if (pc != ret_ || sp != sp_) return;
            CallTiming t;
            t.call_site = site_;
            t.cycles = emu_.cycles() - start_;
            t.core_hz = emu_.core_hz();
            t.ns = detail::cycles_to_ns(t.cycles, t.core_hz);
            result_ = t;
            finish(State::Done);
            return;
        }
        case State::Done:
        case State::Failed:
            return;
    }
}

std::optional<CallTiming> Emulator::measure_call(std::string_view function, sim::Nanos limit) {
    CallMeter meter(*this, function);
    const sim::Nanos deadline = now() + limit;
    while (!meter.finished()) {
        // Any stop but a breakpoint, the deadline included, gives up; the meter's destructor then
        // removes its breakpoints. A failed meter ends the loop too, with an empty result.
        if (run_until(deadline) != StopReason::Breakpoint) return std::nullopt;
        meter.on_breakpoint(pc());
    }
    return meter.result();
}

}  // namespace kestrel::emu
