#include "gdb_server.h"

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

#include "emu/thumb.h"

namespace kestrel::emu {

namespace {

// Signal numbers of the protocol (gdb's own numbering).
constexpr int kSigInt = 2;
constexpr int kSigIll = 4;
constexpr int kSigTrap = 5;
constexpr int kSigAbrt = 6;
constexpr int kSigBus = 10;
constexpr int kSigSegv = 11;

constexpr std::size_t kPacketSize = 0x4000;  // what qSupported offers
constexpr std::size_t kInputLimit = 4 * kPacketSize;
// Virtual time the emulator runs between looks at the socket (a Ctrl-C).
constexpr sim::Nanos kChunk = 10 * sim::kMs;
// A single step runs one instruction; this only bounds an instruction that
// never reaches a successor (an exception the emulator stops at anyway).
constexpr sim::Nanos kStepLimit = 1 * sim::kMs;

const char *const kTargetXml =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
    "<target version=\"1.0\">\n"
    "  <architecture>arm</architecture>\n"
    "  <feature name=\"org.gnu.gdb.arm.m-profile\">\n"
    "    <reg name=\"r0\" bitsize=\"32\" regnum=\"0\"/>\n"
    "    <reg name=\"r1\" bitsize=\"32\"/>\n"
    "    <reg name=\"r2\" bitsize=\"32\"/>\n"
    "    <reg name=\"r3\" bitsize=\"32\"/>\n"
    "    <reg name=\"r4\" bitsize=\"32\"/>\n"
    "    <reg name=\"r5\" bitsize=\"32\"/>\n"
    "    <reg name=\"r6\" bitsize=\"32\"/>\n"
    "    <reg name=\"r7\" bitsize=\"32\"/>\n"
    "    <reg name=\"r8\" bitsize=\"32\"/>\n"
    "    <reg name=\"r9\" bitsize=\"32\"/>\n"
    "    <reg name=\"r10\" bitsize=\"32\"/>\n"
    "    <reg name=\"r11\" bitsize=\"32\"/>\n"
    "    <reg name=\"r12\" bitsize=\"32\"/>\n"
    "    <reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>\n"
    "    <reg name=\"lr\" bitsize=\"32\"/>\n"
    "    <reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>\n"
    "    <reg name=\"xpsr\" bitsize=\"32\" regnum=\"16\"/>\n"
    "  </feature>\n"
    "</target>\n";
/* Flash as flash (gdb's load erases and writes it with vFlash packets), SRAM,
 * and the two peripheral ranges as RAM so that gdb reads their registers. */
const char *const kMemoryMapXml =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\"\n"
    "    \"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
    "<memory-map>\n"
    "  <memory type=\"flash\" start=\"0x0\" length=\"0x20000\">\n"
    "    <property name=\"blocksize\">0x400</property>\n"
    "  </memory>\n"
    "  <memory type=\"ram\" start=\"0x1ffff000\" length=\"0x4000\"/>\n"
    "  <memory type=\"ram\" start=\"0x40000000\" length=\"0x100000\"/>\n"
    "  <memory type=\"ram\" start=\"0xe0000000\" length=\"0x100000\"/>\n"
    "</memory-map>\n";
constexpr unsigned kRegisters = 17;  // r0-r15, xpsr

const char kHexDigits[] = "0123456789abcdef";

std::string hex_bytes(const std::string &bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += kHexDigits[c >> 4];
        out += kHexDigits[c & 15];
    }
    return out;
}

/* A register as the protocol has it: target byte order (little-endian). */
std::string hex_word(std::uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) {
        const unsigned b = (v >> (8 * i)) & 0xFFu;
        out += kHexDigits[b >> 4];
        out += kHexDigits[b & 15];
    }
    return out;
}

/* The protocol's numbers are hexadecimal. */
std::string hex_number(std::size_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%zx", v);
    return buf;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* A hexadecimal number (no prefix), all of `text`. */
std::optional<std::uint32_t> parse_hex(const std::string &text) {
    if (text.empty() || text.size() > 8) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : text) {
        const int d = hex_value(c);
        if (d < 0) return std::nullopt;
        v = v << 4 | static_cast<std::uint32_t>(d);
    }
    return v;
}

