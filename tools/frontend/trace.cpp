/*
 * Turns recorded bus transactions and timing findings into log text, and writes that text while
 * the run goes on. Small decoders first turn raw bits and bytes into plain structs; wording
 * helpers and the formatter then build lines from them without touching any stream. The bus writer
 * registers callbacks on a line: a closed transaction is formatted and written at once, while
 * findings wait in a list until the transaction that covers them has been printed. Closing it
 * flushes what is left and adds the totals, and must happen while the line still exists.
 */
#include "trace.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <iterator>

#include "onewire/ds18s20.h"
#include "onewire/rom.h"
#include "time/format.h"

namespace kestrel::tools {

namespace {

constexpr const char *kIndent = "              ";  // the width of a stamp and its two spaces

std::string printf_string(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printf_string(const char *fmt, ...) {
    // Text beyond 255 characters is cut off, so byte dumps of open length are appended by the
    // callers as strings and not passed through here.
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

/* What the status read slots after a command that makes the part busy said. */
std::string polls(const std::vector<bool> &bits) {
    // No read slots at all means the master never polled, which is worded as nothing, unlike polls
    // that all came back busy.
    if (bits.empty()) return "";
    const Polls p = polls_of(bits);
    if (!p.busy) return printf_string(", %zu polls, all busy", p.count);
    std::string s =
        *p.busy == 0 ? ", done at the first poll" : printf_string(", busy for %zu polls, then done", *p.busy);
    // The poll that read "done" is counted neither as busy nor as extra. Bits 0,0,1,1 give a count
    // of 4 and busy 2, so 4 - 2 - 1 = 1 more poll.
    const std::size_t after = p.count - *p.busy - 1;
    if (after) s += printf_string(" (%zu more polls)", after);
    return s;
}

// The order of the checks matters: nine zero bytes carry a matching CRC, since the CRC of zeros is
// zero, so the all-zero case must be caught before the CRC is believed. Temperature and settings
// are worded only once the CRC has matched.
std::string scratchpad_words(const std::vector<std::uint8_t> &rd) {
    if (rd.empty()) return "";
    std::string s = " <- " + hex_bytes(rd);
    const Ds18b20Scratchpad sp = ds18b20_scratchpad(rd);
    if (sp.bytes < 9) return s + printf_string(" (%zu of 9 bytes, no CRC)", sp.bytes);
    if (sp.all_zero) return s + ", all zero: the line was held low (no reading)";
    if (!sp.crc_ok) return s + printf_string(", CRC BAD (bytes 0-7 give %02X)", sp.crc);
    s += printf_string(", CRC ok: %.4f C, %d-bit, TH %d, TL %d", sp.celsius, sp.resolution, sp.th, sp.tl);
    // The firmware measures such a reading again: the part may have lost its power.
    if (sp.power_on_value) s += " (85 C is also the power-on value)";
    return s;
}

std::string ds18s20_words(const std::vector<std::uint8_t> &rd) {
    if (rd.empty()) return "";
    std::string s = " <- " + hex_bytes(rd);
    const Ds18s20Scratchpad sp = ds18s20_scratchpad(rd);
    if (sp.bytes < 9) return s + printf_string(" (%zu of 9 bytes, no CRC)", sp.bytes);
    if (sp.all_zero) return s + ", all zero: the line was held low (no reading)";
    if (!sp.crc_ok) return s + printf_string(", CRC BAD (bytes 0-7 give %02X)", sp.crc);
    s += printf_string(", CRC ok: %.1f C in half degrees (%.4f C by its counts), TH %d, TL %d", sp.celsius,
                       sp.extended, sp.th, sp.tl);
    if (sp.power_on_value) s += " (85 C is also the power-on value)";
    return s;
}

// Two bytes are enough for this family, which takes no configuration byte here. Bytes after the
// second appear in the hex dump but are not put into words. The casts make the limits signed: F6
// reads as -10.
std::string ds18s20_settings_words(const std::vector<std::uint8_t> &w) {
    std::string s = " -> " + hex_bytes(w);
    if (w.size() < 2) return s + printf_string(" (%zu of 2 bytes)", w.size());
    return s +
           printf_string(": TH %d, TL %d", static_cast<std::int8_t>(w[0]), static_cast<std::int8_t>(w[1]));
}

/* How a family's scratchpad and settings read in the log; none: the bytes. */
struct DataWords {
    std::uint8_t family;
    std::string (*scratchpad)(const std::vector<std::uint8_t> &);
    std::string (*settings)(const std::vector<std::uint8_t> &);
};
// Declared ahead of its body because the table below needs its address.
std::string settings_words(const std::vector<std::uint8_t> &w);
const DataWords kDataWords[] = {
    {sim::ow::kFamilyDs18b20, scratchpad_words, settings_words},
    {0x22, scratchpad_words, settings_words},  // DS1822: the DS18B20's format
    {sim::ow::kFamilyDs18s20, ds18s20_words, ds18s20_settings_words},
};
// Returns nullptr for a null family and for one without a row; the caller then falls back to a
// plain hex dump.
const DataWords *data_words(const sim::ow::Family *f) {
    for (const DataWords &d : kDataWords) {
        if (f && d.family == f->code) return &d;
    }
    return nullptr;
}

std::string settings_words(const std::vector<std::uint8_t> &w) {
    std::string s = " -> " + hex_bytes(w);
    const Ds18b20Settings set = ds18b20_settings(w);
    if (set.bytes < 3) return s + printf_string(" (%zu of 3 bytes)", set.bytes);
    return s +
           printf_string(": TH %d, TL %d, config %02X (%d-bit)", set.th, set.tl, set.config, set.resolution);
}

}  // namespace

// With a ROM code known, its first byte alone decides the family; if that family is not in the
// table, the command code is not used to guess another one. The command then stays nullptr, and
// callers must test it before use.
std::optional<FunctionRef> function_of(const sim::Transaction &tx) {
    if (!tx.function_command) return std::nullopt;
    FunctionRef f;
    f.code = *tx.function_command;
    // MATCH ROM and READ ROM name the part; after SKIP ROM only the code itself can tell.
    f.family = tx.rom ? sim::ow::family((*tx.rom)[0]) : sim::ow::only_family_with(f.code);
    if (f.family) f.command = sim::ow::find(f.family->functions, f.code);
    return f;
}

// A 1 bit means done. Bits 0,0,1 give busy = 2; 1 gives busy = 0; 0,0 leaves busy empty, which is
// distinct from zero.
Polls polls_of(const std::vector<bool> &bits) {
    Polls p;
    p.count = bits.size();
    const auto first_one = std::find(bits.begin(), bits.end(), true);
    if (first_one != bits.end()) p.busy = static_cast<std::size_t>(first_one - bits.begin());
    return p;
}

namespace {

/* What a thermometer's nine bytes share, whichever the family: false if cut short. */
template <class Pad>
bool read_pad(Pad &sp, const std::vector<std::uint8_t> &rd) {
    sp.bytes = rd.size();
    // Fields after the byte count keep their defaults on a short read, so callers must look at the
    // count first.
    if (rd.size() < 9) return false;
    // Bytes past the ninth are ignored here and in the CRC check, though they still count in the
    // size.
    sp.all_zero = std::all_of(rd.begin(), rd.begin() + 9, [](std::uint8_t b) { return b == 0; });
    sp.crc = sim::crc8(rd.data(), 8);
    sp.crc_ok = sp.crc == rd[8];
    // Low byte first; the cast brings back the sign. Bytes 5E FF make FF5E, which is -162, or
    // -10.125 C at 16 counts a degree.
    sp.raw = static_cast<std::int16_t>(rd[0] | rd[1] << 8);
    sp.th = static_cast<std::int8_t>(rd[2]);
    sp.tl = static_cast<std::int8_t>(rd[3]);
    return true;
}

}  // namespace

// The values are filled in even when the CRC does not match, so a caller must check crc_ok before
// trusting them.
Ds18b20Scratchpad ds18b20_scratchpad(const std::vector<std::uint8_t> &rd) {
    Ds18b20Scratchpad sp;
    if (!read_pad(sp, rd)) return sp;
    // One count is 1/16 degree: 0191 is 401, or 25.0625 C.
    sp.celsius = sp.raw / 16.0;
    // Bits 5 and 6 of the configuration byte select 9 to 12 bits: 1F gives 9, 7F gives 12.
    sp.resolution = 9 + ((rd[4] >> 5) & 3);
    sp.power_on_value = sp.raw == 0x0550;
    return sp;
}

Ds18s20Scratchpad ds18s20_scratchpad(const std::vector<std::uint8_t> &rd) {
    Ds18s20Scratchpad sp;
    if (!read_pad(sp, rd)) return sp;
    sp.celsius = sp.raw / 2.0;
    // A zero count would divide by zero on the next line; 16 stands in for it.
    const int per_c = rd[7] != 0 ? rd[7] : 16;
    // The shift drops the half-degree bit before the counts refine the reading. With raw 50, 12
    // remaining and 16 per degree: 25 - 0.25 + 4/16 = 25.0 C.
    sp.extended = (sp.raw >> 1) - 0.25 + double(per_c - rd[6]) / per_c;
    sp.power_on_value = sp.raw == 0x00AA;
    return sp;
}

Ds18b20Settings ds18b20_settings(const std::vector<std::uint8_t> &w) {
    Ds18b20Settings set;
    set.bytes = w.size();
    if (w.size() < 3) return set;
    set.th = static_cast<std::int8_t>(w[0]);
    set.tl = static_cast<std::int8_t>(w[1]);
    set.config = w[2];
    set.resolution = 9 + ((w[2] >> 5) & 3);
    return set;
}

TraceFormatter::TraceFormatter(TraceNames names) : names_(std::move(names)) {}

std::string TraceFormatter::stamp(sim::Nanos t) {
    // Nanoseconds to seconds: 1204512000 prints as 1.204512 behind four spaces. The width is a
    // minimum, so from 100000 seconds on the stamp outgrows the indent of the following lines.
    return printf_string("%12.6f", static_cast<double>(t) / 1e9);
}

const char *TraceFormatter::rom_command_name(std::uint8_t cmd) {
    const sim::ow::Command *c = sim::ow::rom_command(cmd);
    return c ? c->name : nullptr;
}

const char *TraceFormatter::function_command_name(const sim::Transaction &tx) {
    const auto f = function_of(tx);
    return f && f->command ? f->command->name : nullptr;
}

// A family that is given but not in the table yields nullptr; the search by code alone is used
// only when no family is given.
const char *TraceFormatter::function_command_name(std::uint8_t cmd, std::optional<std::uint8_t> family) {
    const sim::ow::Family *f = family ? sim::ow::family(*family) : sim::ow::only_family_with(cmd);
    const sim::ow::Command *c = f ? sim::ow::find(f->functions, cmd) : nullptr;
    return c ? c->name : nullptr;
}

// The comparison is exact, and when several families share a name the first one in table order
// supplies the code.
std::optional<std::uint8_t> TraceFormatter::function_command_code(std::string_view name) {
    for (const sim::ow::Family &f : sim::ow::families()) {
        for (const sim::ow::Command &c : f.functions) {
            if (name == c.name) return c.code;
        }
    }
    return std::nullopt;
}

std::string TraceFormatter::device(sim::DriverId id) const {
    std::string n = names_.device ? names_.device(id) : std::string();
    return n.empty() ? "device " + std::to_string(id) : n;
}

std::string TraceFormatter::rom(const sim::RomCode &code) const {
    std::string s = sim::to_hex(code);
    const std::string who = names_.rom ? names_.rom(code) : std::string();
    if (!who.empty()) s += " (" + who + ")";
    // The CRC verdict is added whether or not the code has a name, so a misread code stands out in
    // the log.
    if (!sim::rom_crc_ok(code))
        s += printf_string(", CRC bad (bytes 0-6 give %02X)", sim::crc8(code.data(), 7));
    else
        s += ", CRC ok";
    return s;
}

// Builds one line per layer (reset, ROM command, function command, violations) and joins them at
// the end, so that just the first line carries the stamp. A layer the transaction lacks adds no
// line, except a missing reset, which is stated.
std::string TraceFormatter::transaction(const sim::Transaction &tx) const {
    std::vector<std::string> lines;

    // reset and presence
    if (tx.reset) {
        std::string s = "reset " + sim::us_trim_unit(tx.reset->low);
        // An unknown driver in the first record marks a pulse seen on the wire without knowing who
        // sent it, so its timing is printed in place of device names.
        const bool captured =
            !tx.reset->presences.empty() && tx.reset->presences.front().who == sim::kUnknownDriver;
        if (tx.reset->presences.empty()) {
            s += tx.reset->presence_seen() ? ", presence seen" : ", no presence";
        } else if (captured) {
            // A capture of the line: one low for every part that answered.
            const sim::PresenceRecord &p = tx.reset->presences.front();
            s += ", presence after " + sim::us_trim_unit(p.delay) +
                 (p.length ? ", " + sim::us_trim_unit(*p.length) + " long" : ", to the end of the capture");
        } else {
            s += ", presence:";
            for (std::size_t i = 0; i < tx.reset->presences.size(); ++i)
                s += (i ? ", " : " ") + device(tx.reset->presences[i].who);
        }
        // Parts did answer, but the master's own sampling did not catch it. A capture is left out,
        // as are resets without any pulse, which were worded above.
        if (!captured && !tx.reset->presences.empty() && !tx.reset->presence_seen())
            s += " (the master did not look)";
        lines.push_back(s);
    } else {
        lines.push_back("(no reset)");
    }

    // ROM layer
    if (tx.rom_command) {
        const std::uint8_t code = *tx.rom_command;
        const sim::ow::Command *cmd = sim::ow::rom_command(code);
        // An unknown ROM command is treated as leading straight to the function layer, so none of
        // the branches below adds details to it.
        const sim::ow::Then then = cmd ? cmd->then : sim::ow::Then::Function;
        std::string s = cmd ? cmd->name : printf_string("ROM command %02X (unknown)", code);
        if (cmd && then == sim::ow::Then::Search) {
            // In a search, each position is read as a bit and its complement. Reading 1 and 1
            // means nobody pulled the line low; at the first position that means no device took
            // part.
            if (!tx.search.empty() && tx.search.front().bit && tx.search.front().complement) {
                s += ": no device answered";
            } else if (tx.rom) {
                s += " -> " + rom(*tx.rom);
            } else {
                s += printf_string(", stopped after %zu of 64 bits", tx.search.size());
            }
            std::string forks;
            for (std::size_t i = 0; i < tx.search.size(); ++i) {
                // Reading 0 and 0 means parts with both values are still taking part, so the
                // search has to choose a branch here. The positions are counted from 0.
                if (!tx.search[i].bit && !tx.search[i].complement) {
                    forks += (forks.empty() ? "" : ", ") + std::to_string(i);
                }
            }
            if (!forks.empty()) s += "; devices differ at bit " + forks;
            for (std::size_t i = 0; i < tx.search.size(); ++i) {
                // Position 0 is skipped because it was already worded as no device answering. Only
                // the first later position is reported, as the parts have dropped out from there
                // on.
                if (tx.search[i].bit && tx.search[i].complement && i > 0) {
                    s += printf_string("; no answer at bit %zu", i);
                    break;
                }
            }
        } else if (cmd && then == sim::ow::Then::RomOut) {
            s += tx.rom ? " <- " + rom(*tx.rom) : printf_string(", %u bits read", tx.read_bits);
        } else if (cmd && then == sim::ow::Then::RomIn) {
            if (tx.rom) {
                s += " " + rom(*tx.rom);
                // Said only when a naming callback exists; without one, nothing is known about
                // which codes are on the bus.
                if (names_.rom && names_.rom(*tx.rom).empty()) s += ", no such sensor on the bus";
            } else {
                s += ", code incomplete";
            }
        }
        lines.push_back(s);
    }

    // function layer
    if (const auto f = function_of(tx)) {
        // From most to least known: the command's name, a known family without such a command, an
        // addressed part of an unknown family, and last a code with no ROM to place it.
        std::string s =
            f->command          ? std::string(f->command->name)
            : f->family_known() ? printf_string("function command %02X (unknown)", f->code)
            : tx.rom ? printf_string("function command %02X (family %02X not known)", f->code, (*tx.rom)[0])
                     : printf_string("function command %02X (unknown)", f->code);
        const DataWords *words = data_words(f->family);
        // An unknown command counts as plain data, so its bytes are still shown in hex.
        const sim::ow::Then then = f->command ? f->command->then : sim::ow::Then::Data;
        if (then == sim::ow::Then::BusyPolls) {
            s += polls(tx.data_read_bits);
        } else if (then == sim::ow::Then::SupplyPoll) {
            // The first slot alone decides: 1 is external supply, 0 is parasite power. With no
            // slot read, nothing is claimed.
            if (!tx.data_read_bits.empty())
                s += tx.data_read_bits.front() ? ": external supply" : ": parasite power";
        } else if (words && f->code == sim::ow::kReadScratchpad) {
            s += words->scratchpad(tx.data_read);
        } else if (words && f->code == sim::ow::kWriteScratchpad) {
            s += words->settings(tx.data_written);
        } else {
            if (!tx.data_written.empty()) s += " -> " + hex_bytes(tx.data_written);
            if (!tx.data_read.empty()) s += " <- " + hex_bytes(tx.data_read);
        }
        // Plain data commands had their written bytes handled above; this adds bytes sent after a
        // command whose answer is polled.
        if (then != sim::ow::Then::Data && !tx.data_written.empty())
            s += ", then wrote " + hex_bytes(tx.data_written);
        lines.push_back(s);
    } else if (!tx.rom_command && (!tx.written.empty() || !tx.read.empty())) {
        // Bytes that could not be assigned to a ROM or function command are still logged raw.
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
                    sim::to_string(f.window) + " " + sim::us_trim_unit(f.figure);
    // A zero maximum means the window has no upper limit, so only the minimum is printed; with
    // both zero the figure stands alone.
    if (f.max != 0)
        s += ", window " + sim::us_trim_unit(f.min) + ".." + sim::us_trim_unit(f.max);
    else if (f.min != 0)
        s += ", minimum " + sim::us_trim_unit(f.min);
    return s + "\n";
}

BusTrace::BusTrace(sim::OneWireLine &line, std::FILE *out, TraceNames names)
    : line_(line), out_(out), tty_(::isatty(::fileno(out)) == 1), fmt_(std::move(names)) {
    // The callbacks hold this object's address, which is why it cannot be copied and why the
    // destructor takes them off again.
    line_.recorder().on_transaction([this](const sim::Transaction &tx) { on_transaction(tx); });
    line_.checker().on_finding([this](const sim::Finding &f) { on_finding(f); });
}

BusTrace::~BusTrace() {
    // Must come before the callbacks are removed, since closing the last transaction reports
    // through them.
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
    // The flush pushes buffered text out so that a failure shows now, and the stream's error flag
    // also covers the unchecked fputs calls. EIO stands in if errno is 0, because 0 means no error
    // here.
    if (std::fflush(out_) != 0 || std::ferror(out_)) write_error_ = errno != 0 ? errno : EIO;
}

void BusTrace::on_transaction(const sim::Transaction &tx) {
    ++transactions_;
    std::string text = fmt_.transaction(tx);
    write(text);
    // Findings come after the transaction's own lines; those later than its end stay pending for
    // the next one.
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
    // Findings still to come move to the front and those due to the back, both in their old order.
    // With a limit of 100, times 40, 120, 90 become 120 | 40, 90.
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
        // A run of 10 equal findings prints 3 lines and then "... 7 more of the same". The stamp's
        // left padding provides the space after "at".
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
    // Set before any work, so the destructor's call after an explicit one does not write a second
    // summary.
    finished_ = true;
    // Closing the open transaction calls back into this object, so it has to precede the final
    // flush and the totals. The largest time value then releases all pending findings.
    line_.recorder().finish();
    emit_findings(UINT64_MAX);
    std::string s = "trace: " + std::to_string(transactions_) + " transactions, " +
                    std::to_string(violations_) + " timing violations";
    for (const auto &[w, n] : margins_) s += ", " + std::to_string(n) + " x margin " + sim::to_string(w);
    write(s + "\n");
}

}  // namespace kestrel::tools
