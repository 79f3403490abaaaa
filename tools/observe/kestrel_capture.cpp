/*
 * kestrel-capture: a logic analyser's capture of the 1-Wire line (a VCD from
 * PulseView or sigrok-cli, a sigrok .sr session, or kestrel's own --vcd),
 * checked the way a simulated run is: the same slot decoder, timing checker
 * and transaction decoder, the same decoded log as --trace and the same
 * timing table as kestrel-emu's --timing-table.
 *
 *   kestrel-capture bus.sr --channel D0
 *   kestrel-capture bus.vcd --trace-format json --trace=bus.json --timing-table=table.txt
 *
 * A capture has the line's level only: who pulled it low is not known, and
 * the master's samples are not on it. A fall within tPDHIGH of a reset's
 * release is the parts' presence (one low, however many answer); every other
 * fall starts a slot, whose kind comes from what the protocol expects next
 * (a command, a code, a search's two answers and direction, polls, the bytes
 * a command reads) and from its low: back high before tRDV is a 1, later a
 * part's 0.
 *
 * Exit status: 0 no timing window broken, 1 one or more broken, 2 bad usage or
 * a capture that cannot be read.
 */
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "capture.h"
#include "emu/timing_table.h"
#include "frontend/cli_parse.h"
#include "frontend/readings_log.h"
#include "frontend/trace.h"
#include "frontend/trace_json.h"
#include "frontend/values.h"
#include "onewire/bus.h"
#include "time/format.h"

namespace {

using namespace kestrel;

constexpr const char *kProgram = "kestrel-capture";

struct Settings {
    std::string path;
    std::string channel;
    std::string glitch = "250ns";
    std::optional<std::string> trace;  // "" = stdout
    std::string trace_format = "text";
    std::optional<std::string> table;  // "" = stdout
    std::string table_format = "text";
    bool quiet = false;
};

int usage_error(const std::string &why) {
    std::fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
    return 2;
}

/* The rows a capture can fill: the delays are the firmware's calls, and the
 * master's samples are not on the line. */
std::vector<emu::TimingRow> visible_rows(std::vector<emu::TimingRow> rows) {
    std::erase_if(rows, [](const emu::TimingRow &r) {
        return r.slot.rfind("Wait", 0) == 0 || r.quantity.find("sample") != std::string::npos;
    });
    return rows;
}

class Output {
  public:
    Output(const std::optional<std::string> &path, const char *what)
        : file_(path && !path->empty()
                    ? std::make_unique<tools::CheckedFile>(*path, std::string(what) + ": " + *path)
                    : std::make_unique<tools::CheckedFile>(stdout, "stdout")) {}
    tools::CheckedFile &file() { return *file_; }

