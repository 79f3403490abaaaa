/*
 * kestrel-record-bus: the recording that docs/pictures are drawn from. The
 * firmware (its host build, or the real image in the emulator with --image)
 * runs on a board with two DS18B20s; after the menu the key 4 searches the bus
 * and the key 1 measures the first sensor, and the whole run goes to a VCD.
 *
 *   kestrel-record-bus [--image ELF] [--timescale 1us|100ns] [--sensors N] OUT.vcd
 *
 * Exit status 0, or 2 with a one-line reason (bad arguments, an image or a file
 * that cannot be used, a firmware that halts or never answers).
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"
#include "frontend/files.h"
#include "onewire/bus.h"
#include "onewire/ds18b20.h"
#include "oracles/console_grammar.h"
#include "testbench/testbench.h"
#include "vcd.h"
#ifdef KESTREL_HAVE_EMU
#include "emu/emu_target.h"
#endif

namespace {

using namespace kestrel;
using sim::kMs;

constexpr const char *kUsage =
    "usage: kestrel-record-bus [--image ELF] [--timescale 1us|100ns] [--sensors N] OUT.vcd";

int fail(const std::string &why) {
    std::fprintf(stderr, "kestrel-record-bus: %s\n", why.c_str());
    return 2;
}

/* Exit status 0 once stdout has taken everything (a full disk or a closed pipe
 * is an error, as every other output's). */
int done() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return fail(std::string("stdout: cannot write: ") + std::strerror(errno));
    return 0;
}

/* Runs in 1 ms steps until the console has sent a message of `kind` after
 * byte `from` (true) or `limit` passed. */
bool run_until_message(sim::Target &target, const std::string &console, std::size_t from,
                       oracle::MsgKind kind, sim::Nanos limit) {
    const sim::Nanos end = target.board().now() + limit;
    while (target.board().now() < end && !target.halted()) {
        target.run_for(kMs);
        oracle::ConsoleRecogniser r;
        r.feed(console.substr(from));
        for (const oracle::Message &m : r.messages())
            if (m.kind == kind) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    std::string image, out;
    tools::VcdTimescale ts = tools::VcdTimescale::HundredNanoseconds;
    unsigned sensors = 2;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "-h" || arg == "--help") {
            std::printf("%s\n", kUsage);
            return done();
        } else if (arg == "--image" && has_value) {
            image = argv[++i];
        } else if (arg == "--timescale" && has_value) {
            const auto t = tools::parse_vcd_timescale(argv[++i]);
            if (!t) return fail(std::string("--timescale: '") + argv[i] + "' is not 1us or 100ns");
            ts = *t;
        } else if (arg == "--sensors" && has_value) {
            char *end = nullptr;
            const unsigned long n = std::strtoul(argv[++i], &end, 10);
            if (*argv[i] == '\0' || *end != '\0' || n < 1 || n > 5)
                return fail(std::string("--sensors: '") + argv[i] + "' is not a number from 1 to 5");
            sensors = static_cast<unsigned>(n);
        } else if (!arg.empty() && arg[0] == '-') {
            return fail("unknown option or missing value: " + arg + " (" + kUsage + ")");
        } else if (out.empty()) {
            out = arg;
        } else {
            return fail("one output file only (" + std::string(kUsage) + ")");
        }
    }
    if (out.empty()) return fail(std::string("no output file (") + kUsage + ")");
    std::vector<tools::RunFile> inputs;
    if (!image.empty()) inputs.push_back({"--image", image});
    if (const std::string why = tools::check_run_files(inputs, {{"the output", out}}); !why.empty())
        return fail(why);

    try {
        testbench::Bench bench(image.empty() ? testbench::Platform::Host : testbench::Platform::Emu);
        for (unsigned i = 0; i < sensors; ++i) {
            sim::Ds18b20Config cfg;
            cfg.seed = 100 + i;
            cfg.temperature = 21.5 + 1.75 * i;
            bench.add_sensor(cfg);
        }
        testbench::TargetFactory make;  // the host build's
        if (!image.empty()) {
#ifdef KESTREL_HAVE_EMU
            make = [&image](sim::Board &board) {
                return std::make_unique<emu::EmuTarget>(board, emu::ElfImage::load(image));
            };
#else
            return fail("--image: this build has no emulator");
#endif
        }
        bench.start(make);
        sim::Board &board = bench.board();
        sim::Target *target = &bench.target();
        const std::string &console = bench.console().all();
        tools::VcdWriter vcd(out, board, ts);

        if (!run_until_message(*target, console, 0, oracle::MsgKind::Menu, 2 * sim::kSec))
            return fail("the firmware printed no menu: " + target->halt_reason());
        target->run_for(20 * kMs);
        std::size_t from = console.size();
        board.uart0().feed("4");
        if (!run_until_message(*target, console, from, oracle::MsgKind::Hotovo, 2 * sim::kSec))
            return fail("the search did not finish: " + target->halt_reason());
        target->run_for(20 * kMs);
        from = console.size();
        board.uart0().feed("1");
        if (!run_until_message(*target, console, from, oracle::MsgKind::Reading, 3 * sim::kSec))
            return fail("the measurement did not finish: " + target->halt_reason());
        target->run_for(20 * kMs);
        vcd.close();
        std::printf("%s", console.c_str());
        const auto &checker = board.onewire().checker();
        std::printf("\n%s: %.3f s of virtual time, %zu timing violations, %zu margins\n", out.c_str(),
                    static_cast<double>(board.now()) / 1e9, checker.violation_count(),
                    checker.margin_count());
        return done();
    } catch (const std::exception &e) {
        return fail(e.what());
    }
}
