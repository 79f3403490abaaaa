/*
 * kestrel-emu: runs the real firmware image on the emulated board and prints
 * what the board's UART0 sends to the terminal; at the end a report of time,
 * speed, stack and heap use, and the fault if there was one.
 *
 * Exit status: 0 the run ended normally, 1 the firmware faulted, 2 bad usage,
 * 3 the image could not be loaded.
 */
#include <CLI/CLI.hpp>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/uart0.h"
#include "emulator.h"
#include "onewire/bus.h"
#include "onewire/ds18b20.h"
#include "timing_table.h"

namespace {

using kestrel::sim::Nanos;

Nanos to_nanos(double seconds) {
    return static_cast<Nanos>(seconds * 1e9 + 0.5);
}

/* Seconds of virtual time, up to a year; zero allowed or not. */
CLI::Validator seconds_check(bool zero_ok) {
    return CLI::Validator(
        [zero_ok](std::string &text) -> std::string {
            double v = 0;
            std::size_t used = 0;
            try {
                v = std::stod(text, &used);
            } catch (const std::exception &) {
                used = 0;
            }
            if (used != text.size() || !(zero_ok ? v >= 0 : v > 0) || v > 365 * 86400.0) {
                return "'" + text + "' is not a number of seconds" +
                       (zero_ok ? " (0 or more)" : " (more than 0)");
            }
            return {};
        },
        "SECONDS");
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{
        "Runs kestrel.elf on the emulated board; UART0 output goes to stdout, the report to stderr."};
    std::string image_path;
    double run_seconds = 10.0;
    bool realtime = false;
    double speed = 1.0;
    unsigned sensors = 3;
    std::string keys;
    double keys_at = 1.0;
    double keys_gap = 2.0;
    std::vector<std::string> measure;
    bool quiet = false;
    bool timing = false;
    app.add_option("image", image_path, "firmware image (ELF)")->required();
    app.add_option("--seconds", run_seconds, "virtual seconds to run (default 10)")
        ->check(seconds_check(false));
    app.add_flag("--realtime", realtime, "pace virtual time to the wall clock");
    app.add_option("--speed", speed, "with --realtime: virtual seconds per wall second")
        ->check(CLI::Range(0.001, 1000.0));
    app.add_option("--sensors", sensors, "DS18B20 models on the bus")->check(CLI::Range(0u, 16u));
    app.add_option("--type", keys, "keys typed on the console, one every --type-gap seconds from --type-at");
    app.add_option("--type-at", keys_at, "virtual second of the first key")->check(seconds_check(true));
    app.add_option("--type-gap", keys_gap, "virtual seconds between keys")->check(seconds_check(true));
    app.add_option("--measure", measure, "time the next call of this function in core cycles (repeatable)");
    app.add_flag("--quiet", quiet, "no report at the end");
    app.add_flag("--timing-table", timing,
                 "time the delays and every bus slot of the run and print the table at the end (with --type "
                 "for bus traffic, e.g. --type 41)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::ParseError &e) {
        std::fprintf(stderr, "kestrel-emu: %s (see --help)\n", e.what());
        return 2;
    }

    kestrel::sim::Board board;
    std::vector<std::unique_ptr<kestrel::sim::Ds18b20>> devices;
    for (unsigned i = 0; i < sensors; ++i) {
        kestrel::sim::Ds18b20Config cfg;
        cfg.seed = i + 1;
        cfg.temperature = 21.5 + 1.25 * i;
        devices.push_back(std::make_unique<kestrel::sim::Ds18b20>(board.clock(), cfg));
        board.onewire().attach(*devices.back());
    }
    board.uart0().on_tx_byte([](const kestrel::sim::UartFrame &f) {
        std::putchar(f.data);
        std::fflush(stdout);
    });
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const char key = keys[i];
        board.clock().at(to_nanos(keys_at + keys_gap * static_cast<double>(i)),
                         [&board, key] { board.uart0().feed(std::string(1, key)); });
    }

    std::unique_ptr<kestrel::emu::Emulator> emu;
    try {
        kestrel::emu::Options opt;
        opt.pacing = realtime ? kestrel::emu::Pacing::WallClock : kestrel::emu::Pacing::AsFastAsPossible;
        opt.speed = speed;
        emu = std::make_unique<kestrel::emu::Emulator>(board, kestrel::emu::ElfImage::load(image_path), opt);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kestrel-emu: %s\n", e.what());
        return 3;
    }

    const Nanos end = to_nanos(run_seconds);
    kestrel::emu::DelayFigures delays;
    if (timing) {
        const Nanos left = end > emu->now() ? end - emu->now() : 0;
        if (emu->image().find("Wait1us")) delays.wait1us = emu->measure_call("Wait1us", left);
        if (emu->image().find("Wait100us")) delays.wait100us = emu->measure_call("Wait100us", left);
    }
    for (const std::string &fn : measure) {
        if (!emu->image().find(fn)) {
            std::fprintf(stderr, "kestrel-emu: --measure: no symbol '%s' in the image\n", fn.c_str());
            return 2;
        }
        const auto t = emu->measure_call(fn, end > emu->now() ? end - emu->now() : 0);
        if (t) {
            std::fprintf(stderr,
                         "measure: %s called at 0x%08" PRIx32 ": %" PRIu64 " cycles = %" PRIu64
                         " ns at %g MHz\n",
                         fn.c_str(), t->call_site, t->cycles, t->ns, t->core_hz / 1e6);
        } else {
            std::fprintf(stderr, "measure: %s: no complete call before %g s\n", fn.c_str(), run_seconds);
        }
    }
    if (!emu->halted()) emu->run_until(end);
    std::fflush(stdout);
    if (!quiet) std::fprintf(stderr, "\n%s", emu->report().c_str());
    if (timing) {
        board.onewire().recorder().flush();
        std::fprintf(
            stderr, "\n%s",
            kestrel::emu::format_timing_table(kestrel::emu::timing_table(board.onewire().recorder(), delays))
                .c_str());
    }
    return emu->halted() ? 1 : 0;
}
