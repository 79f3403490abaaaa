// How fast the two ways of running the firmware go, for the two workloads a
// person sees most: the idle console (the main loop polling UART0) and the
// repeated mode measuring five sensors. Each run is driven like the front-end
// drives it (sim::Target::run_until in 2 ms slices of virtual time, the
// default drifting sensors of tools/frontend/rig.h).
//
//   Emu/...   the real image in the emulator, cycle model on: emulated core
//             cycles per wall second ("cycles/s", "x48MHz": against the board)
//   Host/...  the host build of the same sources on the same board model
//   both:     "virtual_s/s", virtual seconds per wall second (1 = real time)
//
//   kestrel-bench [--benchmark_filter=Emu] [--benchmark_repetitions=5]
//
// Exit status 2 when stdout or --benchmark_out could not take the figures.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"
#include "board/uart0.h"
#include "emu/emu_target.h"
#include "frontend/rig.h"
#include "onewire/bus.h"
#include "testbench/testbench.h"

namespace {

using namespace kestrel;

constexpr sim::Nanos kSlice = 2 * sim::kMs;           // the front-end's turn
constexpr sim::Nanos kPerIteration = 100 * sim::kMs;  // virtual time timed per iteration

enum class Workload { IdleConsole, RepeatedFiveSensors };

void run_slices(sim::Target &t, sim::Nanos length) {
    const sim::Nanos end = t.board().now() + length;
    while (t.board().now() < end && !t.halted()) t.run_until(std::min(end, t.board().now() + kSlice));
}

/* Brings the console to the workload: the menu, then for the repeated mode a
 * search (4), every sensor (6), repeated mode on (2). */
void prepare(sim::Target &t, Workload w) {
    run_slices(t, 500 * sim::kMs);
    if (w != Workload::RepeatedFiveSensors) return;
    for (char key : std::string("462")) {
        t.board().uart0().feed(std::string(1, key));
        run_slices(t, 1500 * sim::kMs);
    }
}

void measure(benchmark::State &state, Workload w, testbench::Platform platform) {
    if (platform == testbench::Platform::Emu && !testbench::emu_available()) {
        state.SkipWithError("no kestrel.elf (build the target preset first)");
        return;
    }
    // As the front-end has it: a console that forgets, a short history of the
    // line, no list of edges (else the lists grow for the whole run and the
    // figure with them).
    testbench::Bench bench(platform, testbench::Console::History::Forget);
    sim::Board &board = bench.board();
    board.onewire().recorder().set_keep_edges(false);
    board.onewire().recorder().set_history_limit(64);
    tools::Rig rig(bench, tools::default_rig(w == Workload::RepeatedFiveSensors ? 5 : 3));
    bench.start();
    sim::Target *target = &bench.target();
    prepare(*target, w);
    auto *emu = dynamic_cast<emu::EmuTarget *>(target);
    const std::uint64_t c0 = emu != nullptr ? emu->emulator().cycles() : 0;
    const sim::Nanos v0 = board.now();
    for (auto _ : state) {
        run_slices(*target, kPerIteration);
        bench.console().take();
        if (target->halted()) {
            state.SkipWithError(target->halt_reason().c_str());
            return;
        }
    }
    state.counters["virtual_s/s"] =
        benchmark::Counter(static_cast<double>(board.now() - v0) / 1e9, benchmark::Counter::kIsRate);
    if (emu != nullptr) {
        const double cycles = static_cast<double>(emu->emulator().cycles() - c0);
        state.counters["cycles/s"] = benchmark::Counter(cycles, benchmark::Counter::kIsRate);
        state.counters["x48MHz"] = benchmark::Counter(cycles / 48e6, benchmark::Counter::kIsRate);
    }
}

void BM_Emu_IdleConsole(benchmark::State &s) {
    measure(s, Workload::IdleConsole, testbench::Platform::Emu);
}
void BM_Emu_RepeatedFiveSensors(benchmark::State &s) {
    measure(s, Workload::RepeatedFiveSensors, testbench::Platform::Emu);
}
void BM_Host_IdleConsole(benchmark::State &s) {
    measure(s, Workload::IdleConsole, testbench::Platform::Host);
}
void BM_Host_RepeatedFiveSensors(benchmark::State &s) {
    measure(s, Workload::RepeatedFiveSensors, testbench::Platform::Host);
}

// CPU time: both run the firmware on the calling thread, and on a shared machine
// the wall clock counts other jobs too.
BENCHMARK(BM_Emu_IdleConsole)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Emu_RepeatedFiveSensors)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Host_IdleConsole)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Host_RepeatedFiveSensors)->Unit(benchmark::kMillisecond);

