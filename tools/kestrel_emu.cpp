/*
 * kestrel-emu: the real firmware image on the emulated board, with the same
 * front-end as kestrel-sim (sensors, scenarios, faults, keys, the console on
 * this terminal or a pseudo-terminal, trace, waveforms), plus what only the
 * image has: a gdb server, call timing, the bus timing table, and a report of
 * cycles, speed and the stack's and heap's high-water marks at the end.
 *
 * Exit status: 0 the run ended, 1 the firmware stopped (a fault, or gdb killed
 * it), 2 bad usage or input (an image that cannot be loaded, a port that cannot
 * be opened), 128+N ended by signal N.
 */
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "emu/call_meter.h"
#include "emu/emu_target.h"
#include "emu/timing_table.h"
#include "faults/fault.h"
#include "frontend/frontend.h"
#include "frontend/rig.h"
#include "frontend/values.h"
#include "frontend/write_once.h"
#include "gdb/gdb_server.h"
#include "onewire/bus.h"
#include "onewire/ds18b20.h"

namespace {

using kestrel::emu::CallMeter;
using kestrel::emu::Emulator;
using kestrel::emu::StopReason;
using kestrel::sim::Nanos;

constexpr const char *kProgram = "kestrel-emu";

/* The run's history for gdb's reverse execution: it outlives the target. */
std::unique_ptr<kestrel::emu::History> g_history;
const kestrel::emu::GdbServer *g_gdb = nullptr;  // while the target's server lives
kestrel::emu::Emulator *g_emu = nullptr;         // its emulator, meanwhile
// Wall time the front-end waits for gdb per turn while gdb holds the target:
// short enough for its keys, signals and Ctrl-] to work meanwhile.
constexpr std::chrono::milliseconds kGdbPatience{20};
// --timing-table keeps the whole recording of the line, megabytes a second of
// traffic: it is made of this much of the run, then the recording stops.
constexpr Nanos kTimingTableSpan = 20 * kestrel::sim::kSec;

/* The rig's sensors and line for gdb's `monitor`, in the board's one fault vocabulary. */
class RigControls final : public kestrel::emu::BoardControls {
  public:
    RigControls(kestrel::sim::Board &board, kestrel::tools::Rig &rig) : board_(board), rig_(rig) {}

    std::string sensors() override {
        if (rig_.size() == 0) return "no sensors on the line";
        std::string out;
        std::istringstream lines(rig_.describe());
        std::string line;
        for (std::size_t i = 0; i < rig_.size() && std::getline(lines, line); ++i) {
            char buf[96];
            const auto row = rig_.console_row(static_cast<unsigned>(i + 1));
            std::snprintf(buf, sizeof buf, "  now %.2f C, %s%s", rig_.sensor(i).temperature_at(board_.now()),
                          row ? ("console row " + std::to_string(*row) + ", ").c_str() : "",
                          rig_.sensor(i).powered() ? "plugged in" : "unplugged");
            out += line + buf + "\n";
        }
        out +=
            "N of monitor unplug N is the number in the first column (the bus's order), not the console's "
            "row\n";
        if (board_.onewire().shorted()) out += "the line is shorted to ground\n";
        return out;
    }
    std::string plug(unsigned n, bool plugged) override {
        kestrel::sim::Part &s = sensor(n);
        const std::string who = rig_.who(n);
        if (s.powered() == plugged) return who + " is already " + (plugged ? "plugged in" : "unplugged");
        kestrel::sim::apply(plugged ? kestrel::sim::FaultKind::Replug : kestrel::sim::FaultKind::Unplug,
                            board_.onewire(), &s);
        return who + (plugged ? " plugged in (power-on: scratchpad 85 C)" : " unplugged");
    }
    std::string short_line(bool shorted) override {
        kestrel::sim::apply(shorted ? kestrel::sim::FaultKind::Short : kestrel::sim::FaultKind::Unshort,
                            board_.onewire(), nullptr);
        return shorted ? "the line is held low (shorted to ground)" : "the line is released";
    }
    std::string set_temperature(unsigned n, double celsius) override {
        sensor(n).set_temperature(celsius);
        char buf[64];
        std::snprintf(buf, sizeof buf, "sensor %u measures %.2f C from now on", n, celsius);
        return buf;
    }

