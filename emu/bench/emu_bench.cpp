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
#include "emulator.h"
#include "onewire/bus.h"
#include "onewire/ds18b20.h"

namespace {

using namespace kestrel;

struct Rig {
    std::unique_ptr<sim::Board> board = std::make_unique<sim::Board>();
    std::vector<std::unique_ptr<sim::Ds18b20>> sensors;
    std::unique_ptr<emu::Emulator> emu;
};

void run(benchmark::State &state, Rig &rig, sim::Nanos slice) {
    const std::uint64_t c0 = rig.emu->cycles();
    for (auto _ : state) {
        rig.emu->run_for(slice);
        if (rig.emu->halted()) {
            state.SkipWithError(rig.emu->report().c_str());
            return;
        }
    }
    state.counters["cycles/s"] =
        benchmark::Counter(static_cast<double>(rig.emu->cycles() - c0), benchmark::Counter::kIsRate);
    state.counters["x48MHz"] =
        benchmark::Counter(static_cast<double>(rig.emu->cycles() - c0) / 48e6, benchmark::Counter::kIsRate);
}

void synthetic(benchmark::State &state, const char *image) {
    Rig rig;
    rig.emu = std::make_unique<emu::Emulator>(*rig.board, emu::ElfImage::load(image));
    run(state, rig, 10 * sim::kMs);
}

void real(benchmark::State &state, unsigned sensors, const char *keys) {
    if (!std::filesystem::exists(KESTREL_ELF_PATH)) {
        state.SkipWithError("no kestrel.elf (build the target first)");
        return;
    }
    Rig rig;
    for (unsigned i = 0; i < sensors; ++i) {
        sim::Ds18b20Config cfg;
        cfg.seed = i + 1;
        rig.sensors.push_back(std::make_unique<sim::Ds18b20>(rig.board->clock(), cfg));
        rig.board->onewire().attach(*rig.sensors.back());
    }
    rig.emu = std::make_unique<emu::Emulator>(*rig.board, emu::ElfImage::load(KESTREL_ELF_PATH));
    rig.emu->run_for(500 * sim::kMs);  // the menu
    for (const char *k = keys; *k != '\0'; ++k) {
        rig.board->uart0().feed(std::string(1, *k));
        rig.emu->run_for(1500 * sim::kMs);
    }
    run(state, rig, 100 * sim::kMs);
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

BENCHMARK(BM_NopLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GpioPolling)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DelayCalls)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleConsole)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatedFiveSensors)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
