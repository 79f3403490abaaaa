/*
 * Lets a run be stopped by signals, keeps the user's terminal restorable, and offers a serial port
 * through a pseudo-terminal. A signal handler can reach only globals, so RawTerminal publishes its
 * saved settings and descriptor in g_saved and g_raw_fd, and the handlers restore from those. The
 * first stop signal is merely recorded, for the run to find by calling stop_signal(). Pty holds a
 * non-blocking master, whose reads and writes end as soon as the kernel has no bytes or no room.
 */
#include "terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kestrel::tools {

namespace {

// Zero until the first stop signal. Nothing sets it back, so a SIGTERM after a SIGINT counts as
// the second request.
volatile std::sig_atomic_t g_stop_signal = 0;
// The terminal to restore from a signal handler (tcsetattr is async-signal-safe).
volatile std::sig_atomic_t g_raw_fd = -1;
// Meaningful only while g_raw_fd is not negative.
termios g_saved{};

void restore_from_handler() {
    const int fd = g_raw_fd;
    if (fd >= 0) ::tcsetattr(fd, TCSANOW, &g_saved);
}

void on_stop(int sig) {
    if (g_stop_signal != 0) {
        // Asked twice: the run did not stop in time; leave now, terminal restored.
        restore_from_handler();
        ::_exit(128 + sig);
    }
    g_stop_signal = sig;
}

// Raising the signal again under its default action makes the process die of the original signal,
// so its parent sees the true cause.
void on_crash(int sig) {
    restore_from_handler();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Reads errno when called, so it must come before any cleanup call that could change it.
std::string errno_text(const char *what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// The B constants are codes, not portably the rates themselves. Codes outside the list, B0
// included, give 0, meaning unknown.
double speed_of(speed_t s) {
    switch (s) {
        case B50:
            return 50;
        case B75:
            return 75;
        case B110:
            return 110;
        case B134:
            return 134;
        case B150:
            return 150;
        case B200:
            return 200;
        case B300:
            return 300;
        case B600:
            return 600;
        case B1200:
            return 1200;
        case B1800:
            return 1800;
        case B2400:
            return 2400;
        case B4800:
            return 4800;
        case B9600:
            return 9600;
        case B19200:
            return 19200;
        case B38400:
            return 38400;
        case B57600:
            return 57600;
        case B115200:
            return 115200;
        case B230400:
            return 230400;
        case B460800:
            return 460800;
        case B921600:
            return 921600;
        default:
            return 0;
    }
}

}  // namespace

void install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART here: a blocking call interrupted by a stop signal can fail with EINTR, which
    // gives its caller a chance to look at stop_signal().
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(sig, &sa, nullptr);
    sa.sa_handler = on_crash;
    // Set only after the stop handlers are installed, since those must survive their first signal
    // to notice a second.
    sa.sa_flags = SA_RESETHAND;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

int stop_signal() {
    return g_stop_signal;
}

RawTerminal::RawTerminal(int fd) : fd_(fd) {
    if (!::isatty(fd_) || ::tcgetattr(fd_, &saved_) != 0) return;
    termios raw = saved_;
    ::cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // Published before the mode changes: a signal arriving in between then restores settings that
    // are at worst still in force. The settings go first, so the descriptor never announces an
    // unfilled g_saved.
    g_saved = saved_;
    g_raw_fd = fd_;
    if (::tcsetattr(fd_, TCSANOW, &raw) != 0) {
        g_raw_fd = -1;
        return;
    }
    active_ = true;
}

RawTerminal::~RawTerminal() {
    if (!active_) return;
    ::tcsetattr(fd_, TCSANOW, &saved_);
    // Cleared after the restore, so a signal during it still finds the descriptor.
    g_raw_fd = -1;
}

Pty::Pty() {
    fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) throw std::runtime_error(errno_text("posix_openpt"));
    // A constructor that throws gets no destructor call, so the master is closed here. The message
    // is built first because close() may change errno.
    auto fail = [this](const char *what) {
        const std::string why = errno_text(what);
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error(why);
    };
    if (::grantpt(fd_) != 0) fail("grantpt");
    if (::unlockpt(fd_) != 0) fail("unlockpt");
    char name[128];
    if (::ptsname_r(fd_, name, sizeof name) != 0) fail("ptsname");
    path_ = name;
    // Raw from the start (no echo of the client's keys back to it, no CR/LF
    // translation), at the console's 9600 baud. Opening and closing the slave
    // once puts the master in its "no client" state, which poll() reports.
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (slave < 0) fail("open of the slave side");
    termios t{};
    if (::tcgetattr(slave, &t) == 0) {
        ::cfmakeraw(&t);
        ::cfsetispeed(&t, B9600);
        ::cfsetospeed(&t, B9600);
        ::tcsetattr(slave, TCSANOW, &t);
    }
    ::close(slave);
}

Pty::~Pty() {
    if (fd_ >= 0) ::close(fd_);
}

bool Pty::client_attached() {
    pollfd p{fd_, POLLOUT, 0};
    // The zero timeout makes this a snapshot. POLLHUP is reported without being requested.
    if (::poll(&p, 1, 0) < 0) return false;
    return (p.revents & POLLHUP) == 0;
}

double Pty::client_baud() const {
    termios t{};
    // On Linux, asking the master returns the settings of the slave side.
    if (::tcgetattr(fd_, &t) != 0) return 0;
    return speed_of(::cfgetospeed(&t));
}

void Pty::write(const std::string &bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;  // full or gone: a serial line does not wait for its listener
        }
    }
}

std::string Pty::read(std::size_t limit) {
    std::string out;
    char buf[256];
    while (out.size() < limit) {
        // The request shrinks to what is left of the limit: with 300, at most 256 bytes and then
        // 44.
        const ssize_t n = ::read(fd_, buf, std::min(sizeof buf, limit - out.size()));
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;  // EAGAIN: nothing more; EIO: no client
    }
    return out;
}

}  // namespace kestrel::tools
