#include "frontend.h"

#include <limits.h>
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
#include <stdexcept>

#include "board/uart0.h"
#include "console_rows.h"
#include "escape.h"
#include "kestrel_version.h"
#include "onewire/bus.h"
#include "onewire/rom.h"
#include "progress/progress.h"
#include "scenario.h"
#include "terminal.h"
#include "trace.h"
#include "trace_json.h"

#ifdef KESTREL_HAVE_VCD
#include "observe/vcd.h"
#endif

namespace kestrel::tools {

namespace {

using sim::kMs;
using sim::kSec;
using sim::Nanos;

/* Bad input found once the run is being set up (a file that cannot be written). */
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/* "what: cannot write: reason" for the errno of a failed write. */
std::string write_error(const std::string &what) {
    return what + ": cannot write: " + std::strerror(errno);
}

constexpr std::uint8_t kCtrlC = 0x03;

// Scripted keys wait for the firmware: each goes once the one before has been
// read and the firmware is idle again (the same signal that ends a run), or,
// for a firmware that never goes idle (the repeated mode), kKeyMaxWait after
// the last key once that one has been read. Never two in UART0 at once: it
// holds one byte, and a second one would be lost.
constexpr Nanos kKeyMaxWait = 3 * kSec;
constexpr Nanos kFirstKeyLatest = 1 * kSec;
// A run with no --seconds ends once everything is typed and the firmware has
// gone back to polling its console with nothing to do: at least kIdlePolls
// polls of UART0 that found nothing, and no 1-Wire activity for kIdleHold.
// However busy it stays (the repeated mode), it ends kBusyLimit after the last
// key. Two polls: the emulator (emu/idle.cpp) and the host runner jump over the
// passes of a polling loop after the second, so a count any higher would be
// reached late or never.
constexpr std::uint64_t kIdlePolls = 2;
constexpr Nanos kIdleHold = 10 * kMs;
constexpr Nanos kBusyLimit = 10 * 60 * kSec;
// Keys read ahead of the board: the rest waits in the pipe, the terminal or
// the pseudo-terminal, whose writer blocks, as on a serial line with flow
// control. A few keys' time at 9600 baud, so Ctrl-] after a paste acts soon.
constexpr std::size_t kReadAhead = 16;
// Virtual time per turn of the loop: short enough that output and keys flow at
// the wire's pace, long enough that the turns cost little.
constexpr Nanos kSlice = 2 * kMs;
// The longest turn when nothing can come in (it bounds what one turn leaves in the checker).
constexpr Nanos kLongTurn = 1000 * kMs;
// History the line's recorder and checker keep during a run.
constexpr std::size_t kRecorderHistory = 64;
constexpr std::size_t kCheckerHistory = 4096;
// What a --pty console keeps for a client that has not attached yet.
constexpr std::size_t kPtyBacklog = 16 * 1024;
// How long a newly attached client settles before it gets what was kept.
constexpr std::chrono::milliseconds kPtySettle{250};

}  // namespace

namespace {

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
        const FrontendHooks &hooks)
        : o_(o),
          hooks_(hooks),
          // The console forgets what has gone to the terminal: a run may last days.
          bench_(std::make_unique<testbench::Bench>(platform, testbench::Console::History::Forget)),
          board_(bench_->board()) {
        rig_ = std::make_unique<Rig>(*bench_, o_.rig);
        rows_ = std::make_unique<ConsoleRows>(board_.uart0());
        rig_->set_console_rows(rows_.get());
        for (const FaultSpec &f : o_.rig.faults) scheduled_.push_back(f);
        std::stable_sort(scheduled_.begin(), scheduled_.end(),
                         [](const FaultSpec &a, const FaultSpec &b) { return a.at < b.at; });
        sim::Uart0 &uart = board_.uart0();
        // The recorder keeps a short history only: a long session must not grow
        // without bound (the trace and the VCD take their events as they come).
        board_.onewire().recorder().set_keep_edges(false);
        board_.onewire().recorder().set_history_limit(kRecorderHistory);
        uart.set_terminal_rate(o_.baud);

        if (o_.trace) {
            if (o_.trace->empty()) {
                trace_file_ = stderr;
            } else {
                trace_file_ = std::fopen(o_.trace->c_str(), "w");
                if (!trace_file_)
                    throw UsageError("--trace: cannot write " + *o_.trace + ": " + std::strerror(errno));
                own_trace_file_ = true;
            }
            if (o_.watch.trace_json) {
                trace_out_ = std::make_unique<CheckedFile>(
                    trace_file_, "--trace" + (o_.trace->empty() ? std::string() : ": " + *o_.trace));
                json_trace_ = std::make_unique<JsonTrace>(board_.onewire(), *trace_out_, names());
            } else {
                trace_ = std::make_unique<BusTrace>(board_.onewire(), trace_file_, names());
            }
        }

        if (o_.vcd) {
            // Waveforms: the VCD writer of tools/observe hangs itself on the line and UART0.
#ifdef KESTREL_HAVE_VCD
            if (!o_.watch.vcd_from) {
                open_vcd();
            } else if (std::FILE *f = std::fopen(o_.vcd->c_str(), "w")) {
                std::fclose(f);  // it can be written: the window opens later
            } else {
                throw UsageError("--vcd: cannot write VCD file " + *o_.vcd + ": " + std::strerror(errno));
            }
#else
            throw UsageError("--vcd: this build has no VCD writer");
#endif
        }

        if (o_.pty) {
            try {
                pty_ = std::make_unique<Pty>();
            } catch (const std::exception &e) {
                throw UsageError(std::string("--pty: cannot open a pseudo-terminal: ") + e.what());
            }
            if (o_.pty_link) link_pty(*o_.pty_link);
        }

        try {
            watch_ = std::make_unique<RunWatch>(board_, *rig_, o_.watch, o_.program,
                                                o_.scenario.value_or(o_.program));
        } catch (const std::exception &e) {
            throw UsageError(e.what());
        }
        feeder_ = std::make_unique<KeyFeeder>(uart, o_.keys, o_.rig.keys);
        // Only the trace and the expectations read the recorder's lists and
        // transactions: without them it keeps only the timing checker's
        // judgement of every slot (a program's target may want more: the
        // emulator's timing table).
        if (!o_.trace && !watch_->has_expectations())
            board_.onewire().recorder().set_keep(sim::Recorder::Keep::Timing);
        try {
            if (make_target)
                bench_->start([&](sim::Board &board) { return make_target(board, o_); });
            else
                bench_->start();
        } catch (const std::exception &e) {
            throw UsageError(e.what());
        }
        if (hooks_.attach_rig) hooks_.attach_rig(target(), *rig_);
    }