std::optional<std::string> unhex(const std::string &text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi << 4 | lo);
    }
    return out;
}

/* Little-endian word from 8 hex digits. */
std::optional<std::uint32_t> parse_word(const std::string &text) {
    const auto bytes = unhex(text);
    if (!bytes || bytes->size() != 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>((*bytes)[static_cast<std::size_t>(i)]);
    return v;
}

/* Binary data in a reply: '#', '$', '}' and '*' escaped. */
std::string escape_binary(const std::string &data) {
    std::string out;
    for (char c : data) {
        if (c == '#' || c == '$' || c == '}' || c == '*') {
            out += '}';
            out += static_cast<char>(c ^ 0x20);
        } else {
            out += c;
        }
    }
    return out;
}

std::string unescape_binary(const std::string &data) {
    std::string out;
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '}' && i + 1 < data.size()) {
            out += static_cast<char>(data[++i] ^ 0x20);
        } else {
            out += data[i];
        }
    }
    return out;
}

/* "addr,len" (and what follows a ':' into *rest). */
bool parse_range(const std::string &text, std::uint32_t *addr, std::uint32_t *len, std::string *rest) {
    const auto comma = text.find(',');
    if (comma == std::string::npos) return false;
    const auto colon = text.find(':', comma);
    const auto a = parse_hex(text.substr(0, comma));
    const auto n =
        parse_hex(text.substr(comma + 1, colon == std::string::npos ? std::string::npos : colon - comma - 1));
    if (!a || !n) return false;
    if ((rest != nullptr) != (colon != std::string::npos)) return false;
    *addr = *a;
    *len = *n;
    if (rest != nullptr) *rest = text.substr(colon + 1);
    return true;
}

bool starts_with(const std::string &s, const char *prefix) {
    return s.rfind(prefix, 0) == 0;
}

/* The core only runs Thumb code (Unicorn leaves EPSR.T out of xPSR): gdb
 * decodes instructions by that bit. */
std::uint32_t xpsr(const CpuRegisters &r) {
    return r.xpsr | 1u << 24;
}

}  // namespace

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
        const int err = errno;
        ::close(listen_);
        throw GdbError("cannot listen on " + where + ": " + std::strerror(err));
    }
    socklen_t len = sizeof sa;
    ::getsockname(listen_, reinterpret_cast<sockaddr *>(&sa), &len);
    port_ = ntohs(sa.sin_port);
}

GdbServer::~GdbServer() {
    // The run is over while the debugger waits for the target: it exited.
    if (attached() && !holding_ && !killed_) send_packet("W00");
    if (client_ >= 0) ::close(client_);
    ::close(listen_);
}

/* ---- the connection ----------------------------------------------------- */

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
            if (hash == std::string::npos || hash + 2 >= in_.size()) break;  // not complete yet
            const std::string payload = in_.substr(i + 1, hash - i - 1);
            const int hi = hex_value(in_[hash + 1]), lo = hex_value(in_[hash + 2]);
            i = hash + 3;
            unsigned sum = 0;
            for (unsigned char b : payload) sum += b;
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

/* ---- running ------------------------------------------------------------ */

void GdbServer::run_until(sim::Nanos t, std::chrono::milliseconds patience) {
    using clock = std::chrono::steady_clock;
    const auto give_up = clock::now() + patience;
    for (;;) {
        if (killed_) return;
        if (holding_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - clock::now());
            if (left.count() <= 0) return;
            if (!poll_io(static_cast<int>(left.count()))) return;  // a signal: the owner decides
            continue;
        }
        if (!replay_.active) poll_io(0);  // a Ctrl-C, a detach (gdb waits while a run goes again)
        if (holding_ || killed_) continue;
        if (emu_.halted()) {
            if (!attached()) return;  // nobody to tell: the owner sees the fault
            report_fault();
            continue;
        }
        const sim::Nanos now = emu_.now();
        const sim::Nanos end = t > now && t - now > kChunk ? now + kChunk : t;
        if (history != nullptr && !replay_.active && attached() && history->due(emu_.cycles(), now) &&
            history->checkpoint(emu_.cycles(), now)) {
            become_worker();  // a copy of this moment, woken to run again from here
            continue;
        }
        if (replay_.active) {
            std::uint64_t stop = replay_.order.target;
            if (replay_.next < history->inputs()) stop = std::min(stop, history->input(replay_.next).cycle);
            if (stop != replay_.stop) emu_.set_stop_cycle(replay_.stop = stop);
        }
        const StopReason r = emu_.run_until(end);
        if (replay_.active) {
            bool leave = false;
            if (replay_stop(r, end, t, &leave)) continue;
            if (leave) return;
        }
        if (r == StopReason::Breakpoint) {
            const std::uint32_t pc = emu_.pc();
            if (on_breakpoint) on_breakpoint(pc);
            if (attached() && breakpoints_.count(pc) != 0) stopped(kSigTrap);
        } else if (r == StopReason::Watchpoint) {
            if (attached() && emu_.watch_hit()) {
                watch_stop_ = true;
                stopped(kSigTrap);
            }
        } else if (r == StopReason::StopRequested) {
            return;
        } else if (r == StopReason::TimeReached && end >= t) {
            return;
        }
    }
}

