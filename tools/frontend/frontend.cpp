/*
 * Takes a command line to an exit status by way of one Run, which owns the board and whatever
 * listens to it. The constructor hangs the rig, trace, waveforms, pseudo-terminal, checks and key
 * feeder on the board and only then starts the firmware. run() hands control to loop(), then
 * closes the outputs in order while folding their failures into the status. The destructor stops
 * the firmware first and closes what run() left open. Set-up problems travel as UsageError to
 * run_frontend, which turns them into one line on stderr and exit status 2.
 */
#include "frontend.h"

#include "frontend_run.h"

namespace kestrel::tools {

namespace frontend_detail {

// The steps depend on each other: the rig needs the bench's board, the watch needs the rig, and
// the firmware starts last so that nothing it does on the bus or UART0 escapes the listeners.
// Whatever cannot be opened or started leaves as a UsageError.
Run::Run(Options &o, testbench::Platform platform, const TargetFactory &make_target,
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
    // Stable, so faults planned for the same moment stay in the order the plan gave them.
    std::stable_sort(scheduled_.begin(), scheduled_.end(),
                     [](const FaultSpec &a, const FaultSpec &b) { return a.at < b.at; });
    sim::Uart0 &uart = board_.uart0();
    // The recorder keeps a short history only: a long session must not grow
    // without bound (the trace and the VCD take their events as they come).
    board_.onewire().recorder().set_keep_edges(false);
    board_.onewire().recorder().set_history_limit(kRecorderHistory);
    board_.onewire().set_slot_shortcut(o_.slot_shortcut);
    uart.set_terminal_rate(o_.baud);

    // An empty path means stderr, which is not opened here; otherwise the named file is created or
    // truncated.
    if (o_.trace) {
        if (o_.trace->empty()) {
            trace_file_ = stderr;
        } else {
            trace_file_ = std::fopen(o_.trace->c_str(), "w");
            if (!trace_file_)
                throw UsageError("--trace: cannot write " + *o_.trace + ": " + std::strerror(errno));
            own_trace_file_ = true;
        }
        // Once, however often gdb's reverse execution runs over the same time again.
        trace_file_ = write_once(trace_file_, own_trace_file_);
        if (!trace_file_) throw UsageError("--trace: cannot write: " + std::string(std::strerror(errno)));
        // From here the stream is the one write_once returned, and it is this run's to close even
        // when the trace goes to stderr.
        own_trace_file_ = true;
        if (o_.watch.trace_json) {
            // Declared apart from the JSON trace that writes through it: run() asks it, once the
            // trace has finished, whether the writes went through. The label starts its error
            // message.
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
            // With no --vcd-from the writer records from time zero, so it must exist before the
            // firmware starts.
            open_vcd();
        } else if (std::FILE *f = write_once(std::fopen(o_.vcd->c_str(), "w"), true)) {
            // Open from the start, though the window opens later: a copy of the
            // run (reverse execution) that goes back before it writes the same file.
            vcd_file_ = f;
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
        // Without a scenario file the program's name stands in for the scenario's.
        watch_ =
            std::make_unique<RunWatch>(board_, *rig_, o_.watch, o_.program, o_.scenario.value_or(o_.program));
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
    // Has to follow the start: before it there is no target to hand over.
    if (hooks_.attach_rig) hooks_.attach_rig(target(), *rig_);
}

Run::~Run() {
    // The firmware stops before the devices and the board it runs on go away.
    bench_->stop();
    watch_.reset();
    // Both traces refer to trace_file_, so they go before it is closed. After a completed run()
    // they are already gone and own_trace_file_ is false; this matters when run() returned early
    // or threw.
    trace_.reset();
    json_trace_.reset();
    if (own_trace_file_) std::fclose(trace_file_);
    if (vcd_file_ != nullptr) std::fclose(vcd_file_);  // the window never opened: the file stays empty
    // Only while it is still this run's link.
    if (linked_ && link_target(*o_.pty_link) == pty_->path()) ::unlink(o_.pty_link->c_str());
}

// Returns the exit status. The loop's status is the starting point; a failed stdout or trace write
// replaces it with 2, a failed VCD or stderr write only replaces a 0.
int Run::run() {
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
            // A signal while waiting ends the program at once, SIGINT (2) giving 130. The loop has
            // not run, so none of the reports below are made and the destructor does the cleaning
            // up.
            if (const int sig = stop_signal()) return 128 + sig;
            ::usleep(20000);
        }
    }
    std::unique_ptr<RawTerminal> raw;
    if (o_.interactive) {
        std::fprintf(stderr,
                     "%s: console of the simulated board; quit with Ctrl-] q or Ctrl-C; Ctrl-] ? lists the "
                     "fault keys\n",
                     p);
        raw = std::make_unique<RawTerminal>(STDIN_FILENO);
    }
    std::fflush(stderr);
    // Only a fixed length at full speed has a meaningful share done; with a user or a client on
    // the console the line would get in the way.
    if (o_.fast && o_.seconds && !o_.interactive && !pty_) {
        // A run of known length says where it is; a trace on stderr is shown instead.
        const bool trace_on_stderr = o_.trace && o_.trace->empty();
        meter_ = std::make_unique<ProgressMeter>(o_.program,
                                                 progress_mode(STDERR_FILENO, o_.quiet || trace_on_stderr),
                                                 stderr, std::chrono::nanoseconds(o_.heartbeat));
    }

    int status = loop();
    // The run ends here: what a way gone further wrote past this (before a
    // reverse move) is not this run's, nor the last words written below.
    write_once_part();
    if (meter_) meter_->finish();
    // Skipped once an output error is recorded: trying again would fail again and could overwrite
    // the first reason.
    if (output_error_.empty() && !flush_output()) status = 2;
    raw.reset();  // the terminal is itself again before the last words

    if (trace_) {
        // Finish may still write, so the error check comes after it, and the trace object goes
        // before its stream is closed.
        trace_->finish();
        if (!check_trace()) status = 2;
        trace_.reset();
        if (own_trace_file_) {
            // Cleared before the close, since fclose ends the stream even when it fails and the
            // destructor must not close it twice.
            own_trace_file_ = false;
            // Buffered text may reach the disk only now, so a full disk can show up here first.
            // With trace_ok_ already false the earlier reason stands.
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
            // The first failure is the one reported; later ones only set the status.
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
        std::fprintf(stderr, "%s: the firmware read no key for %s; stopped there with %zu key%s not typed\n",
                     p, format_time(kBusyLimit).c_str(), feeder_->queued(),
                     feeder_->queued() == 1 ? "" : "s");
#ifdef KESTREL_HAVE_VCD
    // close_vcd prints its own message, so output_error_ is not involved.
    if (vcd_ && !close_vcd() && status == 0) status = 2;
    // A writer that was never made means the window never opened, for example --vcd-from at 5 s in
    // a run that ended at 3 s.
    if (o_.vcd && !vcd_)
        std::fprintf(stderr, "%s: --vcd: the run ended at %s, before --vcd-from: %s holds nothing\n", p,
                     format_time(board_.now()).c_str(), o_.vcd->c_str());
#endif
    if (target().halted())
        std::fprintf(stderr, "%s: the firmware stopped: %s\n", p, target().halt_reason().c_str());
    if (hooks_.after_run) hooks_.after_run(target(), o_);
    // The watch sees the status with the output failures above already in it, and what it returns
    // replaces it.
    status = watch_->finish(status);
    if (o_.verbose) {
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count();
        // std::clock counts processor time, not elapsed time: a run paced to the wall clock shows
        // a long elapsed time and little computing.
        const double compute = static_cast<double>(std::clock() - cpu_start_) / CLOCKS_PER_SEC;
        std::fprintf(stderr, "%s: %.3f s of virtual time in %.3f s elapsed, %.3f s of it computing\n", p,
                     static_cast<double>(board_.now()) / 1e9, wall, compute);
    }
    // The reports, the tables and the warnings on stderr are output too. Its
    // error flag stays set from the first write that failed.
    errno = 0;
    if (std::fflush(stderr) != 0 || std::ferror(stderr)) {
        // The error flag may date from an earlier write while this flush succeeds, leaving errno
        // at 0; EIO then gives the message a reason.
        if (errno == 0) errno = EIO;
        std::fprintf(stderr, "%s: %s\n", p, write_error("stderr").c_str());
        if (status == 0) status = 2;
    }
    return status;
}

void Run::link_pty(const std::string &link) {
    struct stat st {};
    // lstat looks at the link itself, so a dangling link is still found. If nothing is there, the
    // symlink is made straight away.
    if (::lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode))
            throw UsageError("--pty: " + link + " exists and is no symbolic link: not replaced");
        const std::string to = link_target(link);
        // rfind with position 0 tests for a prefix: "/dev/pts/7" passes, "/tmp/dev/pts/7" does
        // not.
        if (to.rfind("/dev/pts/", 0) != 0)
            throw UsageError("--pty: " + link + " is a link to " + to +
                             ", not a console link of an earlier run: not replaced");
        // stat follows the link: success means the pseudo-terminal still exists, failure that the
        // link is left over and may be replaced.
        if (::stat(link.c_str(), &st) == 0)
            throw UsageError("--pty: " + link + " is a link to " + to +
                             ", a pseudo-terminal in use (another run's console?): not replaced");
        if (::unlink(link.c_str()) != 0)
            throw UsageError("--pty: cannot replace " + link + ": " + std::strerror(errno));
    }
    if (::symlink(pty_->path().c_str(), link.c_str()) != 0)
        throw UsageError("--pty: cannot make the link " + link + ": " + std::strerror(errno));
    // Set only once the link is made, so the destructor never removes one that this run did not
    // create.
    linked_ = true;
}

std::string Run::link_target(const std::string &link) {
    char buf[4096];
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    // readlink adds no terminating zero, so the length comes from n. A failure gives an empty
    // string, which matches no pseudo-terminal's path.
    return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

// The lookups capture this and search the drivers and sensors at each call, so they must not be
// used after the Run is gone. An unknown id or code gives an empty name.
TraceNames Run::names() {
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
            // Sensors may share a code; their names are then joined, as in "a & b".
            if (rig_->sensor(i).rom() == code) who += (who.empty() ? "" : " & ") + rig_->sensor(i).name();
        }
        return who;
    };
    return n;
}

sim::Target &Run::target() {
    return bench_->target();
}

}  // namespace frontend_detail

using frontend_detail::Run;
using frontend_detail::UsageError;
using frontend_detail::write_error;

int run_frontend(int argc, char **argv, const char *program, testbench::Platform platform,
                 TargetFactory make_target, const FrontendHooks &hooks) {
    CommandLine cl = parse_command_line(argc, argv, program, hooks, ::isatty(STDIN_FILENO) == 1);
    if (!cl.options) {
        std::FILE *to = cl.exit_code == 0 ? stdout : stderr;
        std::fputs(cl.message.c_str(), to);
        if (!cl.message.empty() && cl.message.back() != '\n') std::fputc('\n', to);
        // Help that never reached stdout, say on a full disk, must not exit with 0.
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
        // Run lives inside the try block: when something throws, it is destroyed before a handler
        // prints, so the message comes after the clean-up. UsageError is caught first because it
        // is a std::exception too and would otherwise exit with 1.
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
