/*
 * The GDB remote serial protocol for the real image in the emulator, so that
 * gdb-multiarch or arm-none-eabi-gdb can debug kestrel.elf as it would the
 * board through a probe: breakpoints, stepping, registers, memory.
 *
 *   emu::GdbServer gdb(emulator, 3333);          // listens on 127.0.0.1:3333 only
 *   while (...) gdb.run_until(t, 20ms);          // instead of emulator.run_until(t)
 *
 * The target is held from the start (at the reset vector of a new emulator)
 * until a debugger connects and continues it, and whenever the debugger stops
 * it. While it is held the emulator does not run, so virtual time and the
 * board stand still. Breakpoints are the emulator's (nothing is written into
 * flash). One debugger at a time; after it detaches or its connection closes
 * the target runs on, and another one may connect (which stops it again).
 *
 * Memory as `info mem` shows it (gdb_memory.cpp): flash (written by `load`
 * only), SRAM, the peripheral registers through the board model (reads
 * without side effects, writes with their effect: UART0 D sends a byte; both
 * at the core's time, a read from a copy where the board lags) and
 * the system control space (read only). Watchpoints (watch, rwatch,
 * awatch) are the emulator's memory hooks; reverse execution (bs, bc: gdb's
 * reverse-stepi, -step, -next, -finish, -continue) runs again from a
 * checkpoint (history.h, gdb_reverse.cpp); gdb learns the memory map from
 * qXfer:memory-map:read (`info mem`). `monitor help` lists the monitor
 * commands: virtual time, a reset of the core, and the faults of the board's
 * sensors and line when a BoardControls is given.
 */
#ifndef KESTREL_EMU_GDB_SERVER_H
#define KESTREL_EMU_GDB_SERVER_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "emu/emulator.h"
#include "history.h"

namespace kestrel::emu {

/* The port cannot be opened; the message says why, in one line. */
class GdbError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/*
 * What `monitor` may do to the board around the firmware: the sensors and the
 * line of whoever assembled the board (the front-end's rig). Sensors are
 * numbered from 1. Each returns a one-line answer, or throws
 * std::invalid_argument with the reason (a sensor that does not exist).
 */
class BoardControls {
  public:
    virtual ~BoardControls() = default;
    /* One line per sensor: number, ROM code, temperature, plugged or not. */
    virtual std::string sensors() = 0;
    virtual std::string plug(unsigned sensor, bool plugged) = 0;
    virtual std::string short_line(bool shorted) = 0;
    virtual std::string set_temperature(unsigned sensor, double celsius) = 0;
};

class GdbServer {
  public:
    /* Listens on 127.0.0.1:port (0: a free port that the system picks). */
    GdbServer(Emulator &emulator, std::uint16_t port);
    /* A debugger waiting for the target to stop is told that it exited. */
    ~GdbServer();
    GdbServer(const GdbServer &) = delete;
    GdbServer &operator=(const GdbServer &) = delete;

    std::uint16_t port() const { return port_; }
    bool attached() const { return client_ >= 0; }
    /* The target may not run: no debugger has continued it yet, or it stopped. */
    bool holding() const { return holding_; }
    /* Runs again over time already run (reverse execution), not yet where gdb asked. */
    bool replaying() const { return replay_.active; }
    /* Runs again only to find something (a hit, the instruction before), never to take over. */
    bool looking() const { return replay_.active && replay_.order.kind != History::OrderKind::Go; }
    /* The debugger killed the target ('k'): it runs no more. */
    bool killed() const { return killed_; }

    /* Serves the debugger and runs the emulator towards virtual time t as far
     * as the debugger lets it. Returns at t; while the target is held, after
     * `patience` of wall-clock time (or at a signal), with time where it was;
     * at once once killed. */
    void run_until(sim::Nanos t, std::chrono::milliseconds patience);

    /* Every stop at a breakpoint, the debugger's or not: other users of the
     * emulator's breakpoints (call timing) take theirs from here. */
    std::function<void(std::uint32_t pc)> on_breakpoint;
    /* The board's faults for `monitor` (none: those commands say so). Not owned. */
    BoardControls *controls = nullptr;
    /* Checkpoints and inputs for reverse execution (none: gdb's reverse
     * commands are refused). Not owned: it outlives the server. */
    History *history = nullptr;

  private:
    bool poll_io(int timeout_ms);  // false: a signal came
    void accept_client();
    void drop_client();
    void process_input();
    void handle(const std::string &packet);
    void write_registers(const std::string &args);
    void write_register(const std::string &args);
    void write_memory(const std::string &packet);
    void handle_v(const std::string &packet);
    void send_packet(const std::string &payload);
    void send_raw(const std::string &bytes);

    void stopped(int signal);
    int fault_signal() const;
    std::string stop_reply() const;
    /* A stop reply's field for a watchpoint hit ("watch:ADDR;" and the like). */
    static std::string watch_field(const WatchHit &h);
    void report_fault();
    void step();
    void resume_at(const std::string &args);
    void detach();
    void kill();
    void vcont(const std::string &actions);

    std::string read_registers() const;
    std::string read_memory(std::uint32_t addr, std::uint32_t len) const;
    // gdb_memory.cpp: memory as `info mem` shows it.
    std::string read_bytes(std::uint32_t addr, std::uint32_t len) const;
    std::string write_bytes(std::uint32_t addr, const std::string &bytes);
    std::string query(const std::string &packet);
    std::string monitor(const std::string &command);
    std::string breakpoint(const std::string &packet);
    std::string monitor_text(const std::string &command);
    std::string monitor_board(const std::vector<std::string> &words);
    std::string flash(const std::string &packet);

    // Reverse execution (gdb_reverse.cpp).
    void reverse(bool step);
    History::Debugger debugger_state() const;
    void become_worker();
    bool replay_stop(StopReason r, sim::Nanos end, sim::Nanos t, bool *leave);
    void end_replay();
    void apply_input(std::size_t i);
    void record(History::InputKind kind, std::uint32_t addr, const std::string &data);
    struct Replay {
        bool active = false;
        History::Order order;
        std::size_t next = 0;  // the next input of gdb's to make again
        std::uint64_t stop = UINT64_MAX;
        History::Report found;
        // An outside input taken at a turn's end, past its cycle: the front-end
        // gives it there (no stop at its cycle).
        std::size_t turn_end_input = SIZE_MAX;
        std::uint64_t previous = 0;  // the instruction before the target, once reached
    };
    /* The replay's next stop: the target, gdb's next input, an outside input's cycle. */
    std::uint64_t replay_stop_cycle() const;
    Replay replay_;

    Emulator &emu_;
    std::uint16_t port_ = 0;
    int listen_ = -1;
    int client_ = -1;
    bool holding_ = true;
    bool killed_ = false;
    bool ack_ = true;  // acknowledgements until gdb switches them off
    int last_signal_ = 5;
    std::string in_;
    std::string last_sent_;
    std::set<std::uint32_t> breakpoints_;
    struct Watch {
        std::uint32_t addr, len;
        WatchKind kind;
        auto operator<=>(const Watch &) const = default;
    };
    std::set<Watch> watches_;
    bool watch_stop_ = false;  // the last stop was a watchpoint's
};

}  // namespace kestrel::emu

#endif
