// A firmware session for tests: a board, the firmware running on it (host build
// or the real image in the emulator), and the console as a terminal sees it.
#ifndef KESTREL_TEST_SESSION_H
#define KESTREL_TEST_SESSION_H

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"
#include "board/uart0.h"
#include "onewire/ds18b20.h"
#include "target/target.h"

namespace kestrel::test {

enum class Platform { Host, Emu };
const char *to_string(Platform p);
/* The platforms whose firmware is available in this build (the emulator needs the image). */
std::vector<Platform> available_platforms();

/* Everything the terminal received, with the time each byte's stop bit ended. */
class Console {
  public:
    explicit Console(sim::Board &board);
    ~Console();
    void type(std::string_view keys) { board_.uart0().feed(keys); }
    /* Output received since the last take(). */
    std::string take();
    const std::string &all() const { return all_; }
    sim::Nanos last_byte_at() const { return last_at_; }

  private:
    sim::Board &board_;
    int subscription_;
    std::string all_;
    std::size_t taken_ = 0;
    sim::Nanos last_at_ = 0;
};

class Session {
  public:
    /* The sensors are plugged in and setup runs on the fresh board before the
     * firmware starts (faults, more devices). */
    explicit Session(Platform platform, const std::vector<sim::Ds18b20Config> &sensors = {},
                     const std::function<void(Session &)> &setup = {});
    ~Session();

    sim::Board &board() { return *board_; }
    sim::Ds18b20 &sensor(std::size_t i) { return *sensors_.at(i); }
    std::size_t sensor_count() const { return sensors_.size(); }
    sim::Ds18b20 &add_sensor(const sim::Ds18b20Config &cfg);
    /* Leaves the bus timing unchecked at the end (a fault that hides the master's edges). */
    void skip_timing_check() { check_timing_ = false; }
    sim::Target &target() { return *target_; }
    Console &console() { return *console_; }
    sim::Nanos now() const { return board_->now(); }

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
    std::unique_ptr<sim::Board> board_;
    std::vector<std::unique_ptr<sim::Ds18b20>> sensors_;  // declared after the board: destroyed first
    bool check_timing_ = true;
    std::unique_ptr<Console> console_;
    std::unique_ptr<sim::Target> target_;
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
