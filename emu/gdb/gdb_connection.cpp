/*
 * Carries the GDB remote protocol over one loopback TCP connection. The constructor opens the
 * listening socket; poll_io() waits on it and on the client, adds what arrives to in_ and lets
 * process_input() cut out the packets, check their sums and pass the good ones to handle().
 * Replies leave through send_packet() and send_raw(). A failed read or send ends in drop_client(),
 * possibly in the middle of handling a packet, so the loops test client_ again on each round.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "gdb_server.h"
#include "gdb_wire.h"

namespace kestrel::emu {

using namespace gdb_wire;

GdbServer::GdbServer(Emulator &emulator, std::uint16_t port) : emu_(emulator) {
    const std::string where = "127.0.0.1:" + std::to_string(port);
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0) throw GdbError("cannot open a socket: " + std::string(std::strerror(errno)));
    const int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0 ||
        ::listen(listen_, 1) != 0) {
        // close() may change errno, so the reason is kept before the socket is released.
        const int err = errno;
        ::close(listen_);
        throw GdbError("cannot listen on " + where + ": " + std::strerror(err));
    }
    // Port 0 lets the kernel choose a free port; getsockname() gives the one really bound.
    socklen_t len = sizeof sa;
    ::getsockname(listen_, reinterpret_cast<sockaddr *>(&sa), &len);
    port_ = ntohs(sa.sin_port);
}

GdbServer::~GdbServer() {
    // The run is over while the debugger waits for the target: it exited.
    if (attached() && !holding_ && !killed_) send_packet("W00");
    // send_packet() may itself have dropped the client, which leaves client_ at -1, so it is
    // tested again.
    if (client_ >= 0) ::close(client_);
    ::close(listen_);
}

bool GdbServer::poll_io(int timeout_ms) {
    pollfd fds[2] = {{listen_, POLLIN, 0}, {client_, POLLIN, 0}};
    const nfds_t n = client_ >= 0 ? 2 : 1;
    const int r = ::poll(fds, n, timeout_ms);
    if (r < 0) return errno != EINTR;  // a signal: the owner sees to it
    if (r == 0) return true;
    if (fds[0].revents & POLLIN) accept_client();
    if (n == 2 && client_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buf[4096];
        const ssize_t got = ::recv(client_, buf, sizeof buf, MSG_DONTWAIT);
        // recv() gives 0 when the peer has closed; EAGAIN and EINTR only mean that nothing could
        // be read now, and the client stays.
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            drop_client();  // gdb went away without detaching: as a detach
            return true;
        }
        if (got > 0) {
            in_.append(buf, static_cast<std::size_t>(got));
            process_input();
        }
    }
    return true;
}

void GdbServer::accept_client() {
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (client_ >= 0) {  // one debugger at a time
        ::close(fd);
        return;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A debugger that stops reading must not hang the run.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    client_ = fd;
    holding_ = true;  // a debugger finds the target stopped
    // A new connection starts with acknowledgements on, and no input or reply left from the last
    // one may reach it.
    ack_ = true;
    last_signal_ = kSigTrap;
    in_.clear();
    last_sent_.clear();
}

void GdbServer::drop_client() {
    if (client_ >= 0) ::close(client_);
    client_ = -1;
    for (std::uint32_t a : breakpoints_) emu_.remove_breakpoint(a);
    breakpoints_.clear();
    for (const Watch &w : watches_) emu_.remove_watchpoint(w.addr, w.len, w.kind);
    watches_.clear();
    in_.clear();
    holding_ = false;  // the run goes on without a debugger
    // Checkpoints hold the old connection: the history ends with it.
    if (history != nullptr) history->clear();
}

void GdbServer::process_input() {
    std::size_t i = 0;
    while (i < in_.size() && client_ >= 0) {
        const char c = in_[i];
        if (c == '$') {
            const auto hash = in_.find('#', i + 1);
            // Both checksum digits must be there: "$g#6" waits in in_, while "$g#67" is taken
            // whole and i moves to 5.
            if (hash == std::string::npos || hash + 2 >= in_.size()) break;  // not complete yet
            const std::string payload = in_.substr(i + 1, hash - i - 1);
            const int hi = hex_value(in_[hash + 1]), lo = hex_value(in_[hash + 2]);
            i = hash + 3;
            unsigned sum = 0;
            for (unsigned char b : payload) sum += b;
            // The sum is taken modulo 256: for "OK" it is 0x4F + 0x4B = 0x9A, so that packet must
            // end in #9a.
            const bool ok = hi >= 0 && lo >= 0 && (sum & 0xFFu) == static_cast<unsigned>(hi << 4 | lo);
            if (ack_) send_raw(ok ? "+" : "-");
            if (ok) handle(payload);
        } else if (c == 0x03) {  // Ctrl-C
            ++i;
            if (!holding_) stopped(kSigInt);
        } else if (c == '-') {  // gdb asks for the last packet again
            ++i;
            if (ack_ && !last_sent_.empty()) send_raw(last_sent_);
        } else {
            ++i;  // '+' and anything between packets
        }
    }
    // handle() may have dropped the client and emptied in_, so i can lie past its end. Otherwise
    // an incomplete packet stays here for the next call.
    in_.erase(0, std::min(i, in_.size()));
    if (in_.size() > kInputLimit) drop_client();  // no packet is that long
}

void GdbServer::send_packet(const std::string &payload) {
    unsigned sum = 0;
    for (unsigned char b : payload) sum += b;
    std::string p = "$" + payload + "#";
    p += kHexDigits[(sum >> 4) & 15];
    p += kHexDigits[sum & 15];
    last_sent_ = p;
    send_raw(p);
}

void GdbServer::send_raw(const std::string &bytes) {
    std::size_t done = 0;
    while (client_ >= 0 && done < bytes.size()) {
        // send() may take only a part, and done counts on from there. When the client reads
        // nothing for 5 seconds it fails with EAGAIN, which drops the connection.
        const ssize_t n = ::send(client_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            drop_client();
        }
    }
}

}  // namespace kestrel::emu
