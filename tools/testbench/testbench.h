/*
 * The test bench: a board, DS18B20s on its line, the console as a terminal
 * sees it and the firmware running on it, on the host build or as the real
 * image in the emulator. The tests (tests/support/session.h) and the
 * reliability runs (tools/reliability) assemble their runs here, so a run on
 * either platform is built one way. No test framework inside.
 */
#ifndef KESTREL_TESTBENCH_H
#define KESTREL_TESTBENCH_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"
#include "board/uart0.h"
#include "onewire/ds18b20.h"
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

/* Everything the terminal received, with the time each byte's stop bit ended;
 * listens to UART0 for as long as it lives. */
class Console {
  public:
    explicit Console(sim::Uart0 &uart);
    explicit Console(sim::Board &board) : Console(board.uart0()) {}
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

    void type(std::string_view keys) { uart_.feed(keys); }
    const std::string &all() const { return all_; }
    /* When each byte of all() ended. */
    const std::vector<sim::Nanos> &times() const { return times_; }
    sim::Nanos last_byte_at() const { return last_at_; }
    /* Output received since the last take(). */
    std::string take();

  private:
    sim::Uart0 &uart_;
    sim::Uart0::Subscription subscription_;
    std::string all_;
    std::vector<sim::Nanos> times_;
    std::size_t taken_ = 0;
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
    /* The sensors are plugged in and setup runs on the fresh board (faults,
     * more devices) before the firmware starts. */
    Bench(Platform platform, std::vector<sim::Ds18b20Config> sensors,
          const std::function<void(Bench &)> &setup = {});
    /* The firmware stops first, then the sensors leave the line, then the console and the board go. */
    ~Bench();
    Bench(const Bench &) = delete;
    Bench &operator=(const Bench &) = delete;

    Platform platform() const { return platform_; }
    sim::Board &board() { return *board_; }
    sim::Target &target() { return *target_; }
    sim::Nanos now() const { return board_->now(); }

    std::size_t sensor_count() const { return sensors_.size(); }
    sim::Ds18b20 &sensor(std::size_t i) { return *sensors_.at(i); }
    const sim::Ds18b20Config &config(std::size_t i) const { return configs_.at(i); }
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
    /* Stops the firmware for good (what the run left on the board stays to be read). */
    void stop() { target_.reset(); }
    bool halted() const { return target_->halted(); }
    std::string halt_reason() const { return target_->halt_reason(); }

    Memory memory() const;

  private:
    Platform platform_;
    std::unique_ptr<sim::Board> board_;
    std::unique_ptr<Console> console_;
    std::vector<sim::Ds18b20Config> configs_;
    std::vector<std::unique_ptr<sim::Ds18b20>> sensors_;
    std::unique_ptr<sim::Target> target_;
};

}  // namespace kestrel::testbench

#endif
