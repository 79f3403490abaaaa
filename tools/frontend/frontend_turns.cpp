/*
 * Runs the simulated board in short turns of virtual time and keeps them level with the wall
 * clock. loop() runs the target to the turn's end, checks the output files and stop conditions,
 * then waits in wait_and_read() until that moment is due, taking input meanwhile. Input from stdin
 * and the pty passes through give(), which reports it to a hook before acting on it; a run again
 * hands the same input back through give() without reporting it. The feeder is stepped after the
 * wait, and only at a turn's full end.
 */
#include "frontend_run.h"

namespace kestrel::tools::frontend_detail {

// Returns the exit status: 128 plus the signal number when stopped by one, 2 when an output or the
// watch fails, 1 when the target halted, otherwise 0.
int Run::loop() {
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
        // The last turn is clipped, so a timed run ends exactly at the requested time.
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
        // A run again (reverse execution) goes over time the line has shown already.
        if (meter_ && !replaying()) {
            // The meter shows a share of *o_.seconds, so it may exist only in a run with a set
            // duration.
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
        // Tested before the time limit: a target that halts in the last turn gives 1, not 0.
        if (target().halted()) return 1;
        if (o_.seconds && board_.now() >= *o_.seconds) return 0;
        if (watch_->decided()) return 0;

        // One virtual nanosecond is due one wall nanosecond after the anchor: 10 ms past
        // anchor_virtual is due 10 ms past anchor_wall.
        auto due = anchor_wall + std::chrono::nanoseconds(board_.now() - anchor_virtual);
        // A run again (the emulator's reverse execution) goes as fast as it can.
        const bool paced = !o_.fast && !replaying();
        // A lag of 100 ms keeps the anchor, so later turns wait less and make it up; a lag of 300
        // ms is written off.
        if (paced && clock::now() - due > std::chrono::milliseconds(250)) {
            // Behind the wall clock (a slow machine, a debugger holding the
            // target): carry on from here rather than rush to catch up.
            anchor_wall = clock::now();
            anchor_virtual = board_.now();
            due = anchor_wall;
        }
        // False means the user quit or the terminal went away, which is a normal end.
        if (!wait_and_read(due, paced)) return 0;
        // Stopped short of the turn's end: the feeder must not step yet, or keys would go at other
        // times.
        if (board_.now() < turn_end) continue;
        const testbench::Console &console = bench_->console();
        feeder_->step(board_.now(), firmware_idle(), console.received() != 0);
        if (!o_.interactive && !o_.seconds && !o_.pty && finished()) return 0;
    }
}

// A long turn is allowed only in a fast, timed run where no input can still come and no
// expectation is watched; anything else needs the loop back after each kSlice.
Nanos Run::turn_length() const {
    if (!o_.fast || !o_.seconds || o_.interactive || stdin_open_ || pty_ || !feeder_->done() ||
        watch_->has_expectations())
        return kSlice;
    const Nanos now = board_.now();
    Nanos limit = std::min(now + kLongTurn, *o_.seconds);
    // The first fault still to come bounds the turn; stopping at it relies on scheduled_ being in
    // time order.
    for (const FaultSpec &f : scheduled_) {
        if (f.at > now) {
            limit = std::min(limit, f.at);
            break;
        }
    }
    // Rounded down to whole slices so long turns end where short ones would: a limit 3.5 slices
    // away gives 3 slices, and one nearer than a slice gives a single kSlice.
    return limit > now + kSlice ? (limit - now) / kSlice * kSlice : kSlice;
}

// Decides whether an untimed run has nothing left to do. Keys the firmware never takes end it at
// once; otherwise keys, rig events and expectation windows must all be over, and then the firmware
// idle or out of time.
bool Run::finished() {
    const Nanos now = board_.now();
    if (feeder_->stuck(now, kBusyLimit)) {
        keys_stuck_ = true;
        return true;
    }
    // An open pipe may still bring keys, even when the feeder has sent all it holds.
    if (!feeder_->done() || (o_.stdin_keys && stdin_open_)) return false;
    if (now < rig_->last_event()) return false;
    const Nanos last = std::max(feeder_->last_key(), rig_->last_event());
    if (const auto d = watch_->deadline(); d && now < *d) return false;  // an expectation's window is open
    if (firmware_idle()) return true;
    // Firmware that never goes idle gets kBusyLimit from the last key or event, whichever is
    // later; busy_at_end_ records that the run ended this way.
    if (now - last < kBusyLimit) return false;
    busy_at_end_ = true;
    return true;
}

// Idle needs all four at once: no unread byte, nothing being sent, enough quiet polls, and a
// 1-Wire line silent for kIdleHold.
bool Run::firmware_idle() {
    const sim::Uart0 &uart = board_.uart0();
    return uart.rx_pending() == 0 && uart.tx_idle() && uart.quiet_polls() >= kIdlePolls &&
           board_.now() - board_.onewire().last_event_at() >=
               kIdleHold;  // any 1-Wire activity, a fault's too
}

void Run::announce_faults() {
    const Nanos now = board_.now();
    // A run again over time already run has announced these before.
    const bool again = replaying();
    for (; next_scheduled_ < scheduled_.size() && scheduled_[next_scheduled_].at <= now; ++next_scheduled_) {
        // The cursor still moves on, so these faults are not printed later when the run is back in
        // the present.
        if (again) continue;
        const FaultSpec &f = scheduled_[next_scheduled_];
        const std::string who = is_line_fault(f.kind) ? "the line" : rig_->who(f.sensor);
        std::fprintf(stderr, "%s: %s %s at %s\n", o_.program.c_str(), to_string(f.kind), who.c_str(),
                     format_time(f.at).c_str());
    }
}

// Returns false only when the run should end. Input to be given again goes in first, before the
// descriptors are looked at.
bool Run::wait_and_read(std::chrono::steady_clock::time_point deadline, bool wait) {
    if (hooks_.input_again) {
        for (const OutsideInput &in : hooks_.input_again()) {
            if (!give(in, true)) return false;
        }
    }
    // A run again reads nothing: what comes now is for the present, once it is back.
    const bool reading = !replaying();
    // ppoll returns early on input or a signal, so a paced turn goes round until its deadline.
    while (true) {
        pollfd fds[2];
        int nfds = 0;
        // With no room the descriptor is not polled, and the bytes stay with the system until the
        // board or feeder has caught up.
        const bool stdin_room = o_.interactive ? board_room() > 0 : feeder_->queued() < kReadAhead;
        if (reading && stdin_open_ && stdin_room) fds[nfds++] = pollfd{STDIN_FILENO, POLLIN, 0};
        if (reading && pty_ && board_room() > 0 && pty_->client_attached())
            fds[nfds++] = pollfd{pty_->fd(), POLLIN, 0};
        timespec ts{0, 0};
        if (!wait && nfds == 0) return true;  // nothing to look at, no time to wait: no system call
        // The timeout stays zero when not pacing or already late, so ppoll only looks. A wait of
        // 1.5 s becomes 1 s and 500000000 ns.
        if (const auto now = std::chrono::steady_clock::now(); wait && deadline > now) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
            ts.tv_sec = static_cast<time_t>(ns / 1000000000);
            ts.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        const int r = ::ppoll(fds, static_cast<nfds_t>(nfds), &ts, nullptr);
        if (r < 0 && errno != EINTR) return true;
        if (r > 0 && !take_input(fds, nfds)) return false;
        // A stop signal returns true: false would make loop() exit with 0 in place of the signal's
        // status.
        if (stop_signal() || !wait || std::chrono::steady_clock::now() >= deadline) return true;
    }
}

bool Run::take_input(const pollfd *fds, int nfds) {
    for (int i = 0; i < nfds; ++i) {
        // A hang-up or error counts as ready too, since the read below is what finds the end of
        // input.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (pty_ && fds[i].fd == pty_->fd()) {
            // The new rate goes in ahead of the bytes, so the board has it before they arrive.
            if (const double b = pty_->client_baud(); b > 0 && b != client_baud_) {
                char text[32];
                // 17 significant digits let strtod in give() restore exactly the same double.
                std::snprintf(text, sizeof text, "%.17g", b);
                give(OutsideInput{InputSource::PtyRate, text}, false);
            }
            const std::string bytes = pty_->read(board_room());
            if (!bytes.empty()) give(OutsideInput{InputSource::Pty, bytes}, false);
            continue;
        }
        char buf[kReadAhead];
        // The min keeps the unsigned subtraction from wrapping when the queue is over kReadAhead,
        // and room never exceeds buf.
        const std::size_t room =
            o_.interactive ? board_room() : kReadAhead - std::min(kReadAhead, feeder_->queued());
        if (room == 0) continue;
        const ssize_t n = ::read(STDIN_FILENO, buf, room);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (o_.interactive) return false;  // the terminal went away
            // The close is passed on as an input of its own, so that a run again can close the
            // pipe at the same point.
            give(OutsideInput{InputSource::PipeClosed, {}}, false);
            continue;
        }
        const std::string bytes(buf, static_cast<std::size_t>(n));
        if (!give(OutsideInput{o_.interactive ? InputSource::Terminal : InputSource::Pipe, bytes}, false))
            return false;
    }
    return true;
}

