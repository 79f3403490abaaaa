/*
 * The front-end's command line: options, their ranges and the help text.
 */
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "board/uart0.h"
#include "escape.h"
#include "frontend.h"
#include "kestrel_version.h"
#include "onewire/bus.h"
#include "onewire/rom.h"
#include "oracles/console_grammar.h"
#include "scenario.h"
#include "terminal.h"
#include "trace.h"
#include "trace_json.h"

#ifdef KESTREL_HAVE_VCD
#include "observe/vcd.h"
#endif

namespace kestrel::tools {

// Keeps a message on one line whatever the text in it: "bad\nvalue\n" becomes "bad value". A CR LF
// pair inside the text becomes two spaces, and at the end both go.
std::string one_line(std::string s) {
    for (char &c : s) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

namespace {

const char *kDescription =
    "Runs the kestrel firmware on a simulated board with virtual DS18B20 sensors on its 1-Wire bus.\n"
    "The board's serial console (UART0, 9600 baud) is this terminal, or a pseudo-terminal with --pty.";

// The program's name and the arguments it needs are joined once and put into the examples, so a
// program with arguments of its own shows commands that can be typed as they stand.
std::string keys_footer(const char *program, const std::string &arguments) {
    std::string p = program;
    if (!arguments.empty()) p += " " + arguments;
    return "Console keys: " + oracle::keys_help(100, 14) + "\n" +
           "Interactive use: quit with Ctrl-] q, Ctrl-] Ctrl-] or Ctrl-C; every other key goes to the "
           "board.\n"
           "Escape keys after Ctrl-] (0x1D): u N Enter unplug sensor N (no N: all), r N Enter replug,\n"
           "p N Enter power-on reset, s short the line, o open the short, ? the list.\n"
           "Non-interactive use (--keys, --seconds, --fast, or stdin not a terminal): bytes piped into\n"
           "stdin are typed as keys, each once the firmware has read the one before (the writer waits).\n"
           "The run ends at --seconds, or once everything is typed and the firmware waits for a key with\n"
           "nothing left to do; a firmware still busy (the repeated mode) stops 10 min of virtual time\n"
           "after the last key.\n"
           "Times: 1.5s, 250ms, 40us, 2min, or a number of seconds, from 0 to 24 h. Faults: unplug, replug,\n"
           "short, unshort, stuck, unstuck, flip, por, deaf; without SENSOR a sensor fault hits every\n"
           "sensor.\n"
           "Sensor numbers (SENSOR, Ctrl-] u N): the bus's order from 1 (--sensors, --rom, the scenario's\n"
           "[[sensor]] entries), not the console's rows, which follow the order its search found the codes\n"
           "in; a fault's message names the sensor's ROM code and, once the console has listed it, its row.\n"
           "Files: a scenario at most 1 MiB, a CSV table at most 16 MiB, regular files only.\n"
           "Key scripts: each character is a key; {2s} holds the next key until 2 s after the one\n"
           "before; \\n \\r \\t \\e "
           "\\\\ \\{ \\xHH escape; the pauses add up to 24 h at most. Each key waits until the firmware is\n"
           "idle again after the one before.\n"
           "Examples:\n  " +
           p + "                          three drifting sensors, console here\n  " + p +
           " --pty                    console on /dev/pts/N (picocom -b 9600 /dev/pts/N)\n  " + p +
           " --sensors 7 --fault unplug@20s:3\n  " + p + " --scenario examples/cold-room.toml --trace\n  " +
           p + " --fast --keys '4{1s}1' --seconds 5\n  " + p +
           " --scenario examples/desk-check.toml --junit v.xml   a test: its [[expect]] entries decide\n  " +
           p +
           " --scenario examples/cold-room.toml --log readings.csv --vcd w.vcd --vcd-from 24s --vcd-to 26s\n"
           "Exit status: 0 done (every expectation met), 1 the firmware stopped or an expectation failed,\n"
           "2 bad usage or input, or output that could not be written, 128+N ended by signal N.";
}

/* CLI11 names a flag that takes its value only as --NAME=VALUE "--NAME{}",
 * followed by its type name: the help shows "--NAME[=TYPE]" instead. */
class Formatter final : public CLI::Formatter {
  public:
    // Starts from CLI11's own name and replaces the braces in it: "--pty{}" with the type name
    // PATH becomes "--pty[=PATH]", and without a type name just "--pty". Other options keep the
    // name they had.
    std::string make_option_name(const CLI::Option *opt, bool positional) const override {
        std::string name = CLI::Formatter::make_option_name(opt, positional);
        if (!valued_flag(opt)) return name;
        const std::string type = opt->get_type_name();
        for (auto at = name.find("{}"); at != std::string::npos; at = name.find("{}", at))
            name.replace(at, 2, type.empty() ? "" : "[=" + type + "]");
        return name;
    }
    // The type already stands in the name for such a flag; CLI11's text after the name would show
    // it a second time.
    std::string make_option_opts(const CLI::Option *opt) const override {
        return valued_flag(opt) ? std::string() : CLI::Formatter::make_option_opts(opt);
    }

  private:
    static bool valued_flag(const CLI::Option *opt) {
        return opt->get_name(false, true).find("{}") != std::string::npos;
    }
};

// The files the run reads, each with the words a message calls it by. Tables come from the
// scenario's sensors, so take_bus() must have filled o.rig before this is called.
std::vector<RunFile> input_files(const Options &o, const FrontendHooks &hooks) {
    std::vector<RunFile> in;
    if (o.scenario) {
        in.push_back({"the scenario", *o.scenario});
        // CSV tables are named relative to the scenario's folder.
        const std::filesystem::path base = std::filesystem::path(*o.scenario).parent_path();
        for (std::size_t i = 0; i < o.rig.sensors.size(); ++i) {
            const TemperatureSpec &t = o.rig.sensors[i].temperature;
            if (t.kind != TemperatureSpec::Kind::Table) continue;
            // An absolute table path is kept. A relative one is joined to the scenario's folder:
            // with the scenario "lab/a.toml", the table "t.csv" is listed as "lab/t.csv".
            const std::filesystem::path rel = t.table_source;
            in.push_back({"sensor[" + std::to_string(i + 1) + "]'s CSV table",
                          (rel.is_absolute() ? rel : base / rel).string()});
        }
    }
    if (hooks.input_files) {
        for (RunFile &f : hooks.input_files()) in.push_back(std::move(f));
    }
    return in;
}

// The files the run writes. An empty --trace means stderr and a --log of "-" means stdout, so
// neither is listed as a file.
std::vector<RunFile> output_files(const Options &o) {
    std::vector<RunFile> out;
    if (o.trace && !o.trace->empty()) out.push_back({"--trace", *o.trace});
    if (o.vcd) out.push_back({"--vcd", *o.vcd});
    if (o.watch.log && *o.watch.log != "-") out.push_back({"--log", *o.watch.log});
    if (o.watch.junit) out.push_back({"--junit", *o.watch.junit});
    return out;
}

// A length that must be more than nothing: the reason it is not, or empty.
std::string positive_time(const char *option, const std::string &text, sim::Nanos &out) {
    // Writes `out` on success only, so a caller's default survives a refused text. An empty return
    // means success, the reverse of take_bus() and take_run(), where nullopt does.
    const auto t = parse_time(text);
    if (!t) return std::string(option) + ": " + t.error;
    if (*t == 0) return std::string(option) + ": must be longer than 0";
    out = *t;
    return {};
}

/* What the command line says of the bus (its options as typed). */
struct BusText {
    // CLI11 keeps references to these strings and fills them during the parse, so the object must
    // stay in place until the parse is over. Numbers stay text here, and take_bus() then reports
    // bad ones in its own words.
    std::string sensors, roms, temps, scenario;
    std::vector<std::string> faults;
    // Owned by the CLI::App. Their count() tells an option that was not given from one given with
    // an empty value, which the strings alone cannot.
    CLI::Option *o_sensors = nullptr, *o_rom = nullptr, *o_temp = nullptr, *o_scenario = nullptr;
};

/* --sensors, --rom, --temp, --fault and --scenario, in the order --help lists them. */
void add_bus_options(CLI::App &app, BusText &b) {
    b.o_sensors = app.add_option("--sensors", b.sensors, "Number of sensors on the bus (0-128; default 3)")
                      ->type_name("N");
    b.o_rom = app.add_option("--rom", b.roms,
                             "ROM codes of sensors 1, 2, ...: 16 hex digits each, byte 0 (family code) first "
                             "as the console prints them; a bad CRC is allowed (and warned about)")
                  ->type_name("HEX16[,...]");
    b.o_temp = app.add_option("--temp", b.temps,
                              "Constant temperatures of sensors 1, 2, ... in degrees C (others drift; "
                              "beyond -55..125 a sensor reads its limit)")
                   ->type_name("C[,...]");
    // One value for each --fault, so that an argument after it is not taken for a second fault.
    app.add_option("--fault", b.faults,
                   "A fault at a virtual time, e.g. unplug@5s:2, short@10s, flip@2s:1 (repeatable)")
        ->type_name("KIND@TIME[:SENSOR]")
        ->allow_extra_args(false);
    b.o_scenario = app.add_option("-s,--scenario", b.scenario,
                                  "Bus described by a scenario file (TOML, see docs/scenarios.md)")
                       ->type_name("FILE");
}

/* The bus into o.rig: a scenario's or the one the options give, and the faults; the reason it
 * cannot be, or nothing. */
std::optional<std::string> take_bus(const BusText &b, Options &o) {
    const std::string &sensors = b.sensors, &roms = b.roms, &temps = b.temps, &scenario = b.scenario;
    const std::vector<std::string> &faults = b.faults;
    const CLI::Option *o_sensors = b.o_sensors, *o_rom = b.o_rom, *o_temp = b.o_temp,
                      *o_scenario = b.o_scenario;
    // Goes by count(), not by the text, so an option given with an empty value still conflicts
    // with --scenario.
    const bool bus_options = o_sensors->count() || o_rom->count() || o_temp->count();
    if (o_scenario->count() && scenario.empty()) return std::string("--scenario: needs a file name");
    if (!scenario.empty()) {
        if (bus_options) {
            // Names one option even if several were given: --sensors first, then --rom, then
            // --temp.
            const char *which = o_sensors->count() ? "--sensors" : o_rom->count() ? "--rom" : "--temp";
            return std::string(std::string(which) +
                               " cannot be combined with --scenario: the file describes the sensors");
        }
        try {
            o.rig = load_scenario(scenario);
        } catch (const ScenarioError &e) {
            return std::string(e.what());
        }
        // Set after the file has loaded. input_files() and take_run() take a set o.scenario as the
        // sign that the rig came from a file.
        o.scenario = scenario;
    } else {
        std::vector<sim::RomCode> rom_list;
        std::vector<double> temp_list;
        if (o_rom->count()) {
            const auto items = split_list(roms);
            for (std::size_t i = 0; i < items.size(); ++i) {
                const auto rom = sim::parse_rom(items[i]);
                if (!rom)
                    return std::string("--rom: item " + std::to_string(i + 1) + " '" + items[i] +
                                       "' is not 16 hex digits (byte 0, the family code, first)");
                rom_list.push_back(*rom);
            }
        }
        if (o_temp->count()) {
            const auto items = split_list(temps);
            for (std::size_t i = 0; i < items.size(); ++i) {
                const auto t = parse_number(items[i]);
                if (!t) return std::string("--temp: item " + std::to_string(i + 1) + ": " + t.error);
                temp_list.push_back(*t);
            }
        }
        // Three sensors unless told otherwise. --sensors fixes the number, and then a list may be
        // shorter but not longer. Without it the longer list decides: two ROM codes and three
        // temperatures make three sensors, the third with the ROM code default_rig() gave it.
        std::size_t count = 3;
        if (o_sensors->count()) {
            const auto n = parse_integer(sensors, 0, kMaxSensors);
            if (!n) return std::string("--sensors: " + n.error);
            count = static_cast<std::size_t>(*n);
            if (rom_list.size() > count)
                return std::string("--rom: " + std::to_string(rom_list.size()) + " codes for " +
                                   std::to_string(count) + " sensors");
            if (temp_list.size() > count)
                return std::string("--temp: " + std::to_string(temp_list.size()) + " temperatures for " +
                                   std::to_string(count) + " sensors");
        } else if (!rom_list.empty() || !temp_list.empty()) {
            count = std::max(rom_list.size(), temp_list.size());
            if (count > kMaxSensors)
                return std::string("at most " + std::to_string(kMaxSensors) + " sensors");
        }
        o.rig = default_rig(static_cast<unsigned>(count));
        // The lists were held to `count` above, so the index stays within the sensors that
        // default_rig(count) was asked for. Sensors beyond the end of a list keep their defaults.
        for (std::size_t i = 0; i < rom_list.size(); ++i) o.rig.sensors[i].config.rom = rom_list[i];
        for (std::size_t i = 0; i < temp_list.size(); ++i) {
            // The value goes both into the description of the temperature over time and into the
            // sensor's config, so that the two agree.
            o.rig.sensors[i].temperature = TemperatureSpec::constant(temp_list[i]);
            o.rig.sensors[i].config.temperature = temp_list[i];
        }
    }
    // Added after the scenario's own faults, not in their place. The check that follows sees the
    // complete rig, with sensors and faults together, so it has to come after this loop.
    for (const std::string &text : faults) {
        const auto f = parse_fault(text);
        if (!f) return std::string("--fault: " + f.error);
        o.rig.faults.push_back(*f);
    }
    if (auto why = check(o.rig)) return std::string((faults.empty() ? "" : "--fault: ") + *why);
    // Assigns the list, where take_run() appends to it: take_bus() must run first, or the later
    // warnings would be lost.
    o.warnings = warnings(o.rig);
    return std::nullopt;
}

/* What the command line says of the run (its options as typed). */
struct RunText {
    // References to the caller's variables, so an object of this type must not outlive them. It is
    // filled by position, and five strings and then five options of the same type follow each
    // other: two swapped in the call would still compile.
    const std::string &keys, &seconds, &baud, &trace, &vcd;
    const CLI::Option *o_keys, *o_seconds, *o_baud, *o_trace, *o_vcd;
    const WatchOptionText &watch_text;
    bool bus_only, stdin_is_terminal;
};

/* The run into o: its keys, length, outputs, expectations and where the keys come from; the
 * reason it cannot be, or nothing. */
std::optional<std::string> take_run(const RunText &r, Options &o) {
    const std::string &keys = r.keys, &seconds = r.seconds, &baud = r.baud, &trace = r.trace, &vcd = r.vcd;
    const CLI::Option *o_keys = r.o_keys, *o_seconds = r.o_seconds, *o_baud = r.o_baud, *o_trace = r.o_trace,
                      *o_vcd = r.o_vcd;
    const WatchOptionText &watch_text = r.watch_text;
    const bool bus_only = r.bus_only, stdin_is_terminal = r.stdin_is_terminal;
    if (o_keys->count()) {
        auto script = parse_key_script(keys);
        if (!script) return std::string("--keys: " + script.error);
        o.keys = std::move(*script.value);
        // Kept apart from the keys themselves because giving the option already settles where keys
        // come from: the run is then not interactive, even on a terminal.
        o.keys_given = true;
    }
    if (o_seconds->count()) {
        sim::Nanos t = 0;
        if (const std::string why = positive_time("--seconds", seconds, t); !why.empty())
            return std::string(why);
        o.seconds = t;
    }
    if (o_baud->count()) {
        const auto b = parse_number(baud);
        // Both ends belong to the range: 10000000 is taken, 10000001 is refused.
        if (!b || *b < sim::Uart0::kMinTerminalRate || *b > 10e6)
            return std::string("--baud: '" + baud + "' is not a bit rate from 1 to 10000000");
        o.baud = *b;
    }
    // Tested before expectations can set o.fast below, so it answers to the user's own --fast.
    if (o.fast && o.pty)
        return std::string("--fast cannot be combined with --pty: a serial client needs the real pace");
    if (o_trace->count()) o.trace = trace;  // empty: stderr
    if (o_vcd->count()) {
        if (vcd.empty()) return std::string("--vcd: needs a file name");
        o.vcd = vcd;
    }
    // Needs to know whether a VCD file and a trace were asked for, so it follows the lines that
    // set them.
    if (const std::string why =
            take_watch_options(watch_text, o.scenario, o.vcd.has_value(), o.trace.has_value(), o.watch);
        !why.empty())
        return std::string(why);
    // Compares the expectations with the number of sensors, which take_bus() has settled by now.
    if (const std::string why = check_sensors(o.watch.expects, o.rig.sensors.size()); !why.empty())
        return std::string(why);
    // Comes after the expectations were read and checked, so a bad one is still reported although
    // the client will judge it. Clearing them here, before `expecting` is worked out, keeps them
    // from turning the run into a test. Keys from --keys are in o.keys and stay.
    if (bus_only) {
        // The client types the scenario's keys and judges its expectations.
        if (o.watch.junit) return std::string("--junit: with --bus-only the client judges the expectations");
        o.watch.expects.clear();
        o.rig.keys.clear();
    }
    // Expectations are a test: nobody types, and nothing waits for the wall clock.
    const bool expecting = !o.watch.expects.empty();
    // With a pseudo-terminal the client on it needs the real pace, so expectations do not speed up
    // that run.
    if (expecting && !o.pty) o.fast = true;
    // Keys come from this terminal unless they come from elsewhere; --seconds only bounds the run.
    o.interactive = stdin_is_terminal && !o.pty && !o.keys_given && !o.fast && !expecting;
    // Refuses a fast run on a terminal that has neither keys nor an end. "--fast" alone is
    // refused; "--fast --seconds 5" goes on, as its length bounds it, and gets the warning below
    // that its keys come from nowhere.
    if (o.fast && stdin_is_terminal && !o.pty && !o.keys_given && o.rig.keys.empty() && !expecting &&
        !o.seconds && !o.rig.seconds)
        return std::string(
            "--fast: the keys would come from this terminal, and a run at full speed cannot wait for them "
            "(virtual time would race ahead): give --keys or --seconds, or pipe the keys in");
    // Also reached when expectations have set o.fast, so a test started on a terminal says that
    // its keyboard is not read.
    if (o.fast && stdin_is_terminal && !o.pty)
        o.warnings.push_back(
            "--fast: this terminal's keys are not read (a run at full speed cannot wait for "
            "them; the keys come from " +
            std::string(o.keys_given || !o.rig.keys.empty() ? "the key script)" : "nowhere)"));
    // Refused for an interactive run alone: once keys come from a script or a pipe, the readings
    // may go to stdout.
    if (o.interactive && o.watch.log && *o.watch.log == "-")
        return std::string(
            "--log -: stdout is this terminal, the console of the run; give --log FILE, or put the console "
            "on --pty");
    // Input that is no terminal is read for keys even when --keys was given, but not with --pty,
    // where the client types.
    o.stdin_keys = !stdin_is_terminal && !o.pty;
    // A scenario's run length is for runs nobody watches; a console on a
    // terminal or a pseudo-terminal runs until it is quit.
    if (!o.seconds && !o.interactive && !o.pty) o.seconds = o.rig.seconds;
    return std::nullopt;
}

/* Parses the command line into app: true with the answer in `result` for --help or --version;
 * false otherwise, with the reason in `error` for a bad one. */
bool answered(CLI::App &app, int argc, const char *const *argv, CommandLine &result, std::string &error) {
    // The three calls for a text derive from ParseError in CLI11, so its handler must stay last,
    // or --help would be reported as an error.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        result.exit_code = 0;
        result.message = app.help();
        return true;
    } catch (const CLI::CallForVersion &e) {
        result.exit_code = 0;
        result.message = e.what();
        return true;
    } catch (const CLI::CallForAllHelp &) {
        result.exit_code = 0;
        result.message = app.help("", CLI::AppFormatMode::All);
        return true;
    } catch (const CLI::ParseError &e) {
        // Falls through to the same false as a good parse. The caller therefore passes an empty
        // `error` in and looks at it afterwards to tell the two apart.
        error = std::string(e.what()) + " (see --help)";
    }
    return false;
}

}  // namespace

// Works in a fixed order: declare the options, parse, settle the bus, settle the run, ask the
// program's own check, compare the files. Later steps read what earlier ones put into the Options.
// The first failure ends it with exit code 2, and result.options is set only at the very end.
CommandLine parse_command_line(int argc, const char *const *argv, const char *program,
                               const FrontendHooks &hooks, bool stdin_is_terminal) {
    CommandLine result;
    // Clears the options, so a caller never sees a half-filled set next to an error, and folds the
    // reason into one line behind the program's name.
    auto fail = [&](const std::string &why) {
        result.options.reset();
        result.exit_code = 2;
        result.message = std::string(program) + ": " + one_line(why);
        return result;
    };

    CLI::App app{kDescription, program};
    app.set_help_flag("-h,--help", "Show this help and exit");
    app.formatter(std::make_shared<Formatter>());
    // Bound by reference to the options below, like the flags' variables: they must live until the
    // parse is over, and hold their final values only after it.
    std::string keys, seconds, baud, trace, vcd;
    bool fast = false, verbose = false;
    BusText bus;
    add_bus_options(app, bus);
    auto *o_keys = app.add_option("--keys", keys, "Type this key script into the console, e.g. '4{1s}1'")
                       ->type_name("SCRIPT");
    auto *o_seconds =
        app.add_option("--seconds", seconds, "Stop after this much virtual time (more than 0, at most 24 h)")
            ->type_name("TIME");
    app.add_flag("--fast", fast, "Run as fast as possible instead of at the wall clock's pace");
    bool no_slot_shortcut = false;
    app.add_flag("--no-slot-shortcut", no_slot_shortcut,
                 "Run the 1-Wire model event by event, without its shortcuts for slots nobody watches "
                 "(the same output: for comparing by hand)");
    std::string pty_link;
    // A flag whose value comes only as --pty=PATH: "--pty FILE" leaves FILE to
    // the positional arguments (kestrel-emu's image).
    auto *o_pty = app.add_flag("--pty{}", pty_link,
                               "Put the console on a new pseudo-terminal (its path is printed) instead of "
                               "here; --pty=PATH also makes PATH a symbolic link to it, for a stable name")
                      ->type_name("PATH");
    bool bus_only = false;
    app.add_flag(
        "--bus-only", bus_only,
        "With --pty: the scenario gives the bus only (sensors, faults); its keys and expectations "
        "are the client's to type and judge (kestrel-board --port on the console: the board's part)");
    bool wait_uart = false;
    app.add_flag("--wait-uart", wait_uart,
                 "With --pty: start the board only once a client has opened the console (what the firmware "
                 "sends before that is kept for the first client anyway)");
    auto *o_baud =
        app.add_option(
               "--baud", baud,
               "Bit rate of the terminal's keys on the RX wire, 1 to 10000000 (default 9600; with --pty the "
               "client's own)")
            ->type_name("BPS");
    // The value may be left out. Then `trace` stays empty while count() is 1, which is how
    // take_run() tells a trace on stderr from no trace at all.
    auto *o_trace =
        app.add_option("--trace", trace, "Decoded 1-Wire log on stderr, or into FILE (--trace=FILE)")
            ->expected(0, 1)
            ->type_name("[FILE]");
    auto *o_vcd =
        app.add_option("--vcd", vcd, "Write the 1-Wire and UART0 lines to a VCD file")->type_name("FILE");
    app.add_flag("-v,--verbose", verbose, "Describe the bus at start and the run at the end (stderr)");
    bool quiet = false;
    std::string heartbeat;
    app.add_flag("-q,--quiet", quiet,
                 "No progress on stderr (a run with --fast and a length shows it: redrawn on a terminal, "
                 "else a line every --heartbeat)");
    auto *o_heartbeat =
        app.add_option("--heartbeat", heartbeat,
                       "Wall time between progress lines when stderr is no terminal (default 60s)")
            ->type_name("TIME");
    app.footer(keys_footer(program, hooks.example_arguments) +
               (hooks.help_footer.empty() ? "" : "\n" + hooks.help_footer));
    app.set_version_flag("--version", std::string(program) + " " + KESTREL_VERSION,
                         "Show the version and exit");
    WatchOptionText watch_text;
    add_watch_options(app, watch_text);
    // The program's own options join before the parse. Added later, they would be refused as
    // unknown and missing from --help.
    if (hooks.add_options) hooks.add_options(app);

    std::string parse_error;
    // Help and version return before any check, so they work beside options that would be refused.
    if (answered(app, argc, argv, result, parse_error)) return result;
    if (!parse_error.empty()) return fail(parse_error);

    Options o;
    o.program = program;
    o.fast = fast;
    o.slot_shortcut = !no_slot_shortcut;
    // Goes by count() because the path may be left out: a bare --pty asks for the pseudo-terminal
    // without a link.
    o.pty = o_pty->count() != 0;
    if (!pty_link.empty()) o.pty_link = pty_link;
    o.wait_uart = wait_uart;
    if (o.wait_uart && !o.pty) return fail("--wait-uart: there is no --pty client to wait for");
    if (bus_only && !o.pty) return fail("--bus-only: there is no --pty client to leave the keys to");
    o.verbose = verbose;
    o.quiet = quiet;
    if (o_heartbeat->count()) {
        // o.heartbeat keeps its default unless the text is a valid time, as positive_time() writes
        // it only then.
        if (const std::string why = positive_time("--heartbeat", heartbeat, o.heartbeat); !why.empty())
            return fail(why);
    }

    // --- the bus ---
    if (const auto why = take_bus(bus, o)) return fail(*why);

    // --- the run ---
    if (const auto why = take_run({keys, seconds, baud, trace, vcd, o_keys, o_seconds, o_baud, o_trace, o_vcd,
                                   watch_text, bus_only, stdin_is_terminal},
                                  o))
        return fail(*why);

    // The hook sees the options as the run will use them, including the fast pace that
    // expectations may have set, and its non-empty answer is a refusal.
    if (hooks.check) {
        const std::string why = hooks.check(o);
        if (!why.empty()) return fail(why);
    }
    // Last, because the names come from several places: the scenario and its tables from
    // take_bus(), the outputs from take_run(), and further inputs from the hook.
    if (const std::string why = check_run_files(input_files(o, hooks), output_files(o)); !why.empty())
        return fail(why);
    result.options = std::move(o);
    result.exit_code = 0;
    return result;
}

}  // namespace kestrel::tools