  private:
    kestrel::sim::Part &sensor(unsigned n) {
        if (n == 0 || n > rig_.size())
            throw std::invalid_argument("no sensor " + std::to_string(n) + " (the line has " +
                                        std::to_string(rig_.size()) + ")");
        return rig_.sensor(n - 1);
    }

    kestrel::sim::Board &board_;
    kestrel::tools::Rig &rig_;
};

/* What the emulator's own options ask for. */
struct Settings {
    std::string image_path;
    std::string gdb;  // the port as typed
    CLI::Option *gdb_option = nullptr;
    std::vector<std::string> measure;
    bool timing_table = false;
    std::string timing_table_format = "text";
    CLI::Option *timing_table_format_option = nullptr;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    bool no_idle_skip = false;
    bool no_straight_skip = false;
    bool no_fixed_skip = false;

    std::optional<kestrel::emu::ElfImage> image;  // loaded while the options are checked
    std::optional<std::uint16_t> gdb_port;
};

/* The image on the board, under gdb's control when --gdb is given. */
class ImageTarget final : public kestrel::sim::Target {
  public:
    ImageTarget(kestrel::sim::Board &board, kestrel::emu::ElfImage image, const Settings &s)
        : target_(board, std::move(image), options(s)), emu_(&target_.emulator()) {
        Emulator &emu = *emu_;
        auto meter = [&](const std::string &fn) { meters_.push_back(std::make_unique<CallMeter>(emu, fn)); };
        for (const std::string &fn : s.measure) meter(fn);
        timing_table_ = s.timing_table;
        if (s.timing_table) {
            // The table is made from the whole recording of the line.
            board.onewire().recorder().set_keep(kestrel::sim::Recorder::Keep::Everything);
            board.onewire().recorder().set_keep_edges(true);
            board.onewire().recorder().set_history_limit(0);
            for (const char *fn : {"Wait1us", "Wait100us"}) {
                if (emu.image().address_of(fn)) {
                    meter(fn);
                    delay_meters_.push_back(meters_.back().get());
                }
            }
        }
        if (s.gdb_port) {
            try {
                gdb_ = std::make_unique<kestrel::emu::GdbServer>(emu, *s.gdb_port);
            } catch (const kestrel::emu::GdbError &e) {
                throw std::runtime_error(std::string("--gdb: ") + e.what());
            }
            gdb_->on_breakpoint = [this](std::uint32_t pc) { tell_meters(pc); };
            if (!g_history) {
                g_history = kestrel::emu::History::open();
                // Another way than the one written: --trace, --log and --vcd are rewritten from here.
                if (g_history) g_history->parted = kestrel::tools::write_once_part;
            }
            gdb_->history = g_history.get();
            g_gdb = gdb_.get();
            g_emu = &emu;
            std::fprintf(stderr, "%s: waiting for gdb on 127.0.0.1:%u\n", kProgram, gdb_->port());
            std::fprintf(stderr, "%s: connect with: gdb-multiarch -ex 'target remote 127.0.0.1:%u' %s\n",
                         kProgram, gdb_->port(), s.image_path.c_str());
        }
    }

    ~ImageTarget() override {
        if (g_gdb == gdb_.get()) {
            g_gdb = nullptr;
            g_emu = nullptr;
        }
    }

    kestrel::sim::Board &board() override { return target_.board(); }

    /* gdb's monitor commands reach the rig's sensors and line. */
    void attach_rig(kestrel::tools::Rig &rig) {
        controls_ = std::make_unique<RigControls>(target_.board(), rig);
        if (gdb_) gdb_->controls = controls_.get();
    }

