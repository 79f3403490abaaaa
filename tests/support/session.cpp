/*
 * Runs the firmware on the test bench and collects what its console prints. key() drops old
 * output, types, waits until the keys have crossed the wire and hands over to settle(), which
 * steps the target by 1 ms until the console is quiet. settle(), key() and run_for() take from the
 * same console buffer, so output returned once does not come again.
 */
#include "session.h"

#include <gtest/gtest.h>

#include "onewire/bus.h"
#include "oracles/console_grammar.h"

namespace kestrel::test {

Session::Session(Platform platform, const std::vector<sim::Ds18b20Config> &sensors,
                 const std::function<void(Session &)> &setup)
    : bench_(platform, sensors, [this, &setup](testbench::Bench &) {
          // Runs while bench_ is still being built. check_timing_ is declared ahead of bench_ and
          // so already set, which lets setup call skip_timing_check() and have it last.
          if (setup) setup(*this);
      }) {}

Session::~Session() {
    bench_.stop();
    if (check_timing_) {
        auto &line = board().onewire();
        line.recorder().flush();
        const auto &v = line.checker().violations();
        EXPECT_TRUE(v.empty()) << v.size() << " bus timing violations, first: " << v.front().describe();
    }
}

sim::Ds18b20Config sensor_config(std::uint64_t seed, double celsius) {
    sim::Ds18b20Config cfg;
    cfg.seed = seed;
    cfg.temperature = celsius;
    return cfg;
}

std::string Session::settle(sim::Nanos quiet, sim::Nanos limit) {
    const sim::Nanos start = now();
    const sim::Nanos step = sim::kMs;
    const std::size_t before = console().all().size();
    while (now() - start < limit && !target().halted()) {
        target().run_for(step);
        const bool got_output = console().all().size() != before;
        // Before the first byte, quiet counts from the start: a command that blocks for 750 ms
        // under a quiet of 30 ms would return empty.
        const sim::Nanos since = got_output ? now() - console().last_byte_at() : now() - start;
        if (since >= quiet && board().uart0().tx_idle()) break;
    }
    EXPECT_FALSE(target().halted()) << target().halt_reason();
    return console().take();
}

std::string Session::key(std::string_view keys, sim::Nanos quiet, sim::Nanos limit) {
    console().take();
    console().type(keys);
    // The keys themselves take 1.04 ms each on the wire before anything can answer.
    target().run_until(board().uart0().rx_idle_at());
    return settle(quiet, limit);
}

std::string Session::run_for(sim::Nanos dt) {
    target().run_for(dt);
    EXPECT_FALSE(target().halted()) << target().halt_reason();
    return console().take();
}

std::string crlf(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

std::string menu_text() {
    return oracle::menu_text();
}

}  // namespace kestrel::test
