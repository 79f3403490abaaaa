/*
 * `monitor` commands of the GDB server: what the emulator and the board can do
 * that gdb itself has no command for. Each answer is console text for gdb.
 */
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "gdb_server.h"
#include "time/format.h"

namespace kestrel::emu {

namespace {

// Nothing ties this text to the code: a command added to monitor_text() or monitor_board() must be
// entered here by hand.
const char *const kHelp =
    "monitor time                 virtual time, cycles and core clock (time stands while the target is "
    "held)\n"
    "monitor report               run so far: cycles, speed, stack and heap high-water marks, the fault if "
    "any\n"
    "monitor reset [halt]         reset the core: it starts again at the reset vector at the next continue\n"
    "monitor sensors              the sensors on the line\n"
    "monitor unplug N, plug N     take sensor N off the line, put it back (power-on); N is the bus's number\n"
    "                             (monitor sensors, first column), not the console's row\n"
    "monitor short, release       hold the line low (a short to ground), let it go\n"
    "monitor temperature N C      sensor N measures C degrees from now on\n"
    "monitor history              how far back reverse-stepi, reverse-continue, reverse-finish can go\n"
    "Reverse execution runs again from checkpoints taken about every 30 ms of wall time since gdb first\n"
    "continued (at most 96, thinned, the first kept): a move back costs about the wall time between two of\n"
    "them. gdb's writes and monitor commands, --keys and the scenario's keys, and keys typed at the\n"
    "terminal, piped in or sent through --pty are given again where they came; what came after the point\n"
    "gone back to is forgotten. --trace, --log and --vcd are written once, as by a run straight through;\n"
    "a run that takes another way after going back rewrites them from there.\n";

// Splits at white space, so repeated blanks give no empty words, and a text of blanks alone gives
// an empty list.
std::vector<std::string> words_of(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Takes the whole text or throws: "3x" stops stoul() after one of two characters, and "-1" wraps
// to the largest unsigned long, which the upper bound refuses.
unsigned sensor_number(const std::string &text) {
    std::size_t used = 0;
    unsigned long n = 0;
    try {
        n = std::stoul(text, &used);
    } catch (const std::exception &) {
        // Not a number, or too large for stoul(): n is still 0, so the test below refuses it with
        // the same message.
        used = 0;
    }
    if (used != text.size() || n == 0 || n > 1000)
        throw std::invalid_argument("'" + text + "' is not a sensor number (1, 2, ...)");
    return static_cast<unsigned>(n);
}

/* Decimal only, as on the command line: no hex ("0x10"), no "inf". */
double celsius(const std::string &text) {
    double c = 0;
    const char *first = text.data(), *last = text.data() + text.size();
    // from_chars() takes a minus sign but no plus, so a leading plus is stepped over: "+21.5" is
    // read as 21.5.
    if (first != last && *first == '+') ++first;
    // The parse must end at the last character: "0x10" gives 0 and stops at the x. The range test
    // is a negated "within", so that a NaN, for which both comparisons are false, is refused too.
    const auto [end, ec] = std::from_chars(first, last, c, std::chars_format::general);
    if (ec != std::errc() || end != last || !(c >= -55.0 && c <= 125.0))
        throw std::invalid_argument("'" + text + "' is not a temperature from -55 to 125 C");
    return c;
}

}  // namespace

// Answers help, time, report, history and reset itself and passes other commands to
// monitor_board(). An empty command gives the help, so monitor_board() can rely on a first word.
std::string GdbServer::monitor_text(const std::string &command) {
    const std::vector<std::string> w = words_of(command);
    if (w.empty() || w[0] == "help") return kHelp;
    if (w[0] == "time" && w.size() == 1) {
        char buf[128];
        const sim::Nanos t = emu_.now();
        // The clock is shown with six significant digits: 20971520 Hz becomes 20.9715 MHz.
        std::snprintf(buf, sizeof buf, "virtual time %s, cycle %" PRIu64 ", core clock %.6g MHz\n",
                      sim::seconds_9dp_unit(t).c_str(), emu_.cycles(), emu_.core_hz() / 1e6);
        return buf;
    }
    if (w[0] == "report" && w.size() == 1) return emu_.report();
    if (w[0] == "history" && w.size() == 1) {
        return history != nullptr
                   ? history->summary()
                   : "no history: reverse execution is off (no shared memory for its checkpoints)\n";
    }
    // Tested before the reset, so that a mistyped command leaves the core as it is. The second
    // word is only checked; the reset is the same with or without it.
    if (w[0] == "reset" && !(w.size() == 1 || (w.size() == 2 && (w[1] == "halt" || w[1] == "run"))))
        return "monitor reset: wrong arguments (monitor reset, monitor reset halt)\n";
    if (w[0] == "reset") {
        emu_.reset();
        char buf[200];
        std::snprintf(buf, sizeof buf,
                      "reset: the core is at the reset vector 0x%08" PRIx32
                      ", held until gdb continues it; the "
                      "board's peripherals keep their state\n",
                      emu_.pc());
        return buf;
    }
    // sensor_number() and celsius() report bad arguments by exception; here that becomes console
    // text, so a typing error does not end the run.
    try {
        return monitor_board(w);
    } catch (const std::invalid_argument &e) {
        return "monitor " + w[0] + ": " + e.what() + "\n";
    }
}

std::string GdbServer::monitor_board(const std::vector<std::string> &w) {
    const std::string &cmd = w[0];
    // The name is tested before the board and the count of words, so that an unknown command is
    // called unknown even where there are no controls.
    const bool known = cmd == "sensors" || cmd == "plug" || cmd == "unplug" || cmd == "short" ||
                       cmd == "release" || cmd == "temperature";
    if (!known) return "unknown monitor command '" + cmd + "' (monitor help lists them)\n";
    if (controls == nullptr) return "monitor " + cmd + ": this board has no sensors or line to control\n";
    // The count includes the command itself: "temperature 2 -5.5" has 3 words, "plug 2" has 2.
    const std::size_t args = cmd == "sensors" || cmd == "short" || cmd == "release" ? 1
                             : cmd == "temperature"                                 ? 3
                                                                                    : 2;
    if (w.size() != args) return std::string("monitor ") + cmd + ": wrong arguments (monitor help)\n";
    // At the instruction's time: a forward run and a run again to it have the board at the same moment.
    // `sensors` only looks: the run's board stays where it is, as a run without gdb has it.
    std::string out;
    if (cmd == "sensors") {
        out = emu_.look_at_core_time([this](const sim::Board &) { return controls->sensors(); })
                  .value_or("monitor sensors: the board could not be looked at (no copy of the process)");
    } else {
        // Must come before the change: a board that lags would take it at an earlier time than the
        // core's.
        emu_.catch_up_board();
        if (cmd == "plug" || cmd == "unplug") {
            out = controls->plug(sensor_number(w[1]), cmd == "plug");
        } else if (cmd == "short" || cmd == "release") {
            out = controls->short_line(cmd == "short");
        } else {
            out = controls->set_temperature(sensor_number(w[1]), celsius(w[2]));
        }
    }
    // A line end is added where the controls gave none; an empty answer stays empty.
    return out.empty() || out.back() == '\n' ? out : out + "\n";
}

}  // namespace kestrel::emu
