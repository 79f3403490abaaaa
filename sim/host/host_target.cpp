#include "host_target.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_regs.h"
#include "sensbus.h"
#include "system_MKL25Z4.h"

/* The firmware's entry and heap request, renamed in its host objects so that
 * they neither clash with the test program's own main nor use the host heap. */
extern "C" int kestrel_fw_main(void);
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
HostRunner *g_runner = nullptr;
std::jmp_buf *g_guard = nullptr;  // call_guarded() in progress
std::size_t g_guard_faults = 0;

/* A fault during a guarded direct call ends the call. */
void check_guard() {
    if (g_guard != nullptr && g_board->faults().size() != g_guard_faults) std::longjmp(*g_guard, 1);
}
/* No-op time not yet handed to the board, in units of 1/WIRE_WAIT1US_NOPS ns. */
std::uint64_t g_nop_units = 0;

/* Spin detection. Three reads in a row of one register with one result, nothing
 * else in between (no other access, no no-op), mean the core is polling a flag:
 * nothing it reads can change before the board's next event, so a fourth read
 * jumps there instead of spinning through it. This keeps an idle console loop
 * cheap. It assumes no polling loop counts its passes to measure time, which
 * holds for the firmware (its one bounded poll, the conversion wait, makes a
 * bus slot with no-ops on every pass). Reading the 1-Wire pin is never skipped:
 * each read is the master's sample. */
std::uint32_t g_run_addr = 0;
std::uint32_t g_run_value = 0;
unsigned g_run_length = 0;
constexpr unsigned kSpinReads = 3;
constexpr std::uint32_t kGpiodPdir = 0x400FF0D0u;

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

/* Moves the board's time on by the no-ops made since the last access, plus the
 * access itself, and gives the runner its chance to park the firmware. */
void sync_for_access(bool read, std::uint32_t addr) {
    sim::Board &board = *g_board;
    if (nops_pending != 0) note_other();
    flush_nops();
    if (read && addr == g_run_addr && g_run_length >= kSpinReads && addr != kGpiodPdir) {
        sim::Nanos until = board.clock().next_event();
        if (g_runner != nullptr && g_runner->on_firmware_thread()) {
            until = std::min(until, g_runner->deadline());
        }
        if (until != UINT64_MAX && until > board.now()) {
            if (g_runner != nullptr && g_runner->on_firmware_thread()) g_runner->before_access(until);
            board.advance_to(until);
        }
    }
    const std::uint32_t hz = board.core_hz();
    const sim::Nanos cost = hz != 0 ? (sim::Nanos{kAccessCycles} * 1000000000ull + hz - 1) / hz : 1;
    const sim::Nanos t = board.now() + cost;
    if (g_runner != nullptr && g_runner->on_firmware_thread()) {
        g_runner->before_access(t);
    }
    board.advance_to(t);
}

void no_board(const char *what) {
    // A firmware function called from a test without a board: a test bug, stop loudly.
    std::fprintf(stderr, "kestrel host: %s with no board attached\n", what);
    std::abort();
}

}  // namespace

void flush_nops() {
    if (g_board == nullptr) {
        nops_pending = 0;
        return;
    }
    g_nop_units += nops_pending * 1000u;
    nops_pending = 0;
    const sim::Nanos ns = g_nop_units / WIRE_WAIT1US_NOPS;
    g_nop_units %= WIRE_WAIT1US_NOPS;
    if (ns != 0) {
        const sim::Nanos t = g_board->now() + ns;
        if (g_runner != nullptr && g_runner->on_firmware_thread()) g_runner->before_access(t);
        g_board->advance_to(t);
    }
}

std::uint32_t bus_read(std::uint32_t addr, unsigned size) {
    if (g_board == nullptr) no_board("register read");
    sync_for_access(true, addr);
    const std::uint32_t v = g_board->read(addr, size);
    note_read(addr, v);
    check_guard();
    if (g_runner != nullptr && g_runner->on_firmware_thread() && g_runner->halted()) {
        g_runner->before_access(UINT64_MAX);  // parks for good
    }
    return v;
}