  private:
    std::unique_ptr<tools::CheckedFile> file_;
};

int run(const Settings &s) {
    const auto glitch = tools::parse_time(s.glitch);
    if (!glitch) return usage_error("--glitch: " + glitch.error);
    if (s.trace_format != "text" && s.trace_format != "json")
        return usage_error("--trace-format: '" + s.trace_format + "' is not text or json");
    if (s.table_format != "text" && s.table_format != "json")
        return usage_error("--timing-table-format: '" + s.table_format + "' is not text or json");
    const bool both = !s.trace && !s.table;
    const std::optional<std::string> trace = both ? std::optional<std::string>("") : s.trace;
    const std::optional<std::string> table = both ? std::optional<std::string>("") : s.table;

    tools::CaptureOptions options;
    options.channel = s.channel;
    options.glitch = *glitch;
    tools::CaptureReader reader(s.path, options);
    const tools::CaptureInfo &info = reader.info();

    // Without a table the log takes each transaction as it closes: a capture of hours keeps little.
    tools::CaptureDecoder decoder(info.sample_rate, table ? 0 : 64);
    sim::OneWireLine &line = decoder.line();
    sim::Recorder &recorder = decoder.recorder();
    tools::TraceNames names;
    names.device = [](sim::DriverId) { return std::string("presence pulse"); };

    std::unique_ptr<Output> trace_out, table_out;
    std::unique_ptr<tools::BusTrace> text_trace;
    std::unique_ptr<tools::JsonTrace> json_trace;
    std::FILE *trace_file = nullptr;
    try {
        if (trace) {
            if (s.trace_format == "json") {
                trace_out = std::make_unique<Output>(trace, "--trace");
                json_trace = std::make_unique<tools::JsonTrace>(line, trace_out->file(), names);
            } else {
                trace_file = trace->empty() ? stdout : std::fopen(trace->c_str(), "w");
                if (!trace_file)
                    return usage_error("--trace: cannot write " + *trace + ": " + std::strerror(errno));
                text_trace = std::make_unique<tools::BusTrace>(line, trace_file, names);
            }
        }
        if (table) table_out = std::make_unique<Output>(table, "--timing-table");
    } catch (const std::exception &e) {
        return usage_error(e.what());
    }

    decoder.start(reader.initial_level());
    for (tools::CaptureEdge e; reader.next(e);) decoder.feed(e);
    decoder.finish(reader.end());
    if (text_trace) text_trace->finish();
    if (json_trace) json_trace->finish();

    int status = decoder.checker().violation_count() != 0 ? 1 : 0;
    if (table_out) {
        const auto rows = visible_rows(emu::timing_table(recorder));
        if (s.table_format == "json") {
            table_out->file().write(emu::timing_table_json(rows));
        } else {
            table_out->file().write((both ? "\n" : "") + emu::format_timing_table(rows));
            table_out->file().write(
                "(a capture of the line: read low (tINIT) counts the read-1 slots only, a part's 0 hides the "
                "master's low; the master's samples are not on the line)\n");
        }
    }
    bool written = true;
    if (text_trace && text_trace->write_error() != 0) {
        std::fprintf(stderr, "%s: --trace: cannot write: %s\n", kProgram,
                     std::strerror(text_trace->write_error()));
        written = false;
    }
    text_trace.reset();
    if (trace_file && trace_file != stdout && std::fclose(trace_file) != 0) written = false;
    for (Output *o : {trace_out.get(), table_out.get()}) {
        if (o && !o->file().close()) {
            std::fprintf(stderr, "%s: %s\n", kProgram, o->file().error().c_str());
            written = false;
        }
    }
    if (!written) status = 2;

    if (!s.quiet) {
        char rate[32];
        std::snprintf(rate, sizeof rate, "%g MHz", info.sample_rate / 1e6);
        std::fprintf(stderr, "%s: %s: channel %s at %s, %s to %s: %zu timing violation%s\n", kProgram,
                     info.path.c_str(), info.channel.c_str(), rate, tools::format_time(info.start).c_str(),
                     tools::format_time(reader.end()).c_str(), decoder.checker().violation_count(),
                     decoder.checker().violation_count() == 1 ? "" : "s");
        if (const auto first_rise = decoder.first_rise())
            std::fprintf(stderr,
                         "%s: the capture starts with the line low: its first low, to %s, is not decoded\n",
                         kProgram, tools::format_time(*first_rise).c_str());
        if (reader.glitches() != 0)
            std::fprintf(stderr, "%s: %llu pulse%s under %s dropped as glitches, the first at %s\n", kProgram,
                         static_cast<unsigned long long>(reader.glitches()),
                         reader.glitches() == 1 ? "" : "s", tools::format_time(*glitch).c_str(),
                         tools::format_time(*reader.first_glitch()).c_str());
        if (const std::string note = tools::rate_limits(info.sample_rate); !note.empty())
            std::fprintf(stderr, "%s: %s\n", kProgram, note.c_str());
    }
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    Settings s;
    CLI::App app{
        "Checks a logic analyser's capture of the 1-Wire line (VCD, or sigrok .sr through sigrok-cli) with "
        "the\n"
        "simulation's decoders: the decoded transactions (as --trace) and the timing table with the "
        "data-sheet\n"
        "windows (as kestrel-emu --timing-table). Without --trace or --timing-table both go to stdout.",
        kProgram};
    app.add_option("capture", s.path, "The capture: a .vcd file, or a .sr file (read with sigrok-cli)")
        ->required()
        ->type_name("FILE");
    app.add_option("--channel", s.channel,
                   "The channel that is the 1-Wire line (default: onewire, or the file's only channel)")
        ->type_name("NAME");
    app.add_option(
           "--glitch", s.glitch,
           "Pulses (low or high) shorter than this are noise, dropped and counted (default 250ns; 0 keeps "
           "all)")
        ->type_name("TIME");
    std::string trace, table;
    auto *o_trace =
        app.add_flag("--trace{}", trace, "The decoded transactions, to stdout or FILE (--trace=FILE)")
            ->type_name("FILE");
    app.add_option("--trace-format", s.trace_format,
                   "text (default) or json (JSON lines, as --trace-format json)")
        ->type_name("text|json");
    auto *o_table =
        app.add_flag("--timing-table{}", table, "The timing table, to stdout or FILE (--timing-table=FILE)")
            ->type_name("FILE");
    app.add_option("--timing-table-format", s.table_format,
                   "text (default) or json (JSON lines, figures in ns)")
        ->type_name("text|json");
    app.add_flag("-q,--quiet", s.quiet, "No summary on stderr");
    app.footer(
        "Sample rates: 4 MHz and more read every window; at 1 MHz figures are known to +-1 us and a low "
        "under\n"
        "1 us cannot be told from one of 1 us; under 1 MHz short lows may not show at all (the run says "
        "so).\n"
        "A capture that starts low (mid-slot) is decoded from its first rise; traffic before the first "
        "reset\n"
        "shows as bytes.\n"
        "Exit status: 0 no timing window broken, 1 one or more broken, 2 bad usage or an unreadable "
        "capture.");
    if (const auto done = tools::parse_or_exit(app, argc, argv, kProgram)) return *done;
    if (o_trace->count()) s.trace = trace;
    if (o_table->count()) s.table = table;
    try {
        return run(s);
    } catch (const tools::CaptureError &e) {
        return usage_error(e.what());
    }
}
