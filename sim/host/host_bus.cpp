#include "host_bus.h"

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "host_regs.h"
#include "sensbus.h"

/* The firmware's heap request, renamed in its host objects so that it does not
 * use the host heap. */
extern "C" void *kestrel_fw_malloc(std::size_t size);

/* Bounds of the firmware's static data in the host objects (sections renamed at
 * build time). Weak: a section the firmware does not use is absent. */
extern "C" {
extern char __start_kfw_data[] __attribute__((weak));
extern char __stop_kfw_data[] __attribute__((weak));
extern char __start_kfw_bss[] __attribute__((weak));
extern char __stop_kfw_bss[] __attribute__((weak));
}

namespace kestrel::host {

alignas(4096) unsigned char periph_window[kWindowSize];
std::uint64_t nops_pending = 0;

namespace {

sim::Board *g_board = nullptr;
FirmwareContext *g_context = nullptr;  // the firmware's context is running
std::jmp_buf *g_guard = nullptr;       // call_guarded() in progress
std::size_t g_guard_faults = 0;

/* A fault during a guarded direct call ends the call. */
void check_guard() {
    if (g_guard != nullptr && g_board->faults().size() != g_guard_faults) std::longjmp(*g_guard, 1);
}
/* No-op time not yet handed to the board, in units of 1/WIRE_WAIT1US_NOPS ns. */
std::uint64_t g_nop_units = 0;

/* Time of one access at the current core clock, kept by the board's clock-change
 * notification so that the hot path divides nothing. */
sim::Nanos g_access_ns = 1;
sim::Board::Subscription g_clock_watch;

void update_access_cost() {
    const std::uint32_t hz = g_board->core_hz();
    g_access_ns = hz != 0 ? (sim::Nanos{kAccessCycles} * 1000000000ull + hz - 1) / hz : 1;
}

/* The runner when the caller is the firmware's context, else null. */
FirmwareContext *firmware_runner() {
    return g_context;
}

/* The latest time an access may move the board's time to without the
 * runner's say: the turn's end while the firmware runs on the runner's
 * context, 0 once the run has ended there (every access goes to the runner),
 * no limit outside a runner. Kept by set_firmware_context() and end(), so
 * that the hot path makes one compare of it. */
sim::Nanos g_limit = UINT64_MAX;
/* After an access: a guarded call is in progress (check_guard) or the run
 * has ended on the runner's context. Kept with g_limit (and by call_guarded). */
bool g_look_after = false;

void update_limit() {
    g_limit = g_context == nullptr ? UINT64_MAX : g_context->ended() ? 0 : g_context->deadline();
    g_look_after = g_guard != nullptr || (g_context != nullptr && g_context->ended());
}

/* Spin detection. Three reads in a row of one register with one result, nothing
 * else in between (no other access, no no-op), mean the core is polling a flag:
 * nothing it reads can change before the board's next event, so a fourth read
 * jumps there instead of spinning through it. This keeps an idle console loop
 * cheap. It assumes no polling loop counts its passes to measure time, which
 * holds for the firmware (its one bounded poll, the conversion wait, makes a
 * bus slot with no-ops on every pass). A read that samples a pin driven from
 * outside (the 1-Wire line) is never skipped: each read is the master's sample. */
std::uint32_t g_run_addr = 0;
std::uint32_t g_run_value = 0;
unsigned g_run_length = 0;
constexpr unsigned kSpinReads = 3;

void note_read(std::uint32_t addr, std::uint32_t value) {
    if (g_run_length != 0 && addr == g_run_addr && value == g_run_value) {
        g_run_length++;
    } else {
        g_run_addr = addr;
        g_run_value = value;
        g_run_length = 1;
    }
}

void note_other() {
    g_run_length = 0;
}

/* Moves the board's time on to t, giving the runner its chance to park the
 * firmware first. Most accesses run no event and end no turn: that case is a
 * few compares inline, and the rest (events, a park) is out of line. */
[[gnu::noinline]] void advance_far(sim::Nanos t) {
    if (FirmwareContext *r = firmware_runner()) r->before_access(t);
    g_board->advance_to(t);
}
inline void advance(sim::Nanos t) {
    sim::Board &board = *g_board;
    if (board.clock().next_event() <= t || t > g_limit) {
        advance_far(t);
    } else {
        board.advance_to(t);  // nothing due: only the clock moves
    }
}

/* The no-ops made since the last access, as whole nanoseconds (the fraction
 * is kept for the next). */
sim::Nanos take_nop_time() {
    g_nop_units += nops_pending * 1000u;
    nops_pending = 0;
    const sim::Nanos ns = g_nop_units / WIRE_WAIT1US_NOPS;
    g_nop_units -= ns * WIRE_WAIT1US_NOPS;
    return ns;
}

/* A read that continues a run of equal reads (see note_read) jumps to the
 * board's next event. A turn that ends first parks the firmware inside the
 * jump, which looks again at the next event when the firmware resumes (the
 * caller may have fed the board meanwhile): where the read lands never
 * depends on where a turn ended. */
[[gnu::noinline]] void skip_spin(std::uint32_t addr) {
    sim::Board &board = *g_board;
    if (board.read_samples_pin(addr)) return;
    FirmwareContext *r = firmware_runner();
    for (;;) {
        const sim::Nanos until = board.clock().next_event();
        if (r != nullptr && (r->ended() || until > r->deadline())) {
            r->before_access(r->deadline() + 1);  // parks until a later turn
            continue;
        }
        if (until != UINT64_MAX && until > board.now()) advance(until);
        return;
    }
}

/* Moves the board's time on by the no-ops made since the last access, plus the
 * access itself, and gives the runner its chance to park the firmware. One
 * step for both: the events between run in the same order at the same times,
 * and a turn that ends in between parks the firmware at the same virtual time.
 * Inline: it is most of what an access costs the glue. */
[[gnu::always_inline]] inline void sync_for_access(bool read, std::uint32_t addr) {
    sim::Board &board = *g_board;
    if (nops_pending != 0) {
        note_other();
        advance(board.now() + take_nop_time() + g_access_ns);
        return;
    }
    if (read && addr == g_run_addr && g_run_length >= kSpinReads) skip_spin(addr);
    advance(board.now() + g_access_ns);
}

void no_board(const char *what) {
    // A firmware function called from a test without a board: a test bug, stop loudly.
    std::fprintf(stderr, "kestrel host: %s with no board attached\n", what);
    std::abort();
}

/* An exception from a callback that the firmware's access set off ends the
 * run when it is the runner's firmware (kept, then the firmware parks for good
 * outside the handler); a direct call from a test lets it propagate. */
bool catch_on_firmware() {
    FirmwareContext *r = firmware_runner();
    if (r == nullptr) return false;
    r->note_exception();
    return true;
}

[[gnu::noinline]] void look_after_access() {
    check_guard();
    if (FirmwareContext *r = firmware_runner(); r != nullptr && r->ended()) r->park_for_good();
}
[[gnu::always_inline]] inline void after_access() {
    if (g_look_after) look_after_access();
}

}  // namespace

void flush_nops() {
    if (g_board == nullptr) {
        nops_pending = 0;
        return;
    }
    const sim::Nanos ns = take_nop_time();
    if (ns == 0) return;
    bool failed = false;
    try {
        advance(g_board->now() + ns);
    } catch (...) {
        if (!catch_on_firmware()) throw;
        failed = true;
    }
    if (failed) g_context->park_for_good();
}

namespace {

[[gnu::always_inline]] inline std::uint32_t read_access(std::uint32_t addr, unsigned size) {
    if (g_board == nullptr) no_board("register read");
    std::uint32_t v = 0;
    bool failed = false;
    bool sample = false;  // of the line: never skipped, no run to note
    try {
        sync_for_access(true, addr);
        v = g_board->read(addr, size, &sample);
    } catch (...) {
        if (!catch_on_firmware()) throw;
        failed = true;
    }
    if (failed) g_context->park_for_good();
    if (sample) {
        note_other();
    } else {
        note_read(addr, v);
    }
    after_access();
    return v;
}

/* move_clock false: the caller has moved the board's time on for this write. */
[[gnu::always_inline]] inline void write_access(std::uint32_t addr, unsigned size, std::uint32_t value,
                                                bool move_clock = true) {
    if (g_board == nullptr) no_board("register write");
    bool failed = false;
    try {
        if (move_clock) sync_for_access(false, addr);
        g_board->write(addr, size, value);
    } catch (...) {
        if (!catch_on_firmware()) throw;
        failed = true;
    }
    if (failed) g_context->park_for_good();
    note_other();
    after_access();
}

/* A read-modify-write of a plain register (board.h read_plain) when no event
 * is due and no turn ends before the write's time: the read's value cannot
 * change in between and reading it does nothing, so one move of the clock to
 * the write's time and one write do what the two accesses do. false (nothing
 * done) otherwise. */
[[gnu::always_inline]] inline bool modify_at_once(std::uint32_t addr, unsigned size, std::uint32_t and_mask,
                                                  std::uint32_t xor_mask) {
    sim::Board &board = *g_board;
    if (nops_pending == 0 && addr == g_run_addr && g_run_length >= kSpinReads)
        return false;  // the read jumps
    std::uint32_t v = 0;
    if (!board.read_plain(addr, size, &v)) return false;
    const std::uint64_t units = g_nop_units + nops_pending * 1000u;
    const sim::Nanos nop_ns = units / WIRE_WAIT1US_NOPS;
    const sim::Nanos t = board.now() + nop_ns + 2 * g_access_ns;
    if (board.clock().next_event() <= t || t > g_limit) return false;
    g_nop_units = units - nop_ns * WIRE_WAIT1US_NOPS;
    nops_pending = 0;
    board.advance_to(t);
    write_access(addr, size, (v & and_mask) ^ xor_mask, false);
    return true;
}

/* Out of line, so that the one-step case needs no room for the two accesses. */
[[gnu::noinline]] void modify_in_two(std::uint32_t addr, unsigned size, std::uint32_t and_mask,
                                     std::uint32_t xor_mask) {
    write_access(addr, size, (read_access(addr, size) & and_mask) ^ xor_mask);
}

}  // namespace

std::uint32_t bus_read(std::uint32_t addr, unsigned size) {
    return read_access(addr, size);
}

void bus_write(std::uint32_t addr, unsigned size, std::uint32_t value) {
    write_access(addr, size, value);
}

/* A read, then a write of what it read changed: two accesses as the two calls make them
 * (in one step where nothing can come between them, modify_at_once). */
void bus_modify(std::uint32_t addr, unsigned size, std::uint32_t and_mask, std::uint32_t xor_mask) {
    if (g_board == nullptr) no_board("register read");
    if (!modify_at_once(addr, size, and_mask, xor_mask)) modify_in_two(addr, size, and_mask, xor_mask);
}

void set_primask(bool masked) {
    if (g_board != nullptr) g_board->set_primask(masked);
}

void attach(sim::Board &board) {
    g_board = &board;
    note_other();
    nops_pending = 0;
    g_nop_units = 0;
    update_access_cost();
    g_clock_watch = board.on_clock_change(update_access_cost);
}

void detach() {
    g_clock_watch = {};
    g_board = nullptr;
    nops_pending = 0;
    g_nop_units = 0;
}

sim::Board *attached() {
    return g_board;
}

void set_firmware_context(FirmwareContext *context) {
    g_context = context;
    update_limit();
}

void FirmwareContext::end() {
    ended_ = true;
    if (g_context == this) update_limit();
}

bool call_guarded(void (*fn)(void *), void *arg) {
    if (g_board == nullptr) no_board("guarded call");
    std::jmp_buf buf;
    std::jmp_buf *outer = g_guard;
    const std::size_t outer_faults = g_guard_faults;
    g_guard = &buf;
    g_guard_faults = g_board->faults().size();
    update_limit();
    bool ok = true;
    if (setjmp(buf) == 0) {
        fn(arg);
    } else {
        ok = false;
    }
    g_guard = outer;
    g_guard_faults = outer_faults;
    update_limit();
    return ok;
}

/* ---- firmware heap ------------------------------------------------------ */

namespace {
alignas(8) unsigned char g_heap[FirmwareHeap::kSize];
std::size_t g_heap_used = 0;
unsigned g_heap_fail = 0;
}  // namespace

void FirmwareHeap::fail_next(unsigned n) {
    g_heap_fail = n;
}
std::size_t FirmwareHeap::used() {
    return g_heap_used;
}
void FirmwareHeap::reset() {
    g_heap_used = 0;
    g_heap_fail = 0;
}

/* ---- firmware statics --------------------------------------------------- */

namespace {
unsigned char *g_data_image = nullptr;  // .data as it was before the first run

/* The sections hold sanitizer red zones too: copy them byte by byte, unchecked. */
__attribute__((no_sanitize("address"))) void copy_bytes(volatile unsigned char *dst, const unsigned char *src,
                                                        std::size_t n) {
    for (std::size_t i = 0; i < n; i++) dst[i] = src[i];
}
__attribute__((no_sanitize("address"))) void zero_bytes(volatile unsigned char *dst, std::size_t n) {
    for (std::size_t i = 0; i < n; i++) dst[i] = 0;
}
}  // namespace

void reset_firmware_statics() {
    if (__start_kfw_data != nullptr && __stop_kfw_data != nullptr) {
        const std::size_t n = static_cast<std::size_t>(__stop_kfw_data - __start_kfw_data);
        if (g_data_image == nullptr) {
            g_data_image = new unsigned char[n + 1];
            copy_bytes(g_data_image, reinterpret_cast<unsigned char *>(__start_kfw_data), n);
        } else {
            copy_bytes(reinterpret_cast<unsigned char *>(__start_kfw_data), g_data_image, n);
        }
    }
    if (__start_kfw_bss != nullptr && __stop_kfw_bss != nullptr) {
        zero_bytes(reinterpret_cast<unsigned char *>(__start_kfw_bss),
                   static_cast<std::size_t>(__stop_kfw_bss - __start_kfw_bss));
    }
    FirmwareHeap::reset();
}

namespace {
__attribute__((no_sanitize("address"))) void append_bytes(std::string &out, const unsigned char *p,
                                                          std::size_t n) {
    const std::size_t at = out.size();
    out.resize(at + n);
    for (std::size_t i = 0; i < n; i++) out[at + i] = static_cast<char>(p[i]);
}
template <class T>
void append_value(std::string &out, const T &v) {
    out.append(reinterpret_cast<const char *>(&v), sizeof v);
}
}  // namespace

void append_firmware_state(std::string &out) {
    if (__start_kfw_data != nullptr && __stop_kfw_data != nullptr) {
        append_bytes(out, reinterpret_cast<const unsigned char *>(__start_kfw_data),
                     static_cast<std::size_t>(__stop_kfw_data - __start_kfw_data));
    }
    if (__start_kfw_bss != nullptr && __stop_kfw_bss != nullptr) {
        append_bytes(out, reinterpret_cast<const unsigned char *>(__start_kfw_bss),
                     static_cast<std::size_t>(__stop_kfw_bss - __start_kfw_bss));
    }
    append_value(out, g_heap_used);
    append_value(out, g_heap_fail);
    append_bytes(out, g_heap, g_heap_used);
    append_value(out, nops_pending);
    append_value(out, g_nop_units);
    append_value(out, g_run_addr);
    append_value(out, g_run_value);
    append_value(out, g_run_length);
}

}  // namespace kestrel::host

/* The firmware's heap requests: a bump allocator over the 1 KB arena, like
 * newlib's malloc over a bounded _sbrk for the one block the firmware takes. */
extern "C" void *kestrel_fw_malloc(std::size_t size) {
    using namespace kestrel::host;
    if (g_heap_fail > 0) {
        g_heap_fail--;
        return nullptr;
    }
    const std::size_t need = (size + 7u) & ~std::size_t{7};
    if (need > FirmwareHeap::kSize - g_heap_used) return nullptr;
    void *p = g_heap + g_heap_used;
    g_heap_used += need;
    return p;
}