void GdbServer::stopped(int signal) {
    holding_ = true;
    last_signal_ = signal;
    send_packet(stop_reply());
    watch_stop_ = false;
}

int GdbServer::fault_signal() const {
    if (!emu_.fault()) return kSigTrap;
    switch (emu_.fault()->kind) {
        case CoreFault::Unmapped:
        case CoreFault::StackOverflow:
            return kSigSegv;
        case CoreFault::ClockGateOff:
        case CoreFault::BoardUnmapped:
            return kSigBus;
        case CoreFault::HardFault:
            return kSigIll;
        default:
            return kSigAbrt;
    }
}

std::string GdbServer::stop_reply() const {
    const int sig = emu_.halted() ? fault_signal() : last_signal_;
    std::string r = "T";
    r += kHexDigits[(sig >> 4) & 15];
    r += kHexDigits[sig & 15];
    if (watch_stop_ && emu_.watch_hit() && !emu_.halted()) {
        const WatchHit &h = *emu_.watch_hit();
        r += h.kind == WatchKind::Write ? "watch:" : h.kind == WatchKind::Read ? "rwatch:" : "awatch:";
        r += hex_number(h.address) + ";";
    }
    return r + "thread:1;";
}

/* The firmware cannot run on: gdb prints why, then sees a signal. */
void GdbServer::report_fault() {
    if (emu_.fault())
        send_packet("O" + hex_bytes("kestrel-emu: the firmware stopped: " + emu_.fault()->report));
    stopped(fault_signal());
}

/* One instruction: temporary breakpoints at every place it can go on to. */
void GdbServer::step() {
    if (emu_.halted()) {
        report_fault();
        return;
    }
    const CpuRegisters regs = emu_.registers();
    const std::uint32_t pc = regs.r[15];
    auto half = [this](std::uint32_t a) {
        const std::uint32_t w = emu_.read32(a & ~3u);
        return static_cast<std::uint16_t>((a & 2u) ? w >> 16 : w);
    };
    const std::uint16_t hw1 = half(pc);
    const thumb::Insn in = thumb::decode(pc, hw1, half(pc + 2));
    auto reg = [&](unsigned r) { return r == 15 ? pc + 4 : regs.r[r]; };
    std::vector<std::uint32_t> next;
    switch (in.flow) {
        case thumb::Flow::Next:
        case thumb::Flow::Sleep:
            next.push_back(pc + in.length);
            break;
        case thumb::Flow::CondBranch:
            next = {in.target, pc + in.length};
            break;
        case thumb::Flow::Branch:
        case thumb::Flow::Call:
            next.push_back(in.target);
            break;
        case thumb::Flow::Indirect: {
            const unsigned rm = (hw1 >> 3) & 0xFu;
            if ((hw1 & 0xFF00) == 0x4700 || (hw1 & 0xFF87) == 0x4687) {  // BX, BLX, MOV pc
                next.push_back(reg(rm) & ~1u);
            } else if ((hw1 & 0xFF87) == 0x4487) {  // ADD pc, Rm
                next.push_back((pc + 4 + reg(rm)) & ~1u);
            } else if ((hw1 & 0xFF00) == 0xBD00) {  // POP {..., pc}
                const unsigned n = static_cast<unsigned>(std::popcount(hw1 & 0xFFu));
                next.push_back(emu_.read32(regs.r[13] + 4 * n) & ~1u);
            }
            break;
        }
        case thumb::Flow::Exception:
            break;  // the emulator stops at it with a fault
    }
    for (std::uint32_t a : next) emu_.add_breakpoint(a);
    const sim::Nanos limit = emu_.now() + kStepLimit;
    StopReason r = StopReason::TimeReached;
    while ((r = emu_.run_until(limit)) == StopReason::Breakpoint) {
        const std::uint32_t at = emu_.pc();
        if (on_breakpoint) on_breakpoint(at);
        if (std::find(next.begin(), next.end(), at) != next.end()) break;
    }
    // The stepped instruction made a watched access: gdb learns of it from this stop.
    watch_stop_ = r == StopReason::Watchpoint && emu_.watch_hit().has_value();
    for (std::uint32_t a : next) emu_.remove_breakpoint(a);
    if (emu_.halted()) {
        report_fault();
        return;
    }
    stopped(kSigTrap);
}

