/* The front-end's run, internal to tools/frontend: its set-up and end
 * (frontend.cpp), its turns with the keys and the terminal
 * (frontend_turns.cpp) and what it writes (frontend_output.cpp). */
#ifndef KESTREL_TOOLS_FRONTEND_RUN_H
#define KESTREL_TOOLS_FRONTEND_RUN_H

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <stdexcept>
#include <utility>

#include "board/uart0.h"
#include "console_rows.h"
#include "escape.h"
#include "frontend.h"
#include "kestrel_version.h"
#include "onewire/bus.h"
#include "onewire/rom.h"
#include "progress/progress.h"
#include "scenario.h"
#include "terminal.h"
#include "trace.h"
#include "trace_json.h"
#include "write_once.h"

#ifdef KESTREL_HAVE_VCD
#include "observe/vcd.h"
#endif

namespace kestrel::tools::frontend_detail {

using sim::kMs;
using sim::kSec;
using sim::Nanos;

/* Bad input found once the run is being set up (a file that cannot be written). */
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/* "what: cannot write: reason" for the errno of a failed write. */
inline std::string write_error(const std::string &what) {
    return what + ": cannot write: " + std::strerror(errno);
}

inline constexpr std::uint8_t kCtrlC = 0x03;

// Scripted keys wait for the firmware: each goes once the one before has been
// read and the firmware is idle again (the same signal that ends a run), or,
// for a firmware that never goes idle (the repeated mode), kKeyMaxWait after
// the last key once that one has been read. Never two in UART0 at once: it
// holds one byte, and a second one would be lost.
inline constexpr Nanos kKeyMaxWait = 3 * kSec;
inline constexpr Nanos kFirstKeyLatest = 1 * kSec;
// A run with no --seconds ends once everything is typed and the firmware has
// gone back to polling its console with nothing to do: at least kIdlePolls
// polls of UART0 that found nothing, and no 1-Wire activity for kIdleHold.
// However busy it stays (the repeated mode), it ends kBusyLimit after the last
// key. Two polls: the emulator (emu/idle.cpp) and the host runner jump over the
// passes of a polling loop after the second, so a count any higher would be
// reached late or never.
inline constexpr std::uint64_t kIdlePolls = 2;
inline constexpr Nanos kIdleHold = 10 * kMs;
inline constexpr Nanos kBusyLimit = 10 * 60 * kSec;
// Keys read ahead of the board: the rest waits in the pipe, the terminal or
// the pseudo-terminal, whose writer blocks, as on a serial line with flow
// control. A few keys' time at 9600 baud, so Ctrl-] after a paste acts soon.
inline constexpr std::size_t kReadAhead = 16;
// Virtual time per turn of the loop: short enough that output and keys flow at
// the wire's pace, long enough that the turns cost little.
inline constexpr Nanos kSlice = 2 * kMs;
// The longest turn when nothing can come in (it bounds what one turn leaves in the checker).
inline constexpr Nanos kLongTurn = 1000 * kMs;
// History the line's recorder and checker keep during a run.
inline constexpr std::size_t kRecorderHistory = 64;
inline constexpr std::size_t kCheckerHistory = 4096;
// What a --pty console keeps for a client that has not attached yet.
inline constexpr std::size_t kPtyBacklog = 16 * 1024;
// How long a newly attached client settles before it gets what was kept.
inline constexpr std::chrono::milliseconds kPtySettle{250};

/* Scripted keys (--keys, scenario [[key]] entries, bytes piped into stdin),
 * each typed once the firmware has read the one before and is idle again. */
class KeyFeeder {
  public:
    KeyFeeder(sim::Uart0 &uart, const std::vector<ScriptKey> &script, std::vector<KeyEvent> scheduled)
        : uart_(uart), scheduled_(std::move(scheduled)) {
        for (const ScriptKey &k : script) queue_.push_back(k);
    }

    void push(const std::string &bytes) {
        for (char c : bytes) queue_.push_back(ScriptKey{static_cast<std::uint8_t>(c), 0, false});
    }

    /* `idle`: the firmware waits for a key with nothing else to do. */
    void step(Nanos now, bool idle, bool any_output) {
        while (next_ < scheduled_.size() && scheduled_[next_].at <= now) push(scheduled_[next_++].keys);
        if (queue_.empty() || uart_.rx_pending() != 0 || uart_.rx_held()) return;
        const ScriptKey &k = queue_.front();
        if (now < last_key_ + k.gap) return;
        if (!any_output && now < kFirstKeyLatest) return;  // let the firmware come up first
        if (!idle && now - last_key_ < kKeyMaxWait) return;
        if (!k.pause_only) uart_.feed(k.byte);
        last_key_ = now;
        queue_.pop_front();
    }

    /* A key has waited kBusyLimit past its time: the firmware takes no more. */
    bool stuck(Nanos now, Nanos limit) const {
        return !queue_.empty() && now >= last_key_ + queue_.front().gap + limit;
    }

    bool done() const { return queue_.empty() && next_ == scheduled_.size(); }
    Nanos last_key() const { return last_key_; }
    std::size_t queued() const { return queue_.size(); }