    ~Run() {
        // The firmware stops before the devices and the board it runs on go away.
        bench_->stop();
        watch_.reset();
        trace_.reset();
        json_trace_.reset();
        if (own_trace_file_) std::fclose(trace_file_);
        // Only while it is still this run's link.
        if (linked_ && link_target(*o_.pty_link) == pty_->path()) ::unlink(o_.pty_link->c_str());
    }

    int run() {
        const char *p = o_.program.c_str();
        if (o_.verbose) {
            std::fprintf(stderr, "%s: %s firmware, %zu sensor%s on the bus%s\n%s", p, target().platform(),
                         rig_->size(), rig_->size() == 1 ? "" : "s",
                         o_.scenario ? (" (" + *o_.scenario + ")").c_str() : "", rig_->describe().c_str());
            if (rig_->size() != 0)
                std::fprintf(stderr,
                             "%s: sensor N of --fault, Ctrl-] u N and monitor unplug N is the bus's number "
                             "above; the console numbers its list in the order the search found the codes\n",
                             p);
        }
        if (pty_) {
            std::fprintf(stderr, "%s: console on %s%s%s\n", p, pty_->path().c_str(),
                         o_.pty_link ? ", linked from " : "", o_.pty_link ? o_.pty_link->c_str() : "");
            std::fprintf(stderr, "%s: connect with: picocom -b 9600 %s   (Ctrl-C here stops the board)\n", p,
                         pty_->path().c_str());
        }
        if (pty_ && o_.wait_uart) {
            std::fprintf(stderr, "%s: the board waits for a client on %s\n", p,
                         o_.pty_link ? o_.pty_link->c_str() : pty_->path().c_str());
            while (!pty_->client_attached()) {
                if (const int sig = stop_signal()) return 128 + sig;
                ::usleep(20000);
            }
        }
        std::unique_ptr<RawTerminal> raw;
        if (o_.interactive) {
            std::fprintf(
                stderr,
                "%s: console of the simulated board; quit with Ctrl-] q or Ctrl-C; Ctrl-] ? lists the "
                "fault keys\n",
                p);
            raw = std::make_unique<RawTerminal>(STDIN_FILENO);
        }
        std::fflush(stderr);
        if (o_.fast && o_.seconds && !o_.interactive && !pty_) {
            // A run of known length says where it is; a trace on stderr is shown instead.
            const bool trace_on_stderr = o_.trace && o_.trace->empty();
            meter_ = std::make_unique<ProgressMeter>(
                o_.program, progress_mode(STDERR_FILENO, o_.quiet || trace_on_stderr), stderr,
                std::chrono::nanoseconds(o_.heartbeat));
        }

        int status = loop();
        if (meter_) meter_->finish();
        if (output_error_.empty() && !flush_output()) status = 2;
        raw.reset();  // the terminal is itself again before the last words

        if (trace_) {
            trace_->finish();
            if (!check_trace()) status = 2;
            trace_.reset();
            if (own_trace_file_) {
                own_trace_file_ = false;
                if (std::fclose(trace_file_) != 0 && trace_ok_) {
                    trace_ok_ = false;
                    output_error_ = write_error("--trace: " + *o_.trace);
                    status = 2;
                }
            }
        }
        if (json_trace_) {
            json_trace_->finish();
            if (!trace_out_->close()) {
                if (output_error_.empty()) output_error_ = trace_out_->error();
                status = 2;
            }
            json_trace_.reset();
            if (own_trace_file_) {
                own_trace_file_ = false;
                if (std::fclose(trace_file_) != 0) {
                    if (output_error_.empty()) output_error_ = write_error("--trace: " + *o_.trace);
                    status = 2;
                }
            }
        }
        if (!output_error_.empty()) std::fprintf(stderr, "%s: %s\n", p, output_error_.c_str());
        if (busy_at_end_)
            std::fprintf(stderr,
                         "%s: the firmware was still busy %s after the last key; stopped there (--seconds "
                         "runs longer)\n",
                         p, format_time(kBusyLimit).c_str());
        if (keys_stuck_)
            std::fprintf(
                stderr, "%s: the firmware read no key for %s; stopped there with %zu key%s not typed\n", p,
                format_time(kBusyLimit).c_str(), feeder_->queued(), feeder_->queued() == 1 ? "" : "s");
#ifdef KESTREL_HAVE_VCD
        if (vcd_ && !close_vcd() && status == 0) status = 2;
        if (o_.vcd && !vcd_)
            std::fprintf(stderr, "%s: --vcd: the run ended at %s, before --vcd-from: %s holds nothing\n", p,
                         format_time(board_.now()).c_str(), o_.vcd->c_str());
#endif
        if (target().halted())
            std::fprintf(stderr, "%s: the firmware stopped: %s\n", p, target().halt_reason().c_str());
        if (hooks_.after_run) hooks_.after_run(target(), o_);
        status = watch_->finish(status);
        if (o_.verbose) {
            const double wall =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count();
            const double compute = static_cast<double>(std::clock() - cpu_start_) / CLOCKS_PER_SEC;
            std::fprintf(stderr, "%s: %.3f s of virtual time in %.3f s elapsed, %.3f s of it computing\n", p,
                         static_cast<double>(board_.now()) / 1e9, wall, compute);
        }
        // The reports, the tables and the warnings on stderr are output too. Its
        // error flag stays set from the first write that failed.
        errno = 0;
        if (std::fflush(stderr) != 0 || std::ferror(stderr)) {
            if (errno == 0) errno = EIO;
            std::fprintf(stderr, "%s: %s\n", p, write_error("stderr").c_str());
            if (status == 0) status = 2;
        }
        return status;
    }