/* "c addr" / "s addr": go on from addr. */
void GdbServer::resume_at(const std::string &args) {
    if (args.empty()) return;
    if (const auto a = parse_hex(args)) emu_.set_register(15, *a);
}

void GdbServer::detach() {
    send_packet("OK");
    drop_client();
}

/* ---- packets ------------------------------------------------------------ */

void GdbServer::handle(const std::string &p) {
    if (p.empty()) {
        send_packet("");
        return;
    }
    const std::string args = p.substr(1);
    switch (p[0]) {
        case '?':
            send_packet(stop_reply());
            return;
        case 'g':
            send_packet(read_registers());
            return;
        case 'G': {
            if (args.size() < kRegisters * 8) {
                send_packet("E01");
                return;
            }
            for (unsigned i = 0; i < kRegisters; ++i) {
                const auto v = parse_word(args.substr(i * 8, 8));
                if (!v) {
                    send_packet("E01");
                    return;
                }
                emu_.set_register(i, *v);
                record(History::InputKind::Register, i, std::string(reinterpret_cast<const char *>(&*v), 4));
            }
            send_packet("OK");
            return;
        }
        case 'p': {
            const auto n = parse_hex(args);
            if (!n || *n >= kRegisters) {
                send_packet("E01");
                return;
            }
            const CpuRegisters r = emu_.registers();
            send_packet(hex_word(*n == 16 ? xpsr(r) : r.r[*n]));
            return;
        }
        case 'P': {
            const auto eq = args.find('=');
            const auto n = parse_hex(args.substr(0, eq));
            const auto v = eq == std::string::npos ? std::nullopt : parse_word(args.substr(eq + 1));
            const bool ok = n && v && emu_.set_register(*n, *v);
            if (ok)
                record(History::InputKind::Register, *n, std::string(reinterpret_cast<const char *>(&*v), 4));
            send_packet(ok ? "OK" : "E01");
            return;
        }
        case 'm': {
            std::uint32_t addr = 0, len = 0;
            if (!parse_range(args, &addr, &len, nullptr)) {
                send_packet("E01");
                return;
            }
            send_packet(read_memory(addr, std::min<std::uint32_t>(len, (kPacketSize - 16) / 2)));
            return;
        }
        case 'M':
        case 'X': {
            std::uint32_t addr = 0, len = 0;
            std::string data;
            if (!parse_range(args, &addr, &len, &data)) {
                send_packet("E01");
                return;
            }
            std::optional<std::string> bytes = p[0] == 'M' ? unhex(data) : unescape_binary(data);
            if (!bytes || bytes->size() != len) {
                send_packet("E01");
                return;
            }
            const std::string refused = write_bytes(addr, *bytes);
            if (refused.empty()) record(History::InputKind::Memory, addr, *bytes);
            if (!refused.empty()) {
                std::fprintf(stderr, "kestrel-emu: gdb's write of %u bytes at 0x%08" PRIx32 " refused: %s\n",
                             len, addr, refused.c_str());
            }
            send_packet(refused.empty() ? "OK" : "E01");
            return;
        }
        case 'c':
            resume_at(args);
            holding_ = false;  // the stop reply comes when the target stops
            return;
        case 's':
            resume_at(args);
            step();
            return;
        case 'C':  // with a signal: the core has none to take
        case 'S': {
            const auto semi = args.find(';');
            if (semi != std::string::npos) resume_at(args.substr(semi + 1));
            if (p[0] == 'C') {
                holding_ = false;
            } else {
                step();
            }
            return;
        }
        case 'Z':
        case 'z':
            send_packet(breakpoint(p));
            return;
        case 'b':  // reverse execution: bs, bc
            if (p == "bs" || p == "bc") {
                reverse(p == "bs");
            } else {
                send_packet("");
            }
            return;
        case 'k':
            killed_ = true;
            drop_client();
            return;
        case 'D':
            detach();
            return;
        case 'H':
        case 'T':
            send_packet("OK");  // one thread, always alive
            return;
        case 'q':
            send_packet(query(p));
            return;
        case 'Q':
            if (p == "QStartNoAckMode") {
                send_packet("OK");
                ack_ = false;
                return;
            }
            send_packet("");
            return;
        case 'v':
            if (starts_with(p, "vKill")) {
                send_packet("OK");
                killed_ = true;
                drop_client();
                return;
            }
            if (p == "vCont?") {
                send_packet("vCont;c;C;s;S");
                return;
            }
            if (starts_with(p, "vCont;")) {
                vcont(p.substr(6));
                return;
            }
            if (starts_with(p, "vFlash")) {
                send_packet(flash(p));
                return;
            }
            send_packet("");
            return;
        default:
            send_packet("");
            return;
    }
}