// Applies one piece of outside input; false means quit, which only terminal bytes can cause. With
// `again` set the effect is the same, but nothing is reported to the hook and messages are held
// back.
bool Run::give(const OutsideInput &in, bool again) {
    if (!again && hooks_.outside_input) hooks_.outside_input(in);
    switch (in.source) {
        case InputSource::Pty:
            board_.uart0().feed(in.bytes);
            break;
        case InputSource::PtyRate:
            follow_client_baud(std::strtod(in.bytes.c_str(), nullptr), !again);
            break;
        case InputSource::Pipe:
            feeder_->push(in.bytes);
            break;
        case InputSource::PipeClosed:
            stdin_open_ = false;
            break;
        case InputSource::Terminal:
            for (char c : in.bytes) {
                const auto b = static_cast<std::uint8_t>(c);
                // Ctrl-C comes as an ordinary byte here; the bytes after it in the same read are
                // dropped.
                if (b == kCtrlC) return false;
                if (!escape_key(b, again)) return false;
            }
            break;
    }
    return true;
}

// Keeps at most kReadAhead unread bytes at the UART; a fuller queue gives 0 rather than a wrapped,
// huge size.
std::size_t Run::board_room() {
    const std::size_t pending = board_.uart0().rx_pending();
    return pending >= kReadAhead ? 0 : kReadAhead - pending;
}