  private:
#ifdef KESTREL_HAVE_VCD
    void open_vcd() {
        try {
            vcd_ = std::make_unique<VcdWriter>(*o_.vcd, board_);
        } catch (const std::exception &e) {
            throw UsageError(std::string("--vcd: ") + e.what());
        }
    }
    bool close_vcd() {
        try {
            vcd_->close();
            return true;
        } catch (const std::exception &e) {
            std::fprintf(stderr, "%s: --vcd: %s\n", o_.program.c_str(), one_line(e.what()).c_str());
            return false;
        }
    }
#endif
    /* --vcd-from / --vcd-to: the next edge of the window before `next`, or `next`. */
    Nanos vcd_window_limit(Nanos next) const {
#ifdef KESTREL_HAVE_VCD
        if (!o_.vcd) return next;
        if (!vcd_ && o_.watch.vcd_from && board_.now() < *o_.watch.vcd_from)
            next = std::min(next, *o_.watch.vcd_from);
        if (o_.watch.vcd_to && board_.now() < *o_.watch.vcd_to) next = std::min(next, *o_.watch.vcd_to);
#endif
        return next;
    }
    bool vcd_window_step() {
#ifdef KESTREL_HAVE_VCD
        if (!o_.vcd) return true;
        const Nanos now = board_.now();
        if (!vcd_ && !vcd_done_ && o_.watch.vcd_from && now >= *o_.watch.vcd_from) open_vcd();
        if (vcd_ && vcd_->is_open() && o_.watch.vcd_to && now >= *o_.watch.vcd_to) {
            vcd_done_ = true;
            return close_vcd();
        }
#endif
        return true;
    }

