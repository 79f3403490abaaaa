/*
 * Answers gdb's packets once framing and checksum have been taken off. handle() chooses by the
 * first character: requests for state are answered at once from the emulator, while a continue
 * only clears holding_ and leaves the stop reply for later. Writes to registers, memory and flash
 * go to the emulator and also to record(), so that a run again from a checkpoint can repeat them.
 * In this protocol an empty reply means "not supported", and E with two digits an error.
 */
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>

#include "gdb_server.h"
#include "gdb_wire.h"

namespace kestrel::emu {

using namespace gdb_wire;

namespace {

// Registers without a regnum are numbered on from the one before, so r0 to pc are 0 to 15 and xpsr
// is 16. This order must match read_registers(), write_registers() and kRegisters.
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

/* The core only runs Thumb code (Unicorn leaves EPSR.T out of xPSR): gdb
 * decodes instructions by that bit. */
std::uint32_t xpsr(const CpuRegisters &r) {
    // Bit 24 is EPSR.T: 0x60000000 is shown as 0x61000000. Only the value sent to gdb is changed.
    return r.xpsr | 1u << 24;
}

}  // namespace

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
        case 'G':
            write_registers(args);
            return;
        case 'p': {
            const auto n = parse_hex(args);
            // Numbers 0 to 15 index r.r and 16 is xPSR, so 17 and above must stop here, before the
            // array is read.
            if (!n || *n >= kRegisters) {
                send_packet("E01");
                return;
            }
            const CpuRegisters r = emu_.registers();
            send_packet(hex_word(*n == 16 ? xpsr(r) : r.r[*n]));
            return;
        }
        case 'P':
            write_register(args);
            return;
        case 'm': {
            std::uint32_t addr = 0, len = 0;
            if (!parse_range(args, &addr, &len, nullptr)) {
                send_packet("E01");
                return;
            }
            // Each byte becomes two hex digits, so len is cut to what one packet holds: a packet
            // size of 4096 would allow 2040 bytes, or 4080 digits. gdb accepts a shorter answer
            // than it asked for.
            send_packet(read_memory(addr, std::min<std::uint32_t>(len, (kPacketSize - 16) / 2)));
            return;
        }
        case 'M':
        case 'X':
            write_memory(p);
            return;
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
            // In "C05;1f0" an address follows the signal: only "1f0" goes to resume_at(), and the
            // signal number is not read.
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
            kill();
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
                // The OK still belongs to the mode with acknowledgements, so ack_ changes only
                // after it; from the next packet on, process_input() sends no '+' or '-'.
                send_packet("OK");
                ack_ = false;
                return;
            }
            send_packet("");
            return;
        case 'v':
            handle_v(p);
            return;
        default:
            send_packet("");
            return;
    }
}

/* G: every register, r0-r15 and xPSR. */
void GdbServer::write_registers(const std::string &args) {
    // 17 registers of 8 digits make 136, so with at least that many each substr() below gives a
    // full word.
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
}

/* P n=v: one register. */
void GdbServer::write_register(const std::string &args) {
    // Without '=' the value stays empty, and the && below stops before set_register(). A register
    // number that set_register() does not accept gives E01 as well.
    const auto eq = args.find('=');
    const auto n = parse_hex(args.substr(0, eq));
    const auto v = eq == std::string::npos ? std::nullopt : parse_word(args.substr(eq + 1));
    const bool ok = n && v && emu_.set_register(*n, *v);
    if (ok) record(History::InputKind::Register, *n, std::string(reinterpret_cast<const char *>(&*v), 4));
    send_packet(ok ? "OK" : "E01");
}

/* M (hexadecimal) or X (binary): gdb writes memory. */
void GdbServer::write_memory(const std::string &p) {
    const std::string args = p.substr(1);
    std::uint32_t addr = 0, len = 0;
    std::string data;
    if (!parse_range(args, &addr, &len, &data)) {
        send_packet("E01");
        return;
    }
    std::optional<std::string> bytes = p[0] == 'M' ? unhex(data) : unescape_binary(data);
    // A length that does not match the data means a damaged packet, and nothing is written. gdb
    // sends X with length 0 to learn whether it is supported: that passes here, write_bytes()
    // writes nothing and OK goes back.
    if (!bytes || bytes->size() != len) {
        send_packet("E01");
        return;
    }
    const std::string refused = write_bytes(addr, *bytes);
    // A refused write is not recorded, since it changed nothing that a run again would have to
    // repeat. gdb learns no more than E01, so the reason goes to stderr.
    if (refused.empty()) record(History::InputKind::Memory, addr, *bytes);
    if (!refused.empty()) {
        std::fprintf(stderr, "kestrel-emu: gdb's write of %u bytes at 0x%08" PRIx32 " refused: %s\n", len,
                     addr, refused.c_str());
    }
    send_packet(refused.empty() ? "OK" : "E01");
}

