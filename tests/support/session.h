// A firmware session for tests: the test bench (a board, its sensors, the
// firmware on the host build or the real image in the emulator, and the
// console as a terminal sees it) with the checks every test's run ends with.
#ifndef KESTREL_TEST_SESSION_H
#define KESTREL_TEST_SESSION_H

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "testbench/testbench.h"

namespace kestrel::test {

using testbench::available_platforms;
using testbench::Console;
using testbench::emu_available;
using testbench::Platform;
using testbench::to_string;

class Session {
  public:
    /* The sensors are plugged in and setup runs on the fresh board before the
     * firmware starts (faults, more devices). */
    explicit Session(Platform platform, const std::vector<sim::Ds18b20Config> &sensors = {},
                     const std::function<void(Session &)> &setup = {});
    /* Every session ends with a check that the master broke no bus timing window. */
    ~Session();

    sim::Board &board() { return bench_.board(); }
    sim::Ds18b20 &sensor(std::size_t i) { return bench_.sensor(i); }
    sim::Part &part(std::size_t i) { return bench_.part(i); }
    std::size_t sensor_count() const { return bench_.sensor_count(); }
    sim::Ds18b20 &add_sensor(const sim::Ds18b20Config &cfg) { return bench_.add_sensor(cfg); }
    /* Leaves the bus timing unchecked at the end (a fault that hides the master's edges). */
    void skip_timing_check() { check_timing_ = false; }
    sim::Target &target() { return bench_.target(); }
    Console &console() { return bench_.console(); }
    sim::Nanos now() const { return bench_.now(); }

    /* Runs until the console has been quiet for `quiet` after some output (or
     * at least for `quiet` if nothing comes), at most `limit`; returns the output. */
    std::string settle(sim::Nanos quiet = 30 * sim::kMs, sim::Nanos limit = 20 * sim::kSec);
    /* Runs from reset until the menu is out. */
    std::string boot() { return settle(); }
    /* Types the keys and returns what the console answered: the output until it
     * has been quiet for `quiet` (a command that blocks before it answers, such
     * as a measurement, needs a longer one than the default). */
    std::string key(std::string_view keys, sim::Nanos quiet = 30 * sim::kMs,
                    sim::Nanos limit = 20 * sim::kSec);
    /* Runs for dt and returns the output. */
    std::string run_for(sim::Nanos dt);

  private:
    bool check_timing_ = true;
    testbench::Bench bench_;
};

/* CR LF as the terminal receives every line end the firmware sends. */
std::string crlf(std::string_view text);

using sim::console_hex;
/* A sensor configuration with a ROM code from seed and a constant temperature. */
sim::Ds18b20Config sensor_config(std::uint64_t seed, double celsius);

/* The menu exactly as it arrives on the terminal. */
std::string menu_text();

}  // namespace kestrel::test

#endif