  private:
    sim::Uart0 &uart_;
    std::deque<ScriptKey> queue_;
    std::vector<KeyEvent> scheduled_;
    std::size_t next_ = 0;
    Nanos last_key_ = 0;
};

class Run {
  public:
    Run(Options &o, testbench::Platform platform, const TargetFactory &make_target,
        const FrontendHooks &hooks);

    ~Run();

    int run();

  private:
#ifdef KESTREL_HAVE_VCD
    void open_vcd();
    bool close_vcd();
#endif
    /* --vcd-from / --vcd-to: the next edge of the window before `next`, or `next`. */
    Nanos vcd_window_limit(Nanos next) const;
    bool vcd_window_step();

    /* --pty=PATH: PATH names the pseudo-terminal while the run lasts. A link
     * that an earlier run left (to a pseudo-terminal that is gone) is replaced;
     * a link to anything else, one to a live pseudo-terminal (another run's),
     * and whatever is not a link are not touched. */
    void link_pty(const std::string &link);

    static std::string link_target(const std::string &link);

    TraceNames names();

    sim::Target &target();

    /* The console's output to stdout (or the pseudo-terminal); false, with
     * output_error_ set, once stdout cannot take it (full, closed, gone). */
    bool flush_output();

    /* False, with output_error_ set, once the trace could not be written. */
    bool check_trace();

    /* The client's own bit rate is what its keys arrive at (`tell`: a warning
     * when the UART's differs). */
    void follow_client_baud(double baud, bool tell);

    /* Reads what the user or the client typed; returns false when the user quits. */
    bool take_input(const pollfd *fds, int nfds);

    /* Outside input to the board, the feeder or the escape commands; `again`:
     * given again (not recorded, no messages). False when the user quits. */
    bool give(const OutsideInput &in, bool again);

    /* Keys the board may be handed now: as many as keep it kReadAhead ahead. */
    std::size_t board_room();

    /* One key of the user's terminal: to the board, or part of an escape
     * command (Ctrl-] ...). False when the user quits. `quiet`: no messages. */
    bool escape_key(std::uint8_t b, bool quiet);

    /* Waits for input until `deadline` (paced) or looks once (fast). Input is
     * looked at only while there is room for it: the rest stays with its writer. */
    bool wait_and_read(std::chrono::steady_clock::time_point deadline, bool wait);

    /* -v: each fault of the plan as it strikes, naming the sensor's code and console row. */
    void announce_faults();

    /* The run goes again over time already run (the emulator's reverse execution). */
    bool replaying() const {
        return hooks_.replaying && hooks_.replaying();
    }

    /* Everything typed, every key read, and the firmware back to waiting for
     * the next one with nothing pending; or busy for too long after the last key. */
    bool finished();

    /* The firmware has polled its console kIdlePolls times in a row with
     * nothing pending, sent or received, and the bus has been quiet for a while. */
    bool firmware_idle();

    /* The length of the next turn. When nothing can come in and nothing is
     * decided at a turn's end (a run of fixed length at full speed: no keys
     * left, no input, no expectations), whole turns run as one, up to the
     * plan's next fault: the board and the firmware do the same in one long
     * turn as in many short ones, and the fault and what follows come in turns
     * of their own, as before. */
    Nanos turn_length() const;

    int loop();

    Options &o_;
    const FrontendHooks &hooks_;
    std::unique_ptr<testbench::Bench> bench_;  // the board, the rig's sensors, the console, the firmware
    sim::Board &board_;
    std::unique_ptr<Rig> rig_;
    std::unique_ptr<ConsoleRows> rows_;  // the console's rows, for the fault messages
    std::vector<FaultSpec> scheduled_;   // the plan's faults by time, for -v
    std::size_t next_scheduled_ = 0;
    std::FILE *trace_file_ = nullptr;
    bool own_trace_file_ = false;
    std::unique_ptr<BusTrace> trace_;
    std::unique_ptr<CheckedFile> trace_out_;
    std::unique_ptr<JsonTrace> json_trace_;
#ifdef KESTREL_HAVE_VCD
    std::unique_ptr<VcdWriter> vcd_;
#endif
    bool vcd_done_ = false;
    std::FILE *vcd_file_ = nullptr;  // --vcd-from: the file, until the window opens
    std::unique_ptr<Pty> pty_;
    std::unique_ptr<RunWatch> watch_;
    EscapeKeys escape_{static_cast<unsigned>(o_.rig.sensors.size())};
    std::unique_ptr<KeyFeeder> feeder_;
    std::unique_ptr<ProgressMeter> meter_;  // --fast with a length: where the run is, on stderr

    std::string pty_backlog_;
    std::optional<std::chrono::steady_clock::time_point> attached_since_;
    bool linked_ = false;
    bool trace_ok_ = true;
    bool busy_at_end_ = false;
    bool keys_stuck_ = false;   // the firmware read no key for kBusyLimit
    std::string output_error_;  // why the run's output could not be written
    bool stdin_open_ = false;
    double client_baud_ = 0;
    std::chrono::steady_clock::time_point wall_start_{};
    std::clock_t cpu_start_ = 0;
};

}  // namespace kestrel::tools::frontend_detail

#endif