/* The v packets: vKill, vCont, vFlash. */
void GdbServer::handle_v(const std::string &p) {
    if (starts_with(p, "vKill")) {
        // Unlike k, vKill expects an answer, which has to go out before kill().
        send_packet("OK");
        kill();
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
}

/* "action[:thread];...": the first action for the one thread (or for all) counts. */
void GdbServer::vcont(const std::string &actions) {
    std::size_t at = 0;
    // After the last action at is set past the end, which ends the loop. "s:1;c" gives "s:1"
    // first; thread 1 matches, and the step is taken without looking at "c".
    while (at <= actions.size()) {
        const auto semi = actions.find(';', at);
        const std::string a = actions.substr(at, semi == std::string::npos ? std::string::npos : semi - at);
        at = semi == std::string::npos ? actions.size() + 1 : semi + 1;
        const auto colon = a.find(':');
        const std::string thread = colon == std::string::npos ? "" : a.substr(colon + 1);
        // An empty action, as after a trailing semicolon, or one for another thread is passed
        // over; -1 means all threads.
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
    // Nothing here was started: holding_ is unchanged, and gdb gets an error instead of waiting
    // for a stop.
    send_packet("E01");
}

std::string GdbServer::read_registers() const {
    const CpuRegisters r = emu_.registers();
    std::string out;
    for (unsigned i = 0; i < 16; ++i) out += hex_word(r.r[i]);
    return out + hex_word(xpsr(r));
}

// read_bytes() ends at the first address it cannot read. A short answer is valid, so E01 is left
// for the case where not even the first byte could be read.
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
            // gdb may repeat a request: the set lets the same watchpoint reach the emulator once,
            // and a z for one that is not set is answered OK without a call.
            if (watches_.insert(w).second) emu_.add_watchpoint(w.addr, w.len, w.kind);
        } else if (watches_.erase(w) != 0) {
            emu_.remove_watchpoint(w.addr, w.len, w.kind);
        }
        return "OK";
    }
    // Instructions lie at even addresses, so 0x1f1 becomes 0x1f0. Z and z must clear bit 0 alike
    // to meet the same entry.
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
        // In "target.xml:0,fff" the name ends at index 10, the offset is 0 and the length 0xfff.
        // The memory map has no name, so its text begins with the colon.
        const auto colon = rest.find(':');
        std::uint32_t offset = 0, len = 0;
        if (colon == std::string::npos || !parse_range(rest.substr(colon + 1), &offset, &len, nullptr))
            return "E01";
        if (features && rest.substr(0, colon) != "target.xml") return "E00";
        if (!features && !rest.substr(0, colon).empty()) return "E00";
        const std::string xml = features ? kTargetXml : kMemoryMapXml;
        // gdb reads the text in pieces: 'm' says that more follows, 'l' that this is the last. An
        // offset past the end must return here, as substr() would throw.
        if (offset >= xml.size()) return "l";
        // Escaping can turn one byte into two, so at most half a packet is taken. The offset
        // counts bytes before escaping.
        const std::string part = xml.substr(offset, std::min<std::size_t>(len, kPacketSize / 2));
        return (offset + part.size() >= xml.size() ? "l" : "m") + escape_binary(part);
    }
    if (starts_with(p, "qAttached")) return "1";  // gdb detaches when it quits: the run goes on
    if (p == "qC") return "QC1";
    // The one thread is number 1, which vcont() accepts; the 'l' to the next question ends the
    // list.
    if (p == "qfThreadInfo") return "m1";
    if (p == "qsThreadInfo") return "l";
    if (starts_with(p, "qThreadExtraInfo")) return hex_bytes("kestrel firmware");
    if (starts_with(p, "qSymbol")) return "OK";
    if (starts_with(p, "qRcmd,")) {
        // The command comes in hex: 68656c70 is "help". monitor() sends the console text itself,
        // and the OK it returns follows as the end of the answer.
        const auto cmd = unhex(p.substr(6));
        return cmd ? monitor(*cmd) : "E01";
    }
    return "";
}

/* `monitor ...` in gdb: the answer goes out as console output. */
std::string GdbServer::monitor(const std::string &command) {
    // Commands that only ask are left out of the history; others are recorded before they run.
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
    // len is held against kFlashSize - addr because addr + len could wrap: 0x400 + 0xFFFFFC00 is 0
    // in 32 bits. Testing addr first keeps the subtraction from going below zero.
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
        // The first colon ends the address; later ones belong to the binary data and are kept.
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