void bus_write(std::uint32_t addr, unsigned size, std::uint32_t value) {
    if (g_board == nullptr) no_board("register write");
    sync_for_access(false, addr);
    g_board->write(addr, size, value);
    note_other();
    check_guard();
    if (g_runner != nullptr && g_runner->on_firmware_thread() && g_runner->halted()) {
        g_runner->before_access(UINT64_MAX);
    }
}

void set_primask(bool masked) {
    if (g_board != nullptr) g_board->set_primask(masked);
}

void attach(sim::Board &board) {
    g_board = &board;
    note_other();
    nops_pending = 0;
    g_nop_units = 0;
}

void detach() {
    g_board = nullptr;
    nops_pending = 0;
    g_nop_units = 0;
}

sim::Board *attached() {
    return g_board;
}

bool call_guarded(void (*fn)(void *), void *arg) {
    if (g_board == nullptr) no_board("guarded call");
    std::jmp_buf buf;
    std::jmp_buf *outer = g_guard;
    const std::size_t outer_faults = g_guard_faults;
    g_guard = &buf;
    g_guard_faults = g_board->faults().size();
    bool ok = true;
    if (setjmp(buf) == 0) {
        fn(arg);
    } else {
        ok = false;
    }
    g_guard = outer;
    g_guard_faults = outer_faults;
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

/* ---- the runner --------------------------------------------------------- */

HostRunner::HostRunner(sim::Board &board) : board_(board) {
    if (g_runner != nullptr) {
        std::fprintf(stderr,
                     "kestrel host: only one HostRunner at a time (the firmware has one set of statics)\n");
        std::abort();
    }
    g_runner = this;
    attach(board);
    reset_firmware_statics();
    board_.on_fault([this](const sim::BoardFault &f) { halt(std::string("board fault: ") + f.message); });
    thread_ = std::thread([this] { firmware_thread(); });
}

HostRunner::~HostRunner() {
    {
        std::unique_lock lock(mutex_);
        stop_ = true;
        turn_ = Turn::Firmware;
    }
    cv_.notify_all();
    thread_.join();
    board_.on_fault(nullptr);
    g_runner = nullptr;
    detach();
}

bool HostRunner::on_firmware_thread() const {
    return started_ && std::this_thread::get_id() == fw_id_;
}

void HostRunner::halt(const std::string &reason) {
    if (!halted_) {
        halted_ = true;
        halt_reason_ = reason;
    }
}

void HostRunner::firmware_thread() {
    fw_id_ = std::this_thread::get_id();
    {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return turn_ == Turn::Firmware; });
        if (stop_) return;
    }
    started_ = true;
    if (setjmp(exit_) == 0) {
        // The reset handler's sequence; .data/.bss were set up by the constructor.
        __disable_irq();
        SystemInit();
        __enable_irq();
        kestrel_fw_main();
        halt("main returned");
        before_access(UINT64_MAX);
    }
    std::unique_lock lock(mutex_);
    turn_ = Turn::Test;
    cv_.notify_all();
}

void HostRunner::before_access(sim::Nanos t) {
    // Nothing of the frames between the firmware and here has a destructor, so
    // the longjmp in park() on stop skips nothing that needs running.
    while (halted_ || t > deadline_) {
        if (!halted_) board_.advance_to(deadline_);
        park();
    }
}

void HostRunner::park() {
    bool stop;
    {
        std::unique_lock lock(mutex_);
        turn_ = Turn::Test;
        cv_.notify_all();
        cv_.wait(lock, [this] { return turn_ == Turn::Firmware; });
        stop = stop_;
    }
    if (stop) std::longjmp(exit_, 1);
}

void HostRunner::run_until(sim::Nanos t) {
    if (t < board_.now()) t = board_.now();
    if (halted_) {
        board_.advance_to(t);
        return;
    }
    {
        std::unique_lock lock(mutex_);
        deadline_ = t;
        turn_ = Turn::Firmware;
        cv_.notify_all();
        cv_.wait(lock, [this] { return turn_ == Turn::Test; });
    }
    board_.advance_to(t);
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
