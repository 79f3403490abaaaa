/*
 * The front-end that a person runs: a firmware on the simulated board with the
 * console on the terminal (or a pseudo-terminal), virtual sensors from the
 * command line or a scenario file, a decoded bus log and waveforms.
 *
 * The run is assembled on the test bench (tools/testbench): the board, the
 * rig's sensors, the console and the firmware of the given platform, or of a
 * program's own factory (kestrel-emu's image with its gdb server), so the host
 * build (kestrel-sim) and the emulator of the real image use the same
 * front-end; a program adds its own options through FrontendHooks.
 *
 *   int main(int argc, char **argv) {
 *       return kestrel::tools::run_frontend(argc, argv, "kestrel-sim", testbench::Platform::Host);
 *   }
 */
#ifndef KESTREL_TOOLS_FRONTEND_H
#define KESTREL_TOOLS_FRONTEND_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files.h"
#include "rig.h"
#include "target/target.h"
#include "testbench/testbench.h"
#include "values.h"
#include "watch.h"

namespace CLI {
class App;
}

namespace kestrel::tools {

struct Options {
    std::string program;
    RigSpec rig;  // the bus, from the options or the scenario
    std::optional<std::string> scenario;
    std::vector<ScriptKey> keys;  // --keys
    bool keys_given = false;
    std::optional<sim::Nanos> seconds;  // run length: --seconds, else the scenario's (non-interactive)
    bool fast = false;                  // no pacing to the wall clock
    bool slot_shortcut = true;          // the 1-Wire model's shortcuts (--no-slot-shortcut: event by event)
    bool pty = false;
    std::optional<std::string> pty_link;  // --pty=PATH: a symlink to the pseudo-terminal
    bool wait_uart = false;               // the board starts once a client has the console open
    double baud = 9600.0;                 // the terminal's bit rate on the RX wire
    std::optional<std::string> trace;     // "" = stderr
    std::optional<std::string> vcd;
    bool verbose = false;
    bool quiet = false;                     // -q: no progress (kestrel-emu: and no report at the end)
    sim::Nanos heartbeat = 60 * sim::kSec;  // wall time between progress lines when stderr is no terminal
    WatchOptions watch;                     // --expect, --junit, --log

    // Worked out from the above and from stdin:
    bool interactive = false;  // keys from the user's terminal in raw mode
    bool stdin_keys = false;   // stdin is no terminal: its bytes are typed as keys
    std::vector<std::string> warnings;
};

/* Input from outside the run, as the front-end takes it: bytes from the user's
 * terminal (keys and escape commands), the pseudo-terminal's client (and its
 * bit rate, as text), or stdin's pipe (and its end). */
enum class InputSource : std::uint8_t { Terminal, Pty, PtyRate, Pipe, PipeClosed };
struct OutsideInput {
    InputSource source = InputSource::Terminal;
    std::string bytes;
};

/* A program's own firmware on the board (empty: the bench's for the platform). */
using TargetFactory = std::function<std::unique_ptr<sim::Target>(sim::Board &, const Options &)>;

struct FrontendHooks {
    /* Adds the program's own options (called before parsing). */
    std::function<void(CLI::App &)> add_options;
    /* Checks them after parsing; a non-empty result is the one-line error (exit 2). */
    std::function<std::string(const Options &)> check;
    /* Once the target is made: the rig it runs with (controls during the run). */
    std::function<void(sim::Target &, Rig &)> attach_rig;
    /* After the run, before the target is destroyed (reports, statistics). */
    std::function<void(sim::Target &, const Options &)> after_run;
    /* The program's own input files (the image), so that no output is written over one. */
    std::function<std::vector<RunFile>()> input_files;
    /* Sees the console's output before it goes out and may drop some of it (a
     * run again over time already shown, in the emulator's reverse execution). */
    std::function<void(std::string &)> console_output;
    /* Input from outside the run, as the run takes it (between turns), so that
     * a run again over this time (the emulator's reverse execution) can be
     * given the same at the same moment. */
    std::function<void(const OutsideInput &)> outside_input;
    /* Outside input to give now, not read (and not passed to outside_input):
     * while the target runs again, what the run took at this moment the first
     * time (it reads nothing meanwhile); after a run again has taken over,
     * once, piped bytes that the future it undid had read. */
    std::function<std::vector<OutsideInput>()> input_again;
    /* True while the target runs again over time already run (the emulator's
     * reverse execution): no pacing to the wall clock meanwhile. */
    std::function<bool()> replaying;
    /* Text added to the end of --help. */
    std::string help_footer;
    /* What the --help examples put right after the program's name (the image, say). */
    std::string example_arguments;
};

/* Outcome of reading the command line: go on with options, or exit with a code
 * after `message` (help text on stdout for code 0, one line on stderr for 2). */
struct CommandLine {
    std::optional<Options> options;
    int exit_code = 0;
    std::string message;
};

/* Parses and checks everything (scenario file included); nothing is started.
 * `stdin_is_terminal` decides between interactive and non-interactive runs. */
/* s on one line: line breaks become spaces, trailing spaces go (for one-line messages). */
std::string one_line(std::string s);

CommandLine parse_command_line(int argc, const char *const *argv, const char *program,
                               const FrontendHooks &hooks = {}, bool stdin_is_terminal = false);

/* The whole program: parse, build the bench and rig, run, clean up. Returns the
 * exit status: 0 done, 1 the firmware halted, 2 bad usage or input, 128+N a signal. */
int run_frontend(int argc, char **argv, const char *program, testbench::Platform platform,
                 TargetFactory make_target = {}, const FrontendHooks &hooks = {});

}  // namespace kestrel::tools

#endif
