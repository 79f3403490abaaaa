/*
 * The test bench: a board, DS18B20s on its line, the console as a terminal
 * sees it and the firmware running on it, on the host build or as the real
 * image in the emulator. The tests (tests/support/session.h), the reliability
 * runs (tools/reliability), the front-ends (tools/frontend: kestrel-sim and
 * kestrel-emu) and the speed benchmark assemble their runs here, so a run on
 * either platform is built one way. No test framework inside.
 */
#ifndef KESTREL_TESTBENCH_H
#define KESTREL_TESTBENCH_H

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"
#include "board/uart0.h"
#include "onewire/ds18b20.h"
#include "onewire/part.h"
#include "target/target.h"

namespace kestrel::testbench {

enum class Platform { Host, Emu };
const char *to_string(Platform p);  // "host", "emu"
/* The image the emulator runs: KESTREL_ELF from the environment, or the build's ("" if none). */
std::string image_path();
/* The build has the emulator and the image is there. */
bool emu_available();
/* The host build, and the emulator when the build has it (image or not). */
std::vector<Platform> available_platforms();
/* The firmware on the board, from reset (std::runtime_error if the build has no emulator). */
std::unique_ptr<sim::Target> make_target(Platform platform, sim::Board &board);
/* Makes a firmware on the board, from reset: make_target() or a program's own
 * (kestrel-emu's, with its gdb server and meters). */
using TargetFactory = std::function<std::unique_ptr<sim::Target>(sim::Board &)>;

/* What the terminal received, with the time each byte's stop bit ended;
 * listens to UART0 for as long as it lives. */
class Console {
  public:
    /* Keep: everything received stays, for a test to read back. Forget: only
     * what take() has not returned yet, so a run of hours or days (the
     * front-ends') holds no more than one turn's output. */
    enum class History { Keep, Forget };

    explicit Console(sim::Uart0 &uart, History history = History::Keep);
    explicit Console(sim::Board &board, History history = History::Keep) : Console(board.uart0(), history) {}
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

    void type(std::string_view keys) { uart_.feed(keys); }
    /* Everything received (Forget: what take() has not returned yet). */
    const std::string &all() const { return all_; }
    /* When each byte of all() ended (Keep only; Forget keeps none). */
    const std::vector<sim::Nanos> &times() const { return times_; }
    sim::Nanos last_byte_at() const { return last_at_; }
    /* Bytes received since the console began to listen, forgotten ones included. */
    std::uint64_t received() const { return received_; }
    /* Output received since the last take(). */
    std::string take();

  private:
    sim::Uart0 &uart_;
    History history_;
    sim::Uart0::Subscription subscription_;
    std::string all_;
    std::vector<sim::Nanos> times_;
    std::size_t taken_ = 0;
    std::uint64_t received_ = 0;
    sim::Nanos last_at_ = 0;
};

/* Stack and heap as far as the platform can tell. */
struct Memory {
    bool stack_known = false;
    std::uint32_t stack_used = 0, stack_reserved = 0;
    bool heap_known = false;
    std::uint32_t heap_used = 0, heap_reserved = 0;  // the image: highest break _sbrk gave; host: the arena
    bool within() const {
        return (!stack_known || stack_used < stack_reserved) && (!heap_known || heap_used <= heap_reserved);
    }
};

class Bench {
  public:
    /* A board and its console, no sensors, no firmware until start(): what a
     * program sets up between the two (sensors, faults, the bus log, its
     * subscribers) is in place when the firmware comes out of reset. */
    explicit Bench(Platform platform, Console::History history = Console::History::Keep);
    /* The sensors are plugged in and setup runs on the fresh board (faults,
     * more devices); then the platform's firmware starts. */
    Bench(Platform platform, std::vector<sim::Ds18b20Config> sensors,
          const std::function<void(Bench &)> &setup = {});
    /* The firmware stops first, then the sensors leave the line, then the console and the board go. */
    ~Bench();
    Bench(const Bench &) = delete;
    Bench &operator=(const Bench &) = delete;

    /* The firmware from reset, made by `make` (the platform's when empty).
     * Throws std::logic_error if it has started before, std::runtime_error if
     * the factory makes none, and whatever the factory throws. */
    void start(const TargetFactory &make = {});
    /* The firmware is there: started and not stopped. */
    bool started() const { return target_ != nullptr; }

    Platform platform() const { return platform_; }
    sim::Board &board() { return *board_; }
    /* The 1-Wire model's shortcuts for slots nobody watches (on by default;
     * off, every event runs one by one: the same output). */
    void set_slot_shortcut(bool on) { board_->onewire().set_slot_shortcut(on); }
    /* The running firmware (std::logic_error before start() or after stop()). */
    sim::Target &target() {
        if (!target_) throw std::logic_error("the bench's firmware is not running");
        return *target_;
    }
    sim::Nanos now() const { return board_->now(); }

    /* The parts on the line, of any family (families.h makes them by cfg.family). */
    std::size_t sensor_count() const { return sensors_.size(); }
    sim::Part &part(std::size_t i) { return *sensors_.at(i); }
    const sim::Part &part(std::size_t i) const { return *sensors_.at(i); }
    /* Part i as a thermometer of the DS18B20's function layer (a DS18B20, DS1822 or DS18S20);
     * std::logic_error for another family. */
    sim::Ds18b20 &sensor(std::size_t i);
    const sim::Ds18b20 &sensor(std::size_t i) const;
    const sim::PartConfig &config(std::size_t i) const { return configs_.at(i); }
    sim::Part &add_part(const sim::PartConfig &cfg);
    /* add_part() of a thermometer (std::logic_error for another family). */
    sim::Ds18b20 &add_sensor(const sim::Ds18b20Config &cfg);
    /* The sensor whose code the console lists as this hex, or -1. */
    int sensor_of(const std::string &console_hex) const;
    /* A part out of the box in place of sensor i: same configuration, power-on state. */
    void replace_sensor(std::size_t i);

    Console &console() { return *console_; }
    const std::string &output() const { return console_->all(); }
    const std::vector<sim::Nanos> &output_times() const { return console_->times(); }
    sim::Nanos last_output_at() const { return console_->last_byte_at(); }
    void type(std::string_view keys) { console_->type(keys); }

    void run_until(sim::Nanos t) { target_->run_until(t); }
    void run_for(sim::Nanos dt) { target_->run_until(now() + dt); }
    /* Runs in steps of `step` until pred() holds or `limit` has passed; returns pred(). */
    template <class Pred>
    bool run_while_not(Pred pred, sim::Nanos limit, sim::Nanos step = 2 * sim::kMs) {
        const sim::Nanos end = now() + limit;
        while (!pred()) {
            if (now() >= end || halted()) return false;
            run_until(std::min(end, now() + step));
        }
        return true;
    }
    /* Stops the firmware for good (what the run left on the board stays to be read);
     * the bench cannot start again. */
    void stop() { target_.reset(); }
    /* Stopped or never started: nothing runs. */
    bool halted() const { return !target_ || target_->halted(); }
    std::string halt_reason() const {
        return target_ ? target_->halt_reason() : "the firmware is not running";
    }

    Memory memory() const;

  private:
    Platform platform_;
    std::unique_ptr<sim::Board> board_;
    std::unique_ptr<Console> console_;
    std::vector<sim::PartConfig> configs_;
    std::vector<std::unique_ptr<sim::Part>> sensors_;
    std::unique_ptr<sim::Target> target_;
    bool ever_started_ = false;
};

}  // namespace kestrel::testbench

#endif
