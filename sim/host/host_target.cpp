#include "host_target.h"

#include <sys/mman.h>

#include <atomic>
#include <boost/context/detail/fcontext.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>

#if defined(__SANITIZE_ADDRESS__)
#define KESTREL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTREL_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define KESTREL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESTREL_TSAN 1
#endif
#endif
#ifndef KESTREL_ASAN
#define KESTREL_ASAN 0
#endif
#ifndef KESTREL_TSAN
#define KESTREL_TSAN 0
#endif
#if KESTREL_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if KESTREL_TSAN
#include <sanitizer/tsan_interface.h>
#endif

#include "MKL25Z4.h"

/* The firmware's entry, renamed in its host objects so that it does not clash
 * with the test program's own main. */
extern "C" int kestrel_fw_main(void);

namespace kestrel::host {

namespace fc = boost::context::detail;

namespace {
HostRunner *g_runner = nullptr;  // one at a time: the firmware has one set of statics
/* The stack of the last runner, kept for the next: a run after run (the
 * fuzzers make hundreds a second) maps, faults in and unmaps no stack. */
std::atomic<void *> g_spare_stack{nullptr};
}  // namespace

/* ---- the runner --------------------------------------------------------- */

/*
 * The firmware's context: a stack of its own (mmap'd, with a guard page below
 * it, so an overflow faults instead of corrupting) and the Boost.Context
 * fcontext switches between it and the caller's. The sanitizers are told
 * about each switch, else ASan takes the other stack for a wild one.
 *
 * The invariant that lets a parked firmware be discarded (the destructor
 * frees its stack without unwinding it): no frame on that stack owns anything
 * when it parks. The frames are the firmware's own (C-style code built
 * without exceptions: nothing there has a destructor), the glue from the
 * register proxy to park() (trivially destructible locals only), and never a
 * board callback, a scheduler event or a catch handler: park() checks the last
 * three, which are where owning frames could otherwise be.
 */
struct HostRunner::Context {
    static constexpr std::size_t kStackSize = std::size_t{1} << 20;
    static constexpr std::size_t kGuard = 4096;

    void *map = nullptr;  // guard page + stack
    fc::fcontext_t firmware = nullptr;
    fc::fcontext_t caller = nullptr;
    bool started = false;
#if KESTREL_ASAN
    void *fake_stack = nullptr;
    const void *caller_bottom = nullptr;
    std::size_t caller_size = 0;
#endif
#if KESTREL_TSAN
    void *tsan_firmware = nullptr;
    void *tsan_caller = nullptr;
#endif

    unsigned char *stack() const {
        return static_cast<unsigned char *>(map) + kGuard;
    }

