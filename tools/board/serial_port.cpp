#include "serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrel::tools {

namespace {

/* The termios speed constant of a bit rate, or B0 for one the drivers do not know. */
speed_t speed_of(unsigned baud) {
    static const std::pair<unsigned, speed_t> speeds[] = {
        {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},
        {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
        {230400, B230400}, {460800, B460800}, {921600, B921600},
    };
    for (const auto &[rate, speed] : speeds) {
        if (rate == baud) return speed;
    }
    return B0;
}

}  // namespace

SerialPort::SerialPort(const std::string &path, unsigned baud) : path_(path), baud_(baud) {
    const speed_t speed = speed_of(baud);
    if (speed == B0)
        throw SerialError("--baud: " + std::to_string(baud) +
                          " is not a standard rate (1200, 2400, ... 9600, 19200, ... 921600)");
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw SerialError(path + ": cannot open: " + std::strerror(errno));
    if (!::isatty(fd_) || ::tcgetattr(fd_, &saved_) != 0) {
        ::close(fd_);
        fd_ = -1;
        throw SerialError(path +
                          ": not a serial device (a board's port is a terminal device such as /dev/ttyACM0)");
    }
    restore_ = true;
    termios t = saved_;
    ::cfmakeraw(&t);  // no echo, no line editing, no CR/LF translation, no signals
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
    if (::tcsetattr(fd_, TCSANOW, &t) != 0) {
        const int err = errno;
        ::close(fd_);
        fd_ = -1;
        throw SerialError(path + ": cannot set 8N1 at " + std::to_string(baud) +
                          " baud: " + std::strerror(err));
    }
    ::tcflush(fd_, TCIFLUSH);  // what an earlier session left unread is not this run's
}

SerialPort::~SerialPort() {
    if (fd_ < 0) return;
    if (restore_) ::tcsetattr(fd_, TCSANOW, &saved_);
    ::close(fd_);
}

SerialPort::Read SerialPort::read(std::string &out) {
    char buf[512];
    Read r = Read::Nothing;
    while (true) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            r = Read::Data;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A terminal in raw mode with VMIN 0 reads 0 when nothing is there: not an end.
        if (n == 0 || errno == EAGAIN) break;
        return r == Read::Data ? r : Read::Closed;  // EIO and the like: the other side hung up
    }
    pollfd p{fd_, POLLIN, 0};
    if (r == Read::Nothing && ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)))
        return Read::Closed;
    return r;
}

bool SerialPort::write(std::uint8_t byte, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (true) {
        const ssize_t n = ::write(fd_, &byte, 1);
        if (n == 1) break;
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 10);
    }
    return true;
}

}  // namespace kestrel::tools
