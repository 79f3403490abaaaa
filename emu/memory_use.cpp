/*
 * Memory-use marks (the stack's and heap's high-water marks on painted RAM, the
 * breaks _sbrk handed out) and the end-of-run report.
 */
#include <algorithm>
#include <cstring>

#include "emulator.h"
#include "internal.h"

namespace kestrel::emu {

using namespace detail;

// Gathers how much stack and heap the firmware used and formats the report of the run. Heap
// requests are followed as they happen, by repeating the firmware's own bounds test on the
// increment in R0, while the stack and heap marks are found afterwards by scanning RAM for words
// that lost their paint. report() draws on stats() and memory_use(), which change nothing, so it
// can be called at any point of a run.
void Emulator::on_sbrk() {
    const std::int32_t incr = static_cast<std::int32_t>(read_reg(UC_ARM_REG_R0));
    sbrk_seen_ = true;
    // Signed 64-bit arithmetic keeps a large step from wrapping past the test: a break of
    // 0x20000000 with an increment of -16 gives 0x1FFFFFF0. A shrink lowers the break but not
    // sbrk_high_.
    const std::int64_t next = static_cast<std::int64_t>(sbrk_break_) + incr;
    // The same test as the firmware's _sbrk: a request beyond the reservation fails.
    if (heap_end_ == 0 || (next >= heap_start_ && next <= heap_end_)) {
        sbrk_break_ = static_cast<std::uint32_t>(next);
        sbrk_high_ = std::max(sbrk_high_, sbrk_break_);
    }
}

MemoryUse Emulator::memory_use() const {
    MemoryUse m;
    auto word = [this](std::uint32_t addr) {
        std::uint32_t v = 0;
        std::memcpy(&v, ram_.get() + (addr - kRamBase), 4);
        return v;
    };
    // The top is one past the last stack byte, so top - 1 is tested: 0x20003000, the end of RAM,
    // is itself outside.
    if (stack_top_ != 0 && in_ram(stack_limit_) && in_ram(stack_top_ - 1)) {
        m.stack_known = true;
        m.stack_top = stack_top_;
        m.stack_limit = stack_limit_;
        // Scans up to the first word that lost its paint. With a top of 0x20003000 and that word
        // at 0x20002F00, 256 bytes count as used, including untouched gaps above it.
        std::uint32_t a = stack_limit_;
        while (a < stack_top_ && word(a) == kPaintWord) a += 4;
        m.stack_used = stack_top_ - a;
    }
    m.lowest_sp = lowest_sp_;
    if (heap_end_ != 0 && in_ram(heap_start_) && in_ram(heap_end_ - 1)) {
        m.heap_known = true;
        m.heap_start = heap_start_;
        m.heap_end = heap_end_;
        // Scans down from the end, so untouched gaps below the highest written word count as
        // touched.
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
    // Before any run the wall time is zero, and the rate is given as 0 instead of dividing by it.
    s.cycles_per_second = s.wall_seconds > 0 ? static_cast<double>(cycles_) / s.wall_seconds : 0.0;
    return s;
}

std::string Emulator::report() const {
    std::string out;
    char buf[256];
    const Stats s = stats();
    std::snprintf(buf, sizeof buf,
                  "run: %s virtual, %" PRIu64
                  " cycles, %.3f s of compute, %.1f M cycles/s (%.2fx a 48 MHz core)\n",
                  sim::seconds_9dp_unit(s.virtual_ns).c_str(), s.cycles, s.wall_seconds,
                  s.cycles_per_second / 1e6, s.cycles_per_second / 48e6);
    out += buf;
    std::snprintf(buf, sizeof buf, "core clock: %s (%s)\n", mhz(hz_).c_str(), board_.mcg_mode().c_str());
    out += buf;
    const MemoryUse m = memory_use();
    if (m.stack_known) {
        std::snprintf(buf, sizeof buf, "stack: %" PRIu32 " of %" PRIu32 " bytes used (deepest word %s)",
                      m.stack_used, m.stack_top - m.stack_limit,
                      sim::hex32_lower(m.stack_top - m.stack_used).c_str());
        out += buf;
        // All ones means no stack pointer has been recorded.
        if (m.lowest_sp != 0xFFFFFFFFu) out += ", lowest SP " + sim::hex32_lower(m.lowest_sp);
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
