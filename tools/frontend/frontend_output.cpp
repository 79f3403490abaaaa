#include "frontend_run.h"

namespace kestrel::tools::frontend_detail {

bool Run::flush_output() {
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
            if (pty_backlog_.size() > kPtyBacklog) pty_backlog_.erase(0, pty_backlog_.size() - kPtyBacklog);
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

bool Run::check_trace() {
    if (!trace_ || !trace_ok_) return trace_ok_;
    if (trace_->write_error() == 0) return true;
    errno = trace_->write_error();
    output_error_ = write_error(o_.trace->empty() ? std::string("--trace") : "--trace: " + *o_.trace);
    trace_ok_ = false;
    return false;
}

#ifdef KESTREL_HAVE_VCD
void Run::open_vcd() {
    try {
        vcd_ = vcd_file_ != nullptr
                   ? std::make_unique<VcdWriter>(std::exchange(vcd_file_, nullptr), *o_.vcd, board_)
                   : std::make_unique<VcdWriter>(*o_.vcd, board_);
    } catch (const std::exception &e) {
        throw UsageError(std::string("--vcd: ") + e.what());
    }
}
#endif

#ifdef KESTREL_HAVE_VCD
bool Run::close_vcd() {
    try {
        vcd_->close();
        return true;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: --vcd: %s\n", o_.program.c_str(), one_line(e.what()).c_str());
        return false;
    }
}
#endif

Nanos Run::vcd_window_limit(Nanos next) const {
#ifdef KESTREL_HAVE_VCD
    if (!o_.vcd) return next;
    if (!vcd_ && o_.watch.vcd_from && board_.now() < *o_.watch.vcd_from)
        next = std::min(next, *o_.watch.vcd_from);
    if (o_.watch.vcd_to && board_.now() < *o_.watch.vcd_to) next = std::min(next, *o_.watch.vcd_to);
#endif
    return next;
}

bool Run::vcd_window_step() {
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

}  // namespace kestrel::tools::frontend_detail