    void run_until(Nanos t) override {
        if (gdb_) {
            gdb_->run_until(t, kGdbPatience);
        } else {
            Emulator &emu = target_.emulator();
            while (emu.run_until(t) == StopReason::Breakpoint) tell_meters(emu.pc());
        }
        if (timing_table_ && !table_ && board().now() >= kTimingTableSpan) {
            // The table of the span so far; from here on the line keeps what a run keeps.
            auto &recorder = board().onewire().recorder();
            recorder.flush();
            table_ = kestrel::emu::timing_table(recorder);
            recorder.set_keep_edges(false);
            recorder.set_history_limit(64);
        }
    }

    /* The timing table's rows once the recording has stopped at kTimingTableSpan. */
    const std::optional<std::vector<kestrel::emu::TimingRow>> &early_table() const { return table_; }

    /* While gdb is attached the firmware is its to look at, even stopped by a fault. */
    bool halted() const override {
        if (gdb_ && gdb_->killed()) return true;
        if (gdb_ && gdb_->attached()) return false;
        return target_.halted();
    }
    std::string halt_reason() const override {
        if (gdb_ && gdb_->killed() && !target_.halted()) return "killed from gdb";
        const auto &f = emu_->fault();
        return f ? std::string(kestrel::emu::to_string(f->kind)) + ": " + f->message : std::string();
    }
    const char *platform() const override { return "emu"; }

    Emulator &emulator() { return target_.emulator(); }
    const std::vector<std::unique_ptr<CallMeter>> &meters() const { return meters_; }
    const std::vector<CallMeter *> &delay_meters() const { return delay_meters_; }

  private:
    static kestrel::emu::Options options(const Settings &s) {
        kestrel::emu::Options o;
        o.idle_skip = !s.no_idle_skip;
        o.straight_skip = !s.no_straight_skip;
        o.fixed_skip = !s.no_fixed_skip;
        return o;
    }
    void tell_meters(std::uint32_t pc) {
        for (auto &m : meters_) m->on_breakpoint(pc);
    }

