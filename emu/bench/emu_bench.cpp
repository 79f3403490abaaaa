// Emulation speed: emulated core cycles per wall-clock second, with the cycle
// model on. Synthetic loops (no-ops; peripheral polling) and the real image
// (idle console; repeated readings of five sensors). Run with
//   kestrel-emu-bench [--benchmark_filter=...]
// and compare "cycles/s" with 48 M (the real board).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/uart0.h"
#include "emu/emulator.h"
#include "onewire/bus.h"
#include "onewire/ds18b20.h"

namespace {

using namespace kestrel;

// Members are destroyed in reverse order: the emulator goes first, then the sensors, and last the
// board that both were built on. Moving board below the others would leave them with a dangling
// reference during teardown.
struct BoardUnderBench {
    std::unique_ptr<sim::Board> board = std::make_unique<sim::Board>();
    std::vector<std::unique_ptr<sim::Ds18b20>> sensors;
    std::unique_ptr<emu::Emulator> emu;
};

// Cycles are counted from c0, so whatever the caller ran beforehand (boot, menu, keys) stays out
// of the rate.
void run(benchmark::State &state, BoardUnderBench &setup, sim::Nanos slice) {
    const std::uint64_t c0 = setup.emu->cycles();
    for (auto _ : state) {
        setup.emu->run_for(slice);
        if (setup.emu->halted()) {
            // The error does not end the loop by itself, so the return is needed; it also leaves
            // out the counters, which would mean little after a halt.
            state.SkipWithError(setup.emu->report().c_str());
            return;
        }
    }
    state.counters["cycles/s"] =
        benchmark::Counter(static_cast<double>(setup.emu->cycles() - c0), benchmark::Counter::kIsRate);
    // The same count in units of the real core: 96 M cycles in one second show as 2.0.
    state.counters["x48MHz"] =
        benchmark::Counter(static_cast<double>(setup.emu->cycles() - c0) / 48e6, benchmark::Counter::kIsRate);
}

void synthetic(benchmark::State &state, const char *image) {
    BoardUnderBench setup;
    setup.emu = std::make_unique<emu::Emulator>(*setup.board, emu::ElfImage::load(image));
    run(state, setup, 10 * sim::kMs);
}

/* watch: a write watchpoint on the byte at this symbol + offset from the start (its cost), or none. */
void real(benchmark::State &state, unsigned sensors, const char *keys, const char *watch = nullptr,
          std::int32_t offset = 0) {
    if (!std::filesystem::exists(KESTREL_ELF_PATH)) {
        state.SkipWithError("no kestrel.elf (build the target first)");
        return;
    }
    BoardUnderBench setup;
    for (unsigned i = 0; i < sensors; ++i) {
        sim::Ds18b20Config cfg;
        cfg.seed = i + 1;
        setup.sensors.push_back(std::make_unique<sim::Ds18b20>(setup.board->clock(), cfg));
        setup.board->onewire().attach(*setup.sensors.back());
    }
    setup.emu = std::make_unique<emu::Emulator>(*setup.board, emu::ElfImage::load(KESTREL_ELF_PATH));
    setup.emu->run_for(500 * sim::kMs);  // the menu
    for (const char *k = keys; *k != '\0'; ++k) {
        setup.board->uart0().feed(std::string(1, *k));
        setup.emu->run_for(1500 * sim::kMs);
    }
    if (watch != nullptr) {
        const auto *sym = setup.emu->image().find(watch);
        if (sym == nullptr) {
            state.SkipWithError("no such variable in kestrel.elf");
            return;
        }
        setup.emu->add_watchpoint(sym->value + static_cast<std::uint32_t>(offset), 1, emu::WatchKind::Write);
    }
    run(state, setup, 100 * sim::kMs);
}

void BM_NopLoop(benchmark::State &state) {
    synthetic(state, KESTREL_BENCH_NOPS);
}
void BM_GpioPolling(benchmark::State &state) {
    synthetic(state, KESTREL_BENCH_POLL);
}
void BM_DelayCalls(benchmark::State &state) {
    synthetic(state, KESTREL_BENCH_CALL);
}
void BM_IdleConsole(benchmark::State &state) {
    real(state, 0, "");
}
void BM_RepeatedFiveSensors(benchmark::State &state) {
    real(state, 5, "462");
}

// One watchpoint on a variable that the run does not write (the debugger's cost).
void BM_IdleConsoleWatched(benchmark::State &state) {
    real(state, 0, "", "__heap_end");
}
void BM_RepeatedFiveSensorsWatched(benchmark::State &state) {
    real(state, 5, "462", "__heap_end");
}
// In the 256 bytes below the stack's top, where main's frame is: every access there asks the hook.
void BM_RepeatedFiveSensorsWatchedStack(benchmark::State &state) {
    real(state, 5, "462", "__StackTop", -4);
}

BENCHMARK(BM_NopLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GpioPolling)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DelayCalls)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleConsole)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatedFiveSensors)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleConsoleWatched)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatedFiveSensorsWatched)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatedFiveSensorsWatchedStack)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