/* Hands every report to two reporters: the display and the --benchmark_out file. */
class TeeReporter final : public benchmark::BenchmarkReporter {
  public:
    TeeReporter(benchmark::BenchmarkReporter &a, benchmark::BenchmarkReporter &b) : a_(a), b_(b) {}
    bool ReportContext(const Context &c) override {
        const bool ok_a = a_.ReportContext(c);
        return b_.ReportContext(c) && ok_a;
    }
    void ReportRuns(const std::vector<Run> &runs) override {
        a_.ReportRuns(runs);
        b_.ReportRuns(runs);
    }
    void Finalize() override {
        a_.Finalize();
        b_.Finalize();
    }

  private:
    benchmark::BenchmarkReporter &a_, &b_;
};

std::unique_ptr<benchmark::BenchmarkReporter> reporter(std::string_view format, bool terminal) {
    if (format == "json") return std::make_unique<benchmark::JSONReporter>();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // still one of the library's formats
    if (format == "csv") return std::make_unique<benchmark::CSVReporter>();
#pragma GCC diagnostic pop
    return std::make_unique<benchmark::ConsoleReporter>(terminal ? benchmark::ConsoleReporter::OO_Defaults
                                                                 : benchmark::ConsoleReporter::OO_Tabular);
}

}  // namespace

// The library writes --benchmark_out itself and never looks whether the writes
// went through: this main writes it, and the display, through streams it checks.
int main(int argc, char **argv) {
    std::string out_path, out_format = "json", display_format = "console";
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        const std::string_view a = argv[i];
        auto value = [&](std::string_view flag, std::string &to) {
            if (!a.starts_with(flag)) return false;
            to = std::string(a.substr(flag.size()));
            return true;
        };
        if (i > 0 && (value("--benchmark_out=", out_path) || value("--benchmark_out_format=", out_format)))
            continue;
        if (i > 0) value("--benchmark_format=", display_format);
        args.push_back(argv[i]);
    }
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 2;
    std::ofstream out;
    if (!out_path.empty()) {
        out.open(out_path);
        if (!out) {
            std::fprintf(stderr, "kestrel-bench: --benchmark_out: cannot write %s: %s\n", out_path.c_str(),
                         std::strerror(errno));
            return 2;
        }
    }
    const auto display = reporter(display_format, ::isatty(STDOUT_FILENO) == 1);
    const auto file = reporter(out_format, false);
    file->SetOutputStream(&out);
    file->SetErrorStream(&std::cerr);
    TeeReporter tee(*display, *file);
    benchmark::RunSpecifiedBenchmarks(out_path.empty() ? display.get() : &tee);
    benchmark::Shutdown();
    int status = 0;
    std::cout.flush();
    if (!std::cout || std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "kestrel-bench: stdout: cannot write: %s\n", std::strerror(errno ? errno : EIO));
        status = 2;
    }
    if (!out_path.empty()) {
        out.close();
        if (!out) {
            std::fprintf(stderr, "kestrel-bench: --benchmark_out: cannot write %s: %s\n", out_path.c_str(),
                         std::strerror(errno ? errno : EIO));
            status = 2;
        }
    }
    return status;
}
