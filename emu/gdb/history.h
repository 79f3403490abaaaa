/*
 * The run's history for reverse execution: checkpoints of the whole process,
 * taken with fork(), and the inputs the debugger gave since.
 *
 * The emulated run is deterministic given its inputs: the front-end's scripted
 * keys and faults are part of the process, so a copy of it made at cycle K and
 * run again reaches every later instruction in the same state, provided the
 * debugger's own writes are made again where they were made, and so is input
 * from outside the process (keys from the terminal, stdin or the
 * pseudo-terminal), kept with the cycle and board time at which the front-end
 * took it: a worker's front-end reads none, it is given the same at the same
 * moment (take_outside). A checkpoint is
 * such a copy, asleep until it is asked to carry out an order: a worker forked
 * from it runs forward to a cycle, either to report what it met (the last
 * breakpoint or watchpoint hit, the instruction before a cycle) and end, or to
 * take over as the process the debugger talks to. The process it replaces
 * sleeps on; the first one (the one its parent waits for) waits for the status
 * the last one ends with and exits with it. Every copy dies with its parent.
 *
 * Console output that a run again makes a second time is dropped
 * (console_output), so that the terminal sees each byte once, unless the
 * run, gone back, was given something new (part()).
 */
#ifndef KESTREL_EMU_GDB_HISTORY_H
#define KESTREL_EMU_GDB_HISTORY_H

#include <semaphore.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emu/emulator.h"

namespace kestrel::emu {

class History {
  public:
    /* gdb's (Memory .. Flash), or from outside the run (Outside: keys from the
     * terminal, stdin or the pseudo-terminal; the front-end's). */
    enum class InputKind : std::uint8_t { Memory, Register, Monitor, Flash, Outside };
    struct Input {
        std::uint64_t cycle = 0;
        sim::Nanos time = 0;  // the board's time then (at a turn's end it is past the cycle's)
        InputKind kind = InputKind::Memory;
        std::uint32_t addr = 0;  // memory address, register number, or an outside input's source
        std::uint32_t size = 0;  // bytes in the pool
        std::size_t data = 0;    // offset in the pool
    };
    enum class OrderKind : std::uint8_t { Go, Scan, Previous };
    struct Order {
        OrderKind kind = OrderKind::Go;
        std::uint64_t target = 0;  // Go: the cycle to stop at; Scan, Previous: where the run ends
        std::uint64_t below = 0;   // Scan: hits before this cycle count
        // Go: what the stop reply says at the target.
        bool watch = false;
        WatchHit hit;
        bool begin = false;  // the start of the history
    };
    struct Report {  // of a Scan or Previous worker
        bool found = false;
        std::uint64_t cycle = 0;
        bool watch = false;
        WatchHit hit;
    };
    /* What the debugger has set, for a worker that takes over. */
    static constexpr unsigned kMaxBreakpoints = 256, kMaxWatches = 64;
    struct Debugger {
        unsigned breakpoints = 0, watches = 0;
        std::uint32_t bp[kMaxBreakpoints] = {};
        struct W {
            std::uint32_t addr, len;
            WatchKind kind;
        } watch[kMaxWatches] = {};
        bool ack = true;
    };

    /* nullptr where shared memory or fork cannot be had. */
    static std::unique_ptr<History> open();
    ~History();
    History(const History &) = delete;
    History &operator=(const History &) = delete;

    /* The live process, between runs: is a checkpoint due (a slice of virtual
     * and of wall time since the last)? */
    bool due(std::uint64_t cycle, sim::Nanos now) const;
    /* Forks a checkpoint at this cycle. Returns false in the live process, true
     * in a worker woken with an order (order(), debugger()). */
    bool checkpoint(std::uint64_t cycle, sim::Nanos now);
    const Order &order() const { return order_; }
    const Debugger &debugger() const;
    /* Cycle of the oldest checkpoint (UINT64_MAX: none). */
    std::uint64_t oldest() const;
    /* The newest checkpoint strictly before / at or before `cycle` (-1: none). */
    int before(std::uint64_t cycle, bool or_at) const;
    std::uint64_t cycle_of(int slot) const;

