#include "trace.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <iterator>

#include "onewire/rom.h"

namespace kestrel::tools {

namespace {

constexpr const char *kIndent = "              ";  // the width of a stamp and its two spaces

std::string printf_string(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printf_string(const char *fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

std::string hex_bytes(const std::vector<std::uint8_t> &bytes) {
    std::string s;
    for (std::uint8_t b : bytes) s += printf_string(s.empty() ? "%02X" : " %02X", b);
    return s;
}

std::string us(sim::Nanos t) {
    const double v = static_cast<double>(t) / 1e3;
    return v == static_cast<double>(static_cast<long long>(v)) ? printf_string("%.0f us", v)
                                                               : printf_string("%.3f us", v);
}

/* What the status read slots after CONVERT T / COPY / RECALL said. */
std::string polls(const std::vector<bool> &bits) {
    if (bits.empty()) return "";
    const auto first_one = std::find(bits.begin(), bits.end(), true);
    const auto busy = static_cast<std::size_t>(first_one - bits.begin());
    if (first_one == bits.end()) return printf_string(", %zu polls, all busy", bits.size());
    std::string s =
        busy == 0 ? ", done at the first poll" : printf_string(", busy for %zu polls, then done", busy);
    const std::size_t after = bits.size() - busy - 1;
    if (after) s += printf_string(" (%zu more polls)", after);
    return s;
}

}  // namespace

TraceFormatter::TraceFormatter(TraceNames names) : names_(std::move(names)) {}

std::string TraceFormatter::stamp(sim::Nanos t) {
    return printf_string("%12.6f", static_cast<double>(t) / 1e9);
}

const char *TraceFormatter::rom_command_name(std::uint8_t cmd) {
    switch (cmd) {
        case 0xF0:
            return "SEARCH ROM";
        case 0xEC:
            return "ALARM SEARCH";
        case 0x33:
            return "READ ROM";
        case 0x55:
            return "MATCH ROM";
        case 0xCC:
            return "SKIP ROM";
        default:
            return nullptr;
    }
}

const char *TraceFormatter::function_command_name(std::uint8_t cmd) {
    switch (cmd) {
        case 0x44:
            return "CONVERT T";
        case 0xBE:
            return "READ SCRATCHPAD";
        case 0x4E:
            return "WRITE SCRATCHPAD";
        case 0x48:
            return "COPY SCRATCHPAD";
        case 0xB8:
            return "RECALL E2";
        case 0xB4:
            return "READ POWER SUPPLY";
        default:
            return nullptr;
    }
}

std::string TraceFormatter::device(sim::DriverId id) const {
    std::string n = names_.device ? names_.device(id) : std::string();
    return n.empty() ? "device " + std::to_string(id) : n;
}

std::string TraceFormatter::rom(const sim::RomCode &code) const {
    std::string s = sim::to_hex(code);
    const std::string who = names_.rom ? names_.rom(code) : std::string();
    if (!who.empty()) s += " (" + who + ")";
    if (!sim::rom_crc_ok(code))
        s += printf_string(", CRC bad (bytes 0-6 give %02X)", sim::crc8(code.data(), 7));
    else
        s += ", CRC ok";
    return s;
}

std::string TraceFormatter::transaction(const sim::Transaction &tx) const {
    std::vector<std::string> lines;

    // reset and presence
    if (tx.reset) {
        std::string s = "reset " + us(tx.reset->low);
        if (tx.reset->presences.empty()) {
            s += tx.reset->presence_seen() ? ", presence seen" : ", no presence";
        } else {
            s += ", presence:";
            for (std::size_t i = 0; i < tx.reset->presences.size(); ++i)
                s += (i ? ", " : " ") + device(tx.reset->presences[i].who);
        }
        if (!tx.reset->presences.empty() && !tx.reset->presence_seen()) s += " (the master did not look)";
        lines.push_back(s);
    } else {
        lines.push_back("(no reset)");
    }

    // ROM layer
    if (tx.rom_command) {
        const std::uint8_t cmd = *tx.rom_command;
        const char *name = rom_command_name(cmd);
        std::string s = name ? name : printf_string("ROM command %02X (unknown)", cmd);
        if (cmd == 0xF0 || cmd == 0xEC) {
            if (!tx.search.empty() && tx.search.front().bit && tx.search.front().complement) {
                s += ": no device answered";
            } else if (tx.rom) {
                s += " -> " + rom(*tx.rom);
            } else {
                s += printf_string(", stopped after %zu of 64 bits", tx.search.size());
            }
            std::string forks;
            for (std::size_t i = 0; i < tx.search.size(); ++i) {
                if (!tx.search[i].bit && !tx.search[i].complement) {
                    forks += (forks.empty() ? "" : ", ") + std::to_string(i);
                }
            }
            if (!forks.empty()) s += "; devices differ at bit " + forks;
            for (std::size_t i = 0; i < tx.search.size(); ++i) {
                if (tx.search[i].bit && tx.search[i].complement && i > 0) {
                    s += printf_string("; no answer at bit %zu", i);
                    break;
                }
            }
        } else if (cmd == 0x33) {
            s += tx.rom ? " <- " + rom(*tx.rom) : printf_string(", %u bits read", tx.read_bits);
        } else if (cmd == 0x55) {
            if (tx.rom) {
                s += " " + rom(*tx.rom);
                if (names_.rom && names_.rom(*tx.rom).empty()) s += ", no such sensor on the bus";
            } else {
                s += ", code incomplete";
            }
        }
        lines.push_back(s);
    }

    // function layer
    if (tx.function_command) {
        const std::uint8_t cmd = *tx.function_command;
        const char *name = function_command_name(cmd);
        std::string s = name ? name : printf_string("function command %02X (unknown)", cmd);
        const auto &rd = tx.data_read;
        switch (cmd) {
            case 0x44:
            case 0x48:
            case 0xB8:
                s += polls(tx.data_read_bits);
                break;
            case 0xB4:
                if (!tx.data_read_bits.empty())
                    s += tx.data_read_bits.front() ? ": external supply" : ": parasite power";
                break;
            case 0xBE:
                if (rd.empty()) break;
                s += " <- " + hex_bytes(rd);
                if (rd.size() >= 9) {
                    const bool crc = sim::crc8(rd.data(), 8) == rd[8];
                    const bool zeros =
                        std::all_of(rd.begin(), rd.begin() + 9, [](std::uint8_t b) { return b == 0; });
                    if (zeros) {
                        s += ", all zero: the line was held low (no reading)";
                    } else if (!crc) {
                        s += printf_string(", CRC BAD (bytes 0-7 give %02X)", sim::crc8(rd.data(), 8));
                    } else {
                        const auto raw = static_cast<std::int16_t>(rd[0] | rd[1] << 8);
                        s += printf_string(", CRC ok: %.4f C, %d-bit, TH %d, TL %d", raw / 16.0,
                                           9 + ((rd[4] >> 5) & 3), static_cast<std::int8_t>(rd[2]),
                                           static_cast<std::int8_t>(rd[3]));
                        // The firmware measures such a reading again: the part may have lost its power.
                        if (raw == 0x0550) s += " (85 C is also the power-on value)";
                    }
                } else {
                    s += printf_string(" (%zu of 9 bytes, no CRC)", rd.size());
                }
                break;
            case 0x4E: {
                const auto &w = tx.data_written;
                s += " -> " + hex_bytes(w);
                if (w.size() >= 3)
                    s += printf_string(": TH %d, TL %d, config %02X (%d-bit)", static_cast<std::int8_t>(w[0]),
                                       static_cast<std::int8_t>(w[1]), w[2], 9 + ((w[2] >> 5) & 3));
                else
                    s += printf_string(" (%zu of 3 bytes)", w.size());
                break;
            }
            default:
                if (!tx.data_written.empty()) s += " -> " + hex_bytes(tx.data_written);
                if (!rd.empty()) s += " <- " + hex_bytes(rd);
                break;
        }
        if (cmd != 0x4E && cmd != 0xBE && name && !tx.data_written.empty())
            s += ", then wrote " + hex_bytes(tx.data_written);
        lines.push_back(s);
    } else if (!tx.rom_command && (!tx.written.empty() || !tx.read.empty())) {
        std::string s = "bytes";
        if (!tx.written.empty()) s += " -> " + hex_bytes(tx.written);
        if (!tx.read.empty()) s += " <- " + hex_bytes(tx.read);
        lines.push_back(s);
    }
    if (tx.violations)
        lines.push_back(printf_string("%u timing violation%s", tx.violations, tx.violations == 1 ? "" : "s"));

    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i)
        out += (i ? kIndent : stamp(tx.start) + "  ") + lines[i] + "\n";
    return out;
}

std::string TraceFormatter::finding(const sim::Finding &f) const {
    std::string s = stamp(f.when) + "  " + (sim::is_margin(f.window) ? "margin: " : "VIOLATION: ") +
                    sim::to_string(f.window) + " " + us(f.figure);
    if (f.max != 0)
        s += ", window " + us(f.min) + ".." + us(f.max);
    else if (f.min != 0)
        s += ", minimum " + us(f.min);
    return s + "\n";
}

BusTrace::BusTrace(sim::OneWireLine &line, std::FILE *out, TraceNames names)
    : line_(line), out_(out), tty_(::isatty(::fileno(out)) == 1), fmt_(std::move(names)) {
    line_.recorder().on_transaction([this](const sim::Transaction &tx) { on_transaction(tx); });
    line_.checker().on_finding([this](const sim::Finding &f) { on_finding(f); });
}

BusTrace::~BusTrace() {
    finish();
    line_.recorder().on_transaction({});
    line_.checker().on_finding({});
}

void BusTrace::write(const std::string &text) {
    if (write_error_ != 0) return;
    if (tty_) {
        // A terminal in raw mode (the console's) does not turn "\n" into a new line.
        std::string crlf;
        for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        std::fputs(crlf.c_str(), out_);
    } else {
        std::fputs(text.c_str(), out_);
    }
    if (std::fflush(out_) != 0 || std::ferror(out_)) write_error_ = errno != 0 ? errno : EIO;
}

void BusTrace::on_transaction(const sim::Transaction &tx) {
    ++transactions_;
    std::string text = fmt_.transaction(tx);
    write(text);
    emit_findings(tx.end);
}

void BusTrace::on_finding(const sim::Finding &f) {
    if (sim::is_margin(f.window)) {
        // A margin the firmware keeps by design shows up at every reset: say it once per kind.
        if (margins_[f.window]++ != 0) return;
    } else {
        ++violations_;
    }
    pending_.push_back(f);
}

void BusTrace::emit_findings(sim::Nanos up_to) {
    std::string text;
    auto keep = std::stable_partition(pending_.begin(), pending_.end(),
                                      [up_to](const sim::Finding &f) { return f.when > up_to; });
    // A shorted or stuck line breaks the same window in every slot: show the
    // first few of such a run and count the rest.
    constexpr long kShownPerRun = 3;
    for (auto it = keep; it != pending_.end();) {
        auto run_end = it;
        while (run_end != pending_.end() && run_end->window == it->window) ++run_end;
        const long n = run_end - it;
        for (auto f = it; f != run_end && f - it < kShownPerRun; ++f) text += fmt_.finding(*f);
        if (n > kShownPerRun) {
            text += std::string(kIndent) + "... " + std::to_string(n - kShownPerRun) +
                    " more of the same, the last at" + TraceFormatter::stamp(std::prev(run_end)->when) + "\n";
        }
        if (sim::is_margin(it->window))
            text += std::string(kIndent) + "(further margins of this kind are counted)\n";
        it = run_end;
    }
    pending_.erase(keep, pending_.end());
    if (!text.empty()) write(text);
}

void BusTrace::finish() {
    if (finished_) return;
    finished_ = true;
    line_.recorder().finish();
    emit_findings(UINT64_MAX);
    std::string s = "trace: " + std::to_string(transactions_) + " transactions, " +
                    std::to_string(violations_) + " timing violations";
    for (const auto &[w, n] : margins_) s += ", " + std::to_string(n) + " x margin " + sim::to_string(w);
    write(s + "\n");
}

}  // namespace kestrel::tools
