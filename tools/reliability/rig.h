/*
 * A board with DS18B20s and the firmware running on it, on the host build or
 * as the real image in the emulator, with the console as the terminal sees it:
 * what the fault campaign and the soak drive. No test framework inside, so the
 * same code runs in the tests and in the kestrel-reliability program.
 */
#ifndef KESTREL_RELIABILITY_RIG_H
#define KESTREL_RELIABILITY_RIG_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "onewire/ds18b20.h"
#include "target/target.h"

namespace kestrel::reliability {

enum class Platform { Host, Emu };
const char *to_string(Platform p);
/* The emulator needs the image (KESTREL_ELF in the environment, or the build's). */
bool emu_available();
std::string image_path();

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

class Rig {
  public:
    Rig(Platform platform, std::vector<sim::Ds18b20Config> sensors);
    ~Rig();
    Rig(const Rig &) = delete;
    Rig &operator=(const Rig &) = delete;

    Platform platform() const { return platform_; }
    sim::Board &board() { return *board_; }
    sim::Target &target() { return *target_; }
    sim::Nanos now() const { return board_->now(); }

    std::size_t sensor_count() const { return sensors_.size(); }
    sim::Ds18b20 &sensor(std::size_t i) { return *sensors_.at(i); }
    const sim::Ds18b20Config &config(std::size_t i) const { return configs_.at(i); }
    /* The sensor whose code the console lists as this hex, or -1. */
    int sensor_of(const std::string &console_hex) const;
    /* A part out of the box in place of sensor i: same configuration, power-on state. */
    void replace_sensor(std::size_t i);

    /* Everything the terminal received, and when the last byte's stop bit ended. */
    const std::string &output() const { return output_; }
    /* When each byte of output() ended. */
    const std::vector<sim::Nanos> &output_times() const { return output_times_; }
    sim::Nanos last_output_at() const { return last_output_at_; }
    void type(const std::string &keys);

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
    bool halted() const { return target_->halted(); }
    std::string halt_reason() const { return target_->halt_reason(); }

    Memory memory() const;

  private:
    Platform platform_;
    std::unique_ptr<sim::Board> board_;
    std::vector<sim::Ds18b20Config> configs_;
    std::vector<std::unique_ptr<sim::Ds18b20>> sensors_;
    std::unique_ptr<sim::Target> target_;
    int subscription_ = 0;
    std::string output_;
    std::vector<sim::Nanos> output_times_;
    sim::Nanos last_output_at_ = 0;
};

using sim::console_hex;

}  // namespace kestrel::reliability

#endif