    /* --pty=PATH: PATH names the pseudo-terminal while the run lasts. A link
     * that an earlier run left (to a pseudo-terminal that is gone) is replaced;
     * a link to anything else, one to a live pseudo-terminal (another run's),
     * and whatever is not a link are not touched. */
    void link_pty(const std::string &link) {
        struct stat st {};
        if (::lstat(link.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode))
                throw UsageError("--pty: " + link + " exists and is no symbolic link: not replaced");
            const std::string to = link_target(link);
            if (to.rfind("/dev/pts/", 0) != 0)
                throw UsageError("--pty: " + link + " is a link to " + to +
                                 ", not a console link of an earlier run: not replaced");
            if (::stat(link.c_str(), &st) == 0)
                throw UsageError("--pty: " + link + " is a link to " + to +
                                 ", a pseudo-terminal in use (another run's console?): not replaced");
            if (::unlink(link.c_str()) != 0)
                throw UsageError("--pty: cannot replace " + link + ": " + std::strerror(errno));
        }
        if (::symlink(pty_->path().c_str(), link.c_str()) != 0)
            throw UsageError("--pty: cannot make the link " + link + ": " + std::strerror(errno));
        linked_ = true;
    }

    static std::string link_target(const std::string &link) {
        char buf[4096];
        const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
        return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
    }

    TraceNames names() {
        TraceNames n;
        n.device = [this](sim::DriverId id) -> std::string {
            for (const auto &d : board_.onewire().drivers()) {
                if (d.id == id) return d.name;
            }
            return {};
        };
        n.rom = [this](const sim::RomCode &code) -> std::string {
            std::string who;
            for (std::size_t i = 0; i < rig_->size(); ++i) {
                if (rig_->sensor(i).rom() == code) who += (who.empty() ? "" : " & ") + rig_->sensor(i).name();
            }
            return who;
        };
        return n;
    }

    sim::Target &target() {
        return bench_->target();
    }

    /* The console's output to stdout (or the pseudo-terminal); false, with
     * output_error_ set, once stdout cannot take it (full, closed, gone). */
    bool flush_output() {
        std::string out = bench_->console().take();
        if (hooks_.console_output) hooks_.console_output(out);
        if (out.empty() && pty_backlog_.empty()) return true;
        if (pty_) {
            const bool attached = pty_->client_attached();
            const auto now = std::chrono::steady_clock::now();
            if (attached && !attached_since_) attached_since_ = now;
            if (!attached) attached_since_.reset();
            // A client's open may flush what waits for it (pyserial's does), so the
            // kept output goes once the client has had a moment to settle.
            const bool settled = attached && now - *attached_since_ >= kPtySettle;
            if (attached && (settled || pty_backlog_.empty())) {
                if (!pty_backlog_.empty()) pty_->write(pty_backlog_);
                pty_backlog_.clear();
                pty_->write(out);
            } else {
                // Kept for the first client, as a terminal server keeps a port's
                // output: the boot menu is not lost. Bounded: the oldest goes.
                pty_backlog_ += out;
                if (pty_backlog_.size() > kPtyBacklog)
                    pty_backlog_.erase(0, pty_backlog_.size() - kPtyBacklog);
            }
            return true;
        }
        // With --log - stdout is the log's: it carries one stream only.
        if (o_.watch.log && *o_.watch.log == "-") return true;
        if (meter_) meter_->interrupt();  // the console's text does not run into the progress line
        std::size_t done = 0;
        while (done < out.size()) {
            std::size_t chunk = out.size() - done;
            if (stop_signal()) {
                // Asked to stop: what stdout takes at once and no more (a full pipe
                // whose reader is gone or stuck must not hold the end of the run up).
                pollfd p{STDOUT_FILENO, POLLOUT, 0};
                if (::poll(&p, 1, 0) <= 0) break;
                chunk = std::min<std::size_t>(chunk, PIPE_BUF);
            }
            const ssize_t n = ::write(STDOUT_FILENO, out.data() + done, chunk);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;  // the signal handler took no SA_RESTART: see stop_signal() above
            } else if (n < 0 && errno == EAGAIN) {
                pollfd p{STDOUT_FILENO, POLLOUT, 0};
                ::poll(&p, 1, 100);
                if (stop_signal()) break;
            } else {
                if (n == 0) errno = EIO;
                output_error_ = write_error("stdout");
                return false;
            }
        }
        return true;
    }

    /* False, with output_error_ set, once the trace could not be written. */
    bool check_trace() {
        if (!trace_ || !trace_ok_) return trace_ok_;
        if (trace_->write_error() == 0) return true;
        errno = trace_->write_error();
        output_error_ = write_error(o_.trace->empty() ? std::string("--trace") : "--trace: " + *o_.trace);
        trace_ok_ = false;
        return false;
    }

    /* The client's own bit rate is what its keys arrive at. */
    void follow_client_baud() {
        const double b = pty_->client_baud();
        if (b <= 0 || b == client_baud_) return;
        client_baud_ = b;
        board_.uart0().set_terminal_rate(b);
        const double uart = board_.uart0().bit_rate();
        if (uart > 0 && std::fabs(b - uart) / uart > sim::Uart0::kRateTolerance) {
            std::fprintf(
                stderr,
                "%s: the client's port is at %.0f bit/s, the board's UART0 at %.0f: keys arrive garbled\n",
                o_.program.c_str(), b, uart);
        }
    }

    /* Reads what the user or the client typed; returns false when the user quits. */
    bool take_input(const pollfd *fds, int nfds) {
        for (int i = 0; i < nfds; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (pty_ && fds[i].fd == pty_->fd()) {
                follow_client_baud();
                const std::string bytes = pty_->read(board_room());
                if (!bytes.empty() && hooks_.on_outside_input) hooks_.on_outside_input();
                if (!bytes.empty()) board_.uart0().feed(bytes);
                continue;
            }
            char buf[kReadAhead];
            const std::size_t room =
                o_.interactive ? board_room() : kReadAhead - std::min(kReadAhead, feeder_->queued());
            if (room == 0) continue;
            const ssize_t n = ::read(STDIN_FILENO, buf, room);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                stdin_open_ = false;
                if (o_.interactive) return false;  // the terminal went away
                continue;
            }
            const std::string bytes(buf, static_cast<std::size_t>(n));
            if (hooks_.on_outside_input) hooks_.on_outside_input();
            if (o_.interactive) {
                for (char c : bytes) {
                    const auto b = static_cast<std::uint8_t>(c);
                    if (b == kCtrlC) return false;
                    if (!escape_key(b)) return false;
                }
            } else {
                feeder_->push(bytes);
            }
        }
        return true;
    }

    /* Keys the board may be handed now: as many as keep it kReadAhead ahead. */
    std::size_t board_room() {
        const std::size_t pending = board_.uart0().rx_pending();
        return pending >= kReadAhead ? 0 : kReadAhead - pending;
    }

    /* One key of the user's terminal: to the board, or part of an escape
     * command (Ctrl-] ...). False when the user quits. */
    bool escape_key(std::uint8_t b) {
        const EscapeAction a = escape_.feed(b);
        const char *p = o_.program.c_str();
        switch (a.kind) {
            case EscapeAction::Kind::Key:
                board_.uart0().feed(a.key);
                return true;
            case EscapeAction::Kind::Quit:
                return false;
            case EscapeAction::Kind::None:
                return true;
            case EscapeAction::Kind::Echo:
                std::fputs(a.message.c_str(), stderr);
                break;
            case EscapeAction::Kind::Help:
                if (!a.message.empty()) std::fprintf(stderr, "\r\n%s: %s", p, a.message.c_str());
                std::fprintf(stderr, "\r\n%s", EscapeKeys::help().c_str());
                break;
            case EscapeAction::Kind::Fault: {
                const Nanos now = board_.now();
                const bool line = is_line_fault(a.fault);
                if (line) sim::apply(a.fault, board_.onewire(), nullptr);
                for (std::size_t i = 0; !line && i < rig_->size(); ++i) {
                    if (a.sensor == 0 || a.sensor == i + 1)
                        sim::apply(a.fault, board_.onewire(), &rig_->sensor(i));
                }
                watch_->fault(to_string(a.fault), a.sensor);
                const std::string who = line ? "the line" : rig_->who(a.sensor);
                std::fprintf(stderr, "\r\n%s: %s %s at %s\r\n", p, to_string(a.fault), who.c_str(),
                             format_time(now).c_str());
                break;
            }
        }
        std::fflush(stderr);
        return true;
    }

    /* Waits for input until `deadline` (paced) or looks once (fast). Input is
     * looked at only while there is room for it: the rest stays with its writer. */
    bool wait_and_read(std::chrono::steady_clock::time_point deadline, bool wait) {
        while (true) {
            pollfd fds[2];
            int nfds = 0;
            const bool stdin_room = o_.interactive ? board_room() > 0 : feeder_->queued() < kReadAhead;
            if (stdin_open_ && stdin_room) fds[nfds++] = pollfd{STDIN_FILENO, POLLIN, 0};
            if (pty_ && board_room() > 0 && pty_->client_attached())
                fds[nfds++] = pollfd{pty_->fd(), POLLIN, 0};
            timespec ts{0, 0};
            if (!wait && nfds == 0) return true;  // nothing to look at, no time to wait: no system call
            if (const auto now = std::chrono::steady_clock::now(); wait && deadline > now) {
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
                ts.tv_sec = static_cast<time_t>(ns / 1000000000);
                ts.tv_nsec = static_cast<long>(ns % 1000000000);
            }
            const int r = ::ppoll(fds, static_cast<nfds_t>(nfds), &ts, nullptr);
            if (r < 0 && errno != EINTR) return true;
            if (r > 0 && !take_input(fds, nfds)) return false;
            if (stop_signal() || !wait || std::chrono::steady_clock::now() >= deadline) return true;
        }
    }

    /* -v: each fault of the plan as it strikes, naming the sensor's code and console row. */
    void announce_faults() {
        const Nanos now = board_.now();
        for (; next_scheduled_ < scheduled_.size() && scheduled_[next_scheduled_].at <= now;
             ++next_scheduled_) {
            const FaultSpec &f = scheduled_[next_scheduled_];
            const std::string who = is_line_fault(f.kind) ? "the line" : rig_->who(f.sensor);
            std::fprintf(stderr, "%s: %s %s at %s\n", o_.program.c_str(), to_string(f.kind), who.c_str(),
                         format_time(f.at).c_str());
        }
    }

    /* Everything typed, every key read, and the firmware back to waiting for
     * the next one with nothing pending; or busy for too long after the last key. */
    bool finished() {
        const Nanos now = board_.now();
        if (feeder_->stuck(now, kBusyLimit)) {
            keys_stuck_ = true;
            return true;
        }
        if (!feeder_->done() || (o_.stdin_keys && stdin_open_)) return false;
        if (now < rig_->last_event()) return false;
        const Nanos last = std::max(feeder_->last_key(), rig_->last_event());
        if (const auto d = watch_->deadline(); d && now < *d)
            return false;  // an expectation's window is open
        if (firmware_idle()) return true;
        if (now - last < kBusyLimit) return false;
        busy_at_end_ = true;
        return true;
    }

    /* The firmware has polled its console kIdlePolls times in a row with
     * nothing pending, sent or received, and the bus has been quiet for a while. */
    bool firmware_idle() {
        const sim::Uart0 &uart = board_.uart0();
        return uart.rx_pending() == 0 && uart.tx_idle() && uart.quiet_polls() >= kIdlePolls &&
               board_.now() - board_.onewire().last_event_at() >=
                   kIdleHold;  // any 1-Wire activity, a fault's too
    }

    /* The length of the next turn. When nothing can come in and nothing is
     * decided at a turn's end (a run of fixed length at full speed: no keys
     * left, no input, no expectations), whole turns run as one, up to the
     * plan's next fault: the board and the firmware do the same in one long
     * turn as in many short ones, and the fault and what follows come in turns
     * of their own, as before. */
    Nanos turn_length() const {
        if (!o_.fast || !o_.seconds || o_.interactive || stdin_open_ || pty_ || !feeder_->done() ||
            watch_->has_expectations())
            return kSlice;
        const Nanos now = board_.now();
        Nanos limit = std::min(now + kLongTurn, *o_.seconds);
        for (const FaultSpec &f : scheduled_) {
            if (f.at > now) {
                limit = std::min(limit, f.at);
                break;
            }
        }
        return limit > now + kSlice ? (limit - now) / kSlice * kSlice : kSlice;
    }

    int loop() {
        using clock = std::chrono::steady_clock;
        stdin_open_ = o_.interactive || o_.stdin_keys;
        wall_start_ = clock::now();
        cpu_start_ = std::clock();
        auto anchor_wall = wall_start_;
        Nanos anchor_virtual = board_.now();
        Nanos turn_end = 0;
        while (true) {
            if (const int sig = stop_signal()) return 128 + sig;
            // A turn that a debugger cut short (it holds the target) goes on to
            // its own end: keys go at the same times however long it held it.
            Nanos next = board_.now() < turn_end ? turn_end : board_.now() + turn_length();
            if (o_.seconds) next = std::min(next, *o_.seconds);
            turn_end = next;
            // An edge of the VCD window inside this turn: stop there too, and
            // change nothing else about the turn (keys go at the same times).
            if (const Nanos edge = vcd_window_limit(next); edge < next) {
                target().run_until(edge);
                if (!vcd_window_step()) return 2;
            }
            target().run_until(next);
            if (!vcd_window_step()) return 2;
            if (!flush_output() || !check_trace()) return 2;
            sim::TimingChecker &checker = board_.onewire().checker();
            if (checker.violation_count() + checker.margin_count() > kCheckerHistory) checker.clear();
            watch_->step();
            if (o_.verbose) announce_faults();
            if (meter_) {
                const Nanos now = board_.now(), end = *o_.seconds;
                meter_->update(double(now) / double(end), [&] {
                    return length_text(double(now) / 1e9) + " of " + length_text(double(end) / 1e9) +
                           " of virtual time";
                });
            }
            if (const std::string why =
                    trace_out_ && !trace_out_->error().empty() ? trace_out_->error() : watch_->error();
                !why.empty()) {
                std::fprintf(stderr, "%s: %s\n", o_.program.c_str(), why.c_str());
                return 2;
            }
            if (target().halted()) return 1;
            if (o_.seconds && board_.now() >= *o_.seconds) return 0;
            if (watch_->decided()) return 0;

            auto due = anchor_wall + std::chrono::nanoseconds(board_.now() - anchor_virtual);
            // A run again (the emulator's reverse execution) goes as fast as it can.
            const bool paced = !o_.fast && !(hooks_.replaying && hooks_.replaying());
            if (paced && clock::now() - due > std::chrono::milliseconds(250)) {
                // Behind the wall clock (a slow machine, a debugger holding the
                // target): carry on from here rather than rush to catch up.
                anchor_wall = clock::now();
                anchor_virtual = board_.now();
                due = anchor_wall;
            }
            if (!wait_and_read(due, paced)) return 0;
            if (board_.now() < turn_end) continue;
            const testbench::Console &console = bench_->console();
            feeder_->step(board_.now(), firmware_idle(), console.received() != 0);
            if (!o_.interactive && !o_.seconds && !o_.pty && finished()) return 0;
        }
    }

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

}  // namespace

int run_frontend(int argc, char **argv, const char *program, testbench::Platform platform,
                 TargetFactory make_target, const FrontendHooks &hooks) {
    CommandLine cl = parse_command_line(argc, argv, program, hooks, ::isatty(STDIN_FILENO) == 1);
    if (!cl.options) {
        std::FILE *to = cl.exit_code == 0 ? stdout : stderr;
        std::fputs(cl.message.c_str(), to);
        if (!cl.message.empty() && cl.message.back() != '\n') std::fputc('\n', to);
        if (to == stdout && (std::fflush(stdout) != 0 || std::ferror(stdout))) {
            std::fprintf(stderr, "%s: %s\n", program, write_error("stdout").c_str());
            return 2;
        }
        return cl.exit_code;
    }
    Options &o = *cl.options;
    for (const std::string &w : o.warnings) std::fprintf(stderr, "%s: warning: %s\n", program, w.c_str());
    install_signal_handlers();
    try {
        Run run(o, platform, make_target, hooks);
        return run.run();
    } catch (const UsageError &e) {
        std::fprintf(stderr, "%s: %s\n", program, one_line(e.what()).c_str());
        return 2;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", program, one_line(e.what()).c_str());
        return 1;
    }
}

}  // namespace kestrel::tools