    /* The live process: a worker from checkpoint `slot` carries out the order;
     * a Scan or Previous gives its report. ask_all: one worker per slot, all at
     * once (each on a core of its own where there are enough). */
    Report ask(int slot, const Order &order, const Debugger &d);
    std::vector<Report> ask_all(const std::vector<int> &slots, const std::vector<Order> &orders,
                                const Debugger &d);
    /* The slots before `cycle`, newest first. */
    std::vector<int> slots_before(std::uint64_t cycle) const;
    /* The live process hands over to a worker from `slot` going to `target`;
     * it never returns (it sleeps, or exits with the end's status). */
    [[noreturn]] void hand_over(int slot, const Order &go, const Debugger &d);
    /* A worker: the report of a Scan or Previous; ends the worker. */
    [[noreturn]] void answer(const Report &r);
    /* A worker that took over: the checkpoints past `cycle` and the inputs it
     * has not made again (gdb's after `cycle`, outside input not yet given)
     * are another future now. */
    void arrived(std::uint64_t cycle);

    void record(std::uint64_t cycle, sim::Nanos time, InputKind kind, std::uint32_t addr,
                const std::string &data);
    /* The inputs from index i on (to a worker: those after its checkpoint). */
    std::size_t inputs() const;
    Input input(std::size_t i) const;
    std::string input_data(std::size_t i) const;
    std::size_t first_input() const { return first_input_; }

    /* Outside input (the front-end's: a source and its bytes), given again by
     * a worker where the run took it first: at the same cycle and board time. */
    struct Outside {
        std::uint32_t source = 0;
        std::string bytes;
        bool operator==(const Outside &) const = default;
    };
    /* The next outside input this process has not given yet (inputs(): none). */
    std::size_t next_outside() const;
    /* The outside inputs due at this moment (taken at or before it), in order. */
    std::vector<Outside> take_outside(std::uint64_t cycle, sim::Nanos time);
    /* Once, after a worker took over: outside input of the future it undid
     * (bytes a pipe had handed over, which are still to be typed). */
    std::vector<Outside> take_undone();

    /* Drops what a run again has already shown. */
    void console_output(std::string &out);
    /* This process's run may part here from the one written so far: a future
     * undone with inputs of its own (arrived() calls it), or an input made
     * after going back (record() calls it; the program, for input it does not
     * record). `parted` is called (the files are rewritten from here); for a
     * new input, `show_again`, the console's output from here on is shown too
     * (the terminal cannot take back what it showed: it shows the run again
     * from where it took another way). Nothing to do where this is the
     * furthest run. */
    void part(bool show_again);
    std::function<void()> parted;
    /* At the end of the run: the process the debugger talked to last gives
     * the exit status; the first process exits with it. Returns the status in
     * the first process; never returns in any other. */
    int finish(int status);
    /* One line: how many checkpoints, from when to when (monitor history). */
    std::string summary() const;
    /* Forgets every checkpoint (the debugger left, or input came from outside). */
    void clear();

  private:
    struct Shared;
    History() = default;
    void discard(int slot);
    [[noreturn]] void sleep_obsolete();

    Shared *sh_ = nullptr;
    pid_t first_ = 0;
    Order order_;
    int slot_ = -1;                 // a worker: the checkpoint it was woken from
    std::size_t first_input_ = 0;   // a worker: the inputs it makes again start here
    std::size_t outside_next_ = 0;  // outside inputs before this index are given
    std::vector<Outside> undone_;
    std::uint64_t shown_ = 0;  // console bytes this run has made
    std::uint64_t last_cycle_ = 0;
    sim::Nanos last_time_ = 0;
    double last_wall_ = 0;
};

}  // namespace kestrel::emu

#endif