/* "action[:thread];...": the first action for the one thread (or for all) counts. */
void GdbServer::vcont(const std::string &actions) {
    std::size_t at = 0;
    while (at <= actions.size()) {
        const auto semi = actions.find(';', at);
        const std::string a = actions.substr(at, semi == std::string::npos ? std::string::npos : semi - at);
        at = semi == std::string::npos ? actions.size() + 1 : semi + 1;
        const auto colon = a.find(':');
        const std::string thread = colon == std::string::npos ? "" : a.substr(colon + 1);
        if (a.empty() || !(thread.empty() || thread == "1" || thread == "-1" || thread == "p1.1")) continue;
        switch (a[0]) {
            case 'c':
            case 'C':
                holding_ = false;
                return;
            case 's':
            case 'S':
                step();
                return;
            default:
                break;
        }
    }
    send_packet("E01");
}

std::string GdbServer::read_registers() const {
    const CpuRegisters r = emu_.registers();
    std::string out;
    for (unsigned i = 0; i < 16; ++i) out += hex_word(r.r[i]);
    return out + hex_word(xpsr(r));
}

std::string GdbServer::read_memory(std::uint32_t addr, std::uint32_t len) const {
    const std::string bytes = read_bytes(addr, len);
    return bytes.empty() && len != 0 ? "E01" : hex_bytes(bytes);  // gdb takes the readable part
}

std::string GdbServer::breakpoint(const std::string &p) {
    // Z0 software, Z1 hardware: both are the emulator's; Z2 write, Z3 read and
    // Z4 access watchpoints its memory hooks ("Zt,addr,length").
    if (p.size() < 3 || p[1] < '0' || p[1] > '4' || p[2] != ',') return "";
    const std::string rest = p.substr(3);
    const auto comma = rest.find(',');
    const auto addr = parse_hex(rest.substr(0, comma));
    if (!addr) return "E01";
    if (p[1] >= '2') {
        const auto len = comma == std::string::npos ? std::nullopt : parse_hex(rest.substr(comma + 1));
        if (!len || *len == 0 || *len > 0x10000) return "E01";
        const WatchKind kind = p[1] == '2'   ? WatchKind::Write
                               : p[1] == '3' ? WatchKind::Read
                                             : WatchKind::Access;
        const Watch w{*addr, *len, kind};
        if (p[0] == 'Z') {
            if (watches_.insert(w).second) emu_.add_watchpoint(w.addr, w.len, w.kind);
        } else if (watches_.erase(w) != 0) {
            emu_.remove_watchpoint(w.addr, w.len, w.kind);
        }
        return "OK";
    }
    const std::uint32_t a = *addr & ~1u;
    if (p[0] == 'Z') {
        if (breakpoints_.insert(a).second) emu_.add_breakpoint(a);
    } else if (breakpoints_.erase(a) != 0) {
        emu_.remove_breakpoint(a);
    }
    return "OK";
}