// Feeds one terminal byte to the escape reader and carries out the action it returns. `quiet`
// silences the messages only: keys and faults still take effect.
bool Run::escape_key(std::uint8_t b, bool quiet) {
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
            if (!quiet) std::fputs(a.message.c_str(), stderr);
            break;
        case EscapeAction::Kind::Help:
            if (!a.message.empty() && !quiet) std::fprintf(stderr, "\r\n%s: %s", p, a.message.c_str());
            if (!quiet) std::fprintf(stderr, "\r\n%s", EscapeKeys::help().c_str());
            break;
        case EscapeAction::Kind::Fault: {
            const Nanos now = board_.now();
            const bool line = is_line_fault(a.fault);
            // A line fault is applied once with no sensor. Otherwise sensor 0 means every sensor
            // and others count from 1, so 2 strikes index 1.
            if (line) sim::apply(a.fault, board_.onewire(), nullptr);
            for (std::size_t i = 0; !line && i < rig_->size(); ++i) {
                if (a.sensor == 0 || a.sensor == i + 1)
                    sim::apply(a.fault, board_.onewire(), &rig_->sensor(i));
            }
            watch_->fault(to_string(a.fault), a.sensor);
            const std::string who = line ? "the line" : rig_->who(a.sensor);
            if (!quiet)
                std::fprintf(stderr, "\r\n%s: %s %s at %s\r\n", p, to_string(a.fault), who.c_str(),
                             format_time(now).c_str());
            break;
        }
    }
    std::fflush(stderr);
    return true;
}

// Acts only on a changed rate, so the warning comes at most once per change.
void Run::follow_client_baud(double b, bool tell) {
    if (b <= 0 || b == client_baud_) return;
    client_baud_ = b;
    board_.uart0().set_terminal_rate(b);
    const double uart = board_.uart0().bit_rate();
    // The difference is taken as a share of the board's rate: a client at 9600 against 19200 is
    // off by 0.5. A UART rate of 0 is left out, as it would divide by zero.
    if (tell && uart > 0 && std::fabs(b - uart) / uart > sim::Uart0::kRateTolerance) {
        std::fprintf(
            stderr,
            "%s: the client's port is at %.0f bit/s, the board's UART0 at %.0f: keys arrive garbled\n",
            o_.program.c_str(), b, uart);
    }
}

}  // namespace kestrel::tools::frontend_detail