    kestrel::emu::EmuTarget target_;
    Emulator *emu_;
    std::vector<std::unique_ptr<CallMeter>> meters_;
    std::vector<CallMeter *> delay_meters_;  // the timing table's, among meters_
    std::unique_ptr<RigControls> controls_;  // before gdb_: the server holds a pointer to it
    std::unique_ptr<kestrel::emu::GdbServer> gdb_;
    bool timing_table_ = false;
    std::optional<std::vector<kestrel::emu::TimingRow>> table_;  // made at kTimingTableSpan
};

std::string check(Settings &s, const kestrel::tools::Options &o) {
    if (s.image_path.empty() && o.trace && !o.trace->empty())
        return "no firmware image given (--trace took '" + *o.trace +
               "' for its file: write --trace=FILE, or put the image first)";
    if (s.timing_table_format != "text" && s.timing_table_format != "json")
        return "--timing-table-format: '" + s.timing_table_format + "' is not text or json";
    if (s.timing_table_format_option != nullptr && s.timing_table_format_option->count() != 0 &&
        !s.timing_table)
        return "--timing-table-format: there is no --timing-table to format";
    if (s.image_path.empty())
        return "no firmware image given: name the ELF file, e.g. kestrel-emu build/target/kestrel.elf";
    if (s.gdb_option != nullptr && s.gdb_option->count() != 0) {
        const auto port = kestrel::tools::parse_integer(s.gdb, 0, 65535);
        if (!port) return "--gdb: '" + s.gdb + "' is not a TCP port (1-65535, or 0 for any free one)";
        s.gdb_port = static_cast<std::uint16_t>(*port);
    }
    try {
        s.image = kestrel::emu::ElfImage::load(s.image_path);
    } catch (const std::exception &e) {
        return e.what();
    }
    for (const std::string &fn : s.measure) {
        const auto *sym = s.image->find(fn);
        if (sym == nullptr || !sym->is_function())
            return "--measure: no function '" + fn + "' in " + s.image_path;
    }
    return {};
}

void after_run(const Settings &s, kestrel::sim::Target &target, bool quiet) {
    auto &t = static_cast<ImageTarget &>(target);
    Emulator &emu = t.emulator();
    if (!quiet) {
        // The report's compute time is the emulator's own; elapsed counts the waits for keys and gdb too.
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - s.started).count();
        std::fprintf(stderr, "\n%selapsed: %.3f s since the program started\n", emu.report().c_str(),
                     elapsed);
    }
    for (const auto &m : t.meters()) {
        if (std::find(t.delay_meters().begin(), t.delay_meters().end(), m.get()) != t.delay_meters().end())
            continue;
        if (const auto &r = m->result()) {
            std::fprintf(stderr,
                         "measure: %s called at 0x%08" PRIx32 ": %" PRIu64 " cycles = %" PRIu64
                         " ns at %g MHz\n",
                         m->function().c_str(), r->call_site, r->cycles, r->ns, r->core_hz / 1e6);
        } else {
            std::fprintf(stderr, "measure: %s: %s\n", m->function().c_str(),
                         m->failed() ? "entered without a call, not timed" : "no complete call in this run");
        }
    }
    if (s.timing_table) {
        kestrel::emu::DelayFigures delays;
        for (CallMeter *m : t.delay_meters()) {
            (m->function() == "Wait1us" ? delays.wait1us : delays.wait100us) = m->result();
        }
        auto &recorder = emu.board().onewire().recorder();
        recorder.flush();
        const auto rows = t.early_table() ? kestrel::emu::with_delays(*t.early_table(), delays)
                                          : kestrel::emu::timing_table(recorder, delays);
        if (t.early_table())
            std::fprintf(
                stderr,
                "%s: --timing-table: the bus of the first %s of the run (the recording stops there)\n",
                kProgram, kestrel::tools::format_time(kTimingTableSpan).c_str());
        if (s.timing_table_format == "json")
            std::fputs(kestrel::emu::timing_table_json(rows).c_str(), stderr);
        else
            std::fprintf(stderr, "\n%s", kestrel::emu::format_timing_table(rows).c_str());
    }
}

/* Input from outside, kept with the cycle and board time it came at, for a run again. */
void record_outside(const kestrel::tools::OutsideInput &in) {
    if (!g_history) return;
    if (g_emu && g_gdb->attached())  // the history is a debugger's
        g_history->record(g_emu->cycles(), g_emu->board().now(), kestrel::emu::History::InputKind::Outside,
                          static_cast<std::uint32_t>(in.source), in.bytes);
    else
        g_history->part(true);  // gdb gone: after a move back the run may still take another way here
}

}  // namespace