std::string GdbServer::query(const std::string &p) {
    if (starts_with(p, "qSupported"))
        return "PacketSize=" + hex_number(kPacketSize) +
               ";qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;vContSupported+" +
               (history != nullptr ? ";ReverseStep+;ReverseContinue+" : "");
    const bool features = starts_with(p, "qXfer:features:read:");
    if (features || starts_with(p, "qXfer:memory-map:read:")) {
        const std::string rest =
            p.substr(std::strlen(features ? "qXfer:features:read:" : "qXfer:memory-map:read:"));
        const auto colon = rest.find(':');
        std::uint32_t offset = 0, len = 0;
        if (colon == std::string::npos || !parse_range(rest.substr(colon + 1), &offset, &len, nullptr))
            return "E01";
        if (features && rest.substr(0, colon) != "target.xml") return "E00";
        if (!features && !rest.substr(0, colon).empty()) return "E00";
        const std::string xml = features ? kTargetXml : kMemoryMapXml;
        if (offset >= xml.size()) return "l";
        const std::string part = xml.substr(offset, std::min<std::size_t>(len, kPacketSize / 2));
        return (offset + part.size() >= xml.size() ? "l" : "m") + escape_binary(part);
    }
    if (starts_with(p, "qAttached")) return "1";  // gdb detaches when it quits: the run goes on
    if (p == "qC") return "QC1";
    if (p == "qfThreadInfo") return "m1";
    if (p == "qsThreadInfo") return "l";
    if (starts_with(p, "qThreadExtraInfo")) return hex_bytes("kestrel firmware");
    if (starts_with(p, "qSymbol")) return "OK";
    if (starts_with(p, "qRcmd,")) {
        const auto cmd = unhex(p.substr(6));
        return cmd ? monitor(*cmd) : "E01";
    }
    return "";
}

/* `monitor ...` in gdb: the answer goes out as console output. */
std::string GdbServer::monitor(const std::string &command) {
    const std::string w = command.substr(0, command.find(' '));
    if (w != "help" && w != "time" && w != "report" && w != "sensors" && w != "history" && !w.empty())
        record(History::InputKind::Monitor, 0, command);
    send_packet("O" + hex_bytes(monitor_text(command)));
    return "OK";
}

/* gdb's load into flash: erase (to 0xFF), write, done. */
std::string GdbServer::flash(const std::string &p) {
    if (p == "vFlashDone") return "OK";
    std::uint32_t addr = 0, len = 0;
    if (starts_with(p, "vFlashErase:")) {
        if (!parse_range(p.substr(std::strlen("vFlashErase:")), &addr, &len, nullptr)) return "E01";
        // The range first: a short packet must not make the server allocate gigabytes.
        if (addr >= kFlashSize || len > kFlashSize - addr) return "E01";
        const std::string erased(len, '\xFF');
        const auto *b = reinterpret_cast<const std::uint8_t *>(erased.data());
        const bool ok = emu_.write_memory(addr, {b, erased.size()});
        if (ok) record(History::InputKind::Flash, addr, erased);
        return ok ? "OK" : "E01";
    }
    if (starts_with(p, "vFlashWrite:")) {
        const std::string rest = p.substr(std::strlen("vFlashWrite:"));
        const auto colon = rest.find(':');
        const auto a = parse_hex(rest.substr(0, colon));
        if (colon == std::string::npos || !a || *a >= kFlashSize) return "E01";
        const std::string bytes = unescape_binary(rest.substr(colon + 1));
        const auto *b = reinterpret_cast<const std::uint8_t *>(bytes.data());
        const bool ok = emu_.write_memory(*a, {b, bytes.size()});
        if (ok) record(History::InputKind::Flash, *a, bytes);
        return ok ? "OK" : "E01";
    }
    return "";
}

}  // namespace kestrel::emu