    Context() {
        map = g_spare_stack.exchange(nullptr);
        if (map == nullptr) {
            map = mmap(nullptr, kGuard + kStackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
            if (map == MAP_FAILED) {
                std::perror("kestrel host: firmware stack");
                std::abort();
            }
            mprotect(map, kGuard, PROT_NONE);
        }
#if KESTREL_TSAN
        tsan_firmware = __tsan_create_fiber(0);
#endif
    }
    ~Context() {
#if KESTREL_ASAN
        // Frames left on the discarded stack leave their red zones poisoned:
        // the frames the firmware parked in, from its last stack pointer up
        // (every deeper frame returned, or was unwound, and cleared its own),
        // with a page below for the switch's save area. Clearing the whole
        // megabyte's shadow was a percent of a console fuzzer run.
        unsigned char *low = stack();
        const auto sp = reinterpret_cast<std::uintptr_t>(firmware);
        const auto base = reinterpret_cast<std::uintptr_t>(stack());
        if (started && sp >= base + kGuard && sp <= base + kStackSize) low = stack() + (sp - base - kGuard);
        __asan_unpoison_memory_region(low, static_cast<std::size_t>(stack() + kStackSize - low));
#endif
#if KESTREL_TSAN
        __tsan_destroy_fiber(tsan_firmware);
#endif
        if (void *old = g_spare_stack.exchange(map)) munmap(old, kGuard + kStackSize);
    }
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;

    /* Caller's side: to the firmware and back. */
    void enter(HostRunner *runner) {
#if KESTREL_ASAN
        void *fake = nullptr;
        __sanitizer_start_switch_fiber(&fake, stack(), kStackSize);
#endif
#if KESTREL_TSAN
        tsan_caller = __tsan_get_current_fiber();
        __tsan_switch_to_fiber(tsan_firmware, 0);
#endif
        if (!started) {
            started = true;
            firmware = fc::make_fcontext(stack() + kStackSize, kStackSize, &Context::start);
        }
        firmware = fc::jump_fcontext(firmware, runner).fctx;
#if KESTREL_ASAN
        __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
    }
    /* Firmware's side: to the caller and back. */
    void leave() {
#if KESTREL_ASAN
        __sanitizer_start_switch_fiber(&fake_stack, caller_bottom, caller_size);
#endif
#if KESTREL_TSAN
        __tsan_switch_to_fiber(tsan_caller, 0);
#endif
        caller = fc::jump_fcontext(caller, nullptr).fctx;
#if KESTREL_ASAN
        __sanitizer_finish_switch_fiber(fake_stack, &caller_bottom, &caller_size);
#endif
    }
    static void start(fc::transfer_t from) {
        auto *runner = static_cast<HostRunner *>(from.data);
        Context &c = *runner->context_;
        c.caller = from.fctx;
#if KESTREL_ASAN
        __sanitizer_finish_switch_fiber(nullptr, &c.caller_bottom, &c.caller_size);
#endif
        HostRunner::entry(runner);  // never returns
    }
};

HostRunner::HostRunner(sim::Board &board) : board_(board), context_(std::make_unique<Context>()) {
    if (g_runner != nullptr) {
        std::fprintf(stderr,
                     "kestrel host: only one HostRunner at a time (the firmware has one set of statics)\n");
        std::abort();
    }
    g_runner = this;
    attach(board);
    reset_firmware_statics();
    board_.on_fault([this](const sim::BoardFault &f) { halt(std::string("board fault: ") + f.message); });
}

HostRunner::~HostRunner() {
    context_.reset();  // the parked firmware owns nothing (see Context)
    board_.on_fault(nullptr);
    g_runner = nullptr;
    detach();
}

void HostRunner::halt(const std::string &reason) {
    if (!ended_) {
        end();
        halt_reason_ = reason;
    }
}

void HostRunner::note_exception() {
    exception_ = std::current_exception();
}

void HostRunner::entry(void *p) {
    auto *self = static_cast<HostRunner *>(p);
    try {
        // The reset handler's sequence; .data/.bss were set up by the constructor.
        __disable_irq();
        SystemInit();
        __enable_irq();
        kestrel_fw_main();
        self->halt("main returned");
    } catch (...) {
        // Exceptions from the bus glue are caught there; this is the last line.
        self->note_exception();
    }
    self->park_for_good();
}

void HostRunner::park_for_good() {
    if (exception_ && !ended_) {
        std::string what = "an exception";
        try {
            std::rethrow_exception(exception_);
        } catch (const std::exception &e) {
            what = std::string("exception: ") + e.what();
        } catch (...) {
            what = "an exception of unknown type";
        }
        // Recorded as the board's fault (and so the halt reason) for the reports.
        board_.report_fault(sim::BoardFault{sim::BoardFault::Kind::Firmware, board_.now(), 0, false, 0,
                                            "callback on the firmware's context ended it with " + what});
        halt("board fault: callback on the firmware's context ended it with " + what);
    }
    for (;;) park();
}

void HostRunner::wait_for(sim::Nanos t) {
    while (ended_ || t > deadline_) {
        if (!ended_) board_.advance_to(deadline_);
        park();
    }
}

void HostRunner::park() {
    if (board_.clock().dispatching() || std::current_exception() != nullptr) {
        std::fprintf(stderr,
                     "kestrel host: the firmware would park inside a board event or a catch handler; "
                     "frames there own state that discarding its context would leak\n");
        std::abort();
    }
    set_firmware_context(nullptr);
    context_->leave();
    set_firmware_context(this);
}

void HostRunner::run_until(sim::Nanos t) {
    if (t < board_.now()) t = board_.now();
    if (!ended_) {
        deadline_ = t;
        set_firmware_context(this);
        context_->enter(this);
        set_firmware_context(nullptr);
    }
    board_.advance_to(t);
}

}  // namespace kestrel::host