int main(int argc, char **argv) {
    static Settings settings;
    kestrel::tools::FrontendHooks hooks;
    hooks.add_options = [](CLI::App &app) {
        app.description(
            "Runs the real firmware image (kestrel.elf) on an emulated Cortex-M0+ attached to the simulated\n"
            "board, with virtual DS18B20 sensors on its 1-Wire bus. The board's serial console (UART0, 9600\n"
            "baud) is this terminal, or a pseudo-terminal with --pty. A report of the run goes to stderr at "
            "the end.");
        app.add_option("image", settings.image_path,
                       "The firmware image (ELF), e.g. build/target/kestrel.elf")
            ->type_name("ELF");
        settings.gdb_option =
            app.add_option(
                   "--gdb", settings.gdb,
                   "Serve gdb on 127.0.0.1:PORT, 1 to 65535 (0: any free port); the firmware waits at "
                   "its reset vector until gdb continues it")
                ->type_name("PORT");
        app.add_option("--measure", settings.measure,
                       "Time the next call of this function in core cycles (repeatable)")
            ->type_name("FUNCTION")
            ->allow_extra_args(false);
        app.add_flag(
            "--timing-table", settings.timing_table,
            "Time the delays and every bus slot of the run and print the table at the end (keeps the "
            "whole recording, so it covers the first 20 s of a run: e.g. --fast --keys 41 --seconds 6)");
        settings.timing_table_format_option =
            app.add_option("--timing-table-format", settings.timing_table_format,
                           "text (default) or json: JSON lines, one object per row, figures in ns")
                ->type_name("text|json");
        app.add_flag(
            "--no-idle-skip", settings.no_idle_skip,
            "Run every pass of a polling loop instead of moving it on to the board's next event in one "
            "step (the same cycles and times either way; for comparing)");
        app.add_flag("--no-straight-skip", settings.no_straight_skip,
                     "Run delay code (no-ops, calls of no-op functions) block by block instead of charging "
                     "it in one step (the same cycles and times either way; for comparing); also "
                     "--no-fixed-skip");
        app.add_flag("--no-fixed-skip", settings.no_fixed_skip,
                     "Run code of one fixed path that touches only its stack and peripheral registers (a "
                     "bit slot) block by block instead of in one step, each access at its cycle (the "
                     "same cycles and times either way; for comparing)");
    };
    hooks.check = [](const kestrel::tools::Options &o) { return check(settings, o); };
    hooks.attach_rig = [](kestrel::sim::Target &t, kestrel::tools::Rig &rig) {
        static_cast<ImageTarget &>(t).attach_rig(rig);
    };
    hooks.after_run = [](kestrel::sim::Target &t, const kestrel::tools::Options &o) {
        after_run(settings, t, o.quiet);
    };
    hooks.input_files = [] {
        return std::vector<kestrel::tools::RunFile>{{"the image", settings.image_path}};
    };
    hooks.outside_input = [](const kestrel::tools::OutsideInput &in) { record_outside(in); };
    hooks.input_again = [] {
        std::vector<kestrel::tools::OutsideInput> out;
        if (!g_history || !g_emu) return out;
        for (auto &a : g_history->take_outside(g_emu->cycles(), g_emu->board().now()))
            out.push_back({static_cast<kestrel::tools::InputSource>(a.source), std::move(a.bytes)});
        // Bytes the pipe had handed to an undone future: still to be typed, from now.
        for (auto &a : g_history->take_undone()) {
            if (static_cast<kestrel::tools::InputSource>(a.source) != kestrel::tools::InputSource::Pipe)
                continue;
            out.push_back({kestrel::tools::InputSource::Pipe, std::move(a.bytes)});
            record_outside(out.back());
        }
        return out;
    };
    hooks.replaying = [] { return g_gdb != nullptr && g_gdb->replaying(); };
    // A copy that only looks (for a hit, or at the board for gdb) writes no --trace or --log: the one
    // that takes over does.
    kestrel::tools::write_once_quiet(
        [] { return kestrel::emu::Emulator::looking_copy() || (g_gdb != nullptr && g_gdb->looking()); });
    hooks.console_output = [](std::string &out) {
        if (g_history) g_history->console_output(out);
    };
    hooks.example_arguments = "build/target/kestrel.elf";
    hooks.help_footer =
        "Debugging: kestrel-emu --gdb 3333 build/target/kestrel.elf, then in another terminal\n"
        "  gdb-multiarch -ex 'target remote 127.0.0.1:3333' build/target/kestrel.elf\n"
        "Virtual time stands while gdb holds the target; `monitor help` lists what the emulator adds: time, "
        "report, reset, and plugging, shorting and warming the sensors.\n"
        "-q also leaves out the report at the end.";
    const int status = kestrel::tools::run_frontend(
        argc, argv, kProgram, kestrel::testbench::Platform::Emu,
        [](kestrel::sim::Board &board,
           const kestrel::tools::Options &) -> std::unique_ptr<kestrel::sim::Target> {
            auto image = std::move(*settings.image);
            settings.image.reset();
            return std::make_unique<ImageTarget>(board, std::move(image), settings);
        },
        hooks);
    // After a reverse move the process that ran last is another than the first.
    return g_history ? g_history->finish(status) : status;
}
