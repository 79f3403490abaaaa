/*
 * Turns a logic-analyser capture of a 1-Wire line into level edges and feeds them to the bus
 * recorder as if they had been seen on a simulated line. CaptureReader opens a VCD file, or runs
 * sigrok-cli to get one through a pipe, and its constructor already parses the definitions and the
 * starting level. After that next() pulls words through raw_edge() and take() on demand, so a long
 * capture is never held whole. CaptureDecoder moves its own clock along with the edges. The order
 * is start with the reader's initial level, feed each edge, then finish with the reader's end
 * time, as decode_capture() does.
 */
#include "capture.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace kestrel::tools {

namespace {

/* "1", "us" or "1us": a VCD time unit's length in ns, or nothing. */
std::optional<long double> unit_ns(const std::string &unit) {
    static const std::pair<const char *, long double> units[] = {{"s", 1e9L},  {"ms", 1e6L},  {"us", 1e3L},
                                                                 {"ns", 1.0L}, {"ps", 1e-3L}, {"fs", 1e-6L}};
    for (const auto &[name, ns] : units) {
        if (unit == name) return ns;
    }
    return std::nullopt;
}

/* sigrok's comment says "... at 24 MHz": the analyser's rate. */
double rate_in_comment(const std::string &comment) {
    // Returns 0 when no usable rate is found, and read_header() then falls back on the timescale.
    // "at 24 MHz" parses as 24, then the unit makes it 24e6.
    const std::size_t at = comment.find(" at ");
    if (at == std::string::npos) return 0;
    char *end = nullptr;
    const double v = std::strtod(comment.c_str() + at + 4, &end);
    if (end == comment.c_str() + at + 4 || v <= 0) return 0;
    while (*end == ' ') ++end;
    const std::string unit(end, std::min<std::size_t>(3, std::strlen(end)));
    if (unit.starts_with("GHz")) return v * 1e9;
    if (unit.starts_with("MHz")) return v * 1e6;
    if (unit.starts_with("kHz")) return v * 1e3;
    if (unit.starts_with("Hz")) return v;
    return 0;
}

std::string us_text(double us) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g us", us);
    return buf;
}

}  // namespace

// Empty for an unknown rate or one of 4 MHz and more. Below that the sample period picks the
// second half of the text: 500 kHz gives 2 us, where whole lows can go missing, while 1 MHz gives
// exactly 1 us and takes the glitch wording.
std::string rate_limits(double rate) {
    if (rate <= 0 || rate >= 4e6) return "";
    const double period_us = 1e6 / rate;
    const std::string p = us_text(period_us);
    std::string s = "at " + us_text(period_us) + " a sample every figure is known to +-" + p +
                    ", and a window's edge (tLOW1 15 us, tRDV 15 us, tSLOT 60 us) is told only to " + p;
    if (period_us > 1.0)
        s += "; a low or a recovery shorter than " + p +
             " may not show at all (write-1 and read slots lost, the 1 us minima of tLOW1, tINIT and tREC "
             "not checked)";
    else
        s += "; a glitch cannot be told from a 1 us low, nor a low under 1 us (a broken tLOW1 minimum) from "
             "one "
             "of 1 us";
    return s;
}

CaptureReader::CaptureReader(const std::string &path, const CaptureOptions &options)
    : options_(options), buf_(1 << 16) {
    // Set before anything can fail, as fail() puts this path in front of its message.
    info_.path = path;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) fail(std::string("cannot read: ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) fail("not a regular file (a capture is a .vcd or .sr file)");
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) fail(std::string("cannot read: ") + std::strerror(errno));
    char magic[2] = {0, 0};
    // A zip starts with "PK". A file too short to hold both bytes counts as text and is left for
    // read_header() to refuse.
    const bool zip = std::fread(magic, 1, 2, f) == 2 && magic[0] == 'P' && magic[1] == 'K';
    if (!zip) {
        // The two bytes read for the check belong to the VCD text, so go back to them.
        std::rewind(f);
        in_ = f;
    } else {
        // A sigrok session (a zip of raw samples): sigrok-cli writes it as a VCD for us.
        std::fclose(f);
        int fds[2];
        if (::pipe(fds) != 0) fail(std::string("cannot start sigrok-cli: ") + std::strerror(errno));
        // The child's standard output becomes the pipe. The parent must close its own copy of the
        // write end, or its reads would never see the end of the file after the child has exited.
        child_ = ::fork();
        if (child_ < 0) fail(std::string("cannot start sigrok-cli: ") + std::strerror(errno));
        if (child_ == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            ::close(fds[0]);
            ::close(fds[1]);
            const char *argv[] = {options_.sigrok.c_str(), "-i", path.c_str(), "-O", "vcd", nullptr};
            ::execvp(argv[0], const_cast<char *const *>(argv));
            ::_exit(127);
        }
        ::close(fds[1]);
        in_ = ::fdopen(fds[0], "rb");
        info_.from_sigrok = true;
    }
    read_header();
}

CaptureReader::~CaptureReader() {
    if (in_) std::fclose(in_);
    // raw_edge() sets child_ to -1 once it has waited for the process, so a number that may since
    // belong to another process is not signalled here.
    if (child_ > 0) {
        ::kill(child_, SIGTERM);  // a reader that stopped early: sigrok-cli need not go on
        ::waitpid(child_, nullptr, 0);
    }
}

void CaptureReader::fail(const std::string &why) const {
    throw CaptureError(info_.path + ": " + why);
}

// Gives the next word between white space, a pushed-back one first. A last word with no white
// space after it still counts; false means that nothing is left.
bool CaptureReader::token(std::string &out) {
    out.clear();
    if (!pushed_.empty()) {
        // `out` was just cleared, so the swap also empties pushed_ and the word is given out once.
        out.swap(pushed_);
        return true;
    }
    while (true) {
        if (pos_ == len_) {
            len_ = std::fread(buf_.data(), 1, buf_.size(), in_);
            pos_ = 0;
            if (len_ == 0) return !out.empty();
        }
        const char c = buf_[pos_++];
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
            if (!out.empty()) return true;
            continue;
        }
        // Bounds the memory spent on a file without white space, such as binary data.
        if (out.size() > 4096) fail("a word longer than any of a VCD file: not a VCD");
        out += c;
    }
}

void CaptureReader::read_header() {
    std::string tok, comment;
    std::vector<std::pair<std::string, std::string>> vars;  // (code, name) of 1-bit wires
    bool defs_done = false, any = false;
    while (token(tok)) {
        any = true;
        if (tok[0] != '$') fail("'" + tok + "' before the end of the definitions: not a VCD file");
        std::vector<std::string> words;
        const std::string keyword = tok;
        if (keyword == "$enddefinitions") {
            while (token(tok) && tok != "$end") {
            }
            defs_done = true;
            break;
        }
        while (token(tok) && tok != "$end") words.push_back(tok);
        if (keyword == "$timescale") {
            std::string all;
            // Joined without spaces, so "10 us" and "10us" read the same: digits "10", unit "us",
            // and a tick of 10 * 1000 = 10000 ns.
            for (const auto &w : words) all += w;
            std::size_t digits = 0;
            while (digits < all.size() && std::isdigit(static_cast<unsigned char>(all[digits]))) ++digits;
            const auto unit = unit_ns(all.substr(digits));
            const std::string number = all.substr(0, digits);
            if (!unit || (number != "1" && number != "10" && number != "100"))
                fail("timescale '" + all + "' is not 1, 10 or 100 s, ms, us, ns, ps or fs");
            tick_ns_ = std::stold(number) * *unit;
            info_.timescale = number + " " + all.substr(digits);
        } else if (keyword == "$comment") {
            for (const auto &w : words) comment += w + " ";
        } else if (keyword == "$var") {
            // For "$var wire 1 ! onewire $end" the words are wire, 1, !, onewire: width at 1, code
            // at 2, name at 3. Wider variables are passed over.
            if (words.size() >= 4 && words[1] == "1") vars.emplace_back(words[2], words[3]);
        }
    }
    if (!any) fail(info_.from_sigrok ? "sigrok-cli could not read it (see its message above)" : "empty file");
    if (!defs_done) fail("no $enddefinitions: not a whole VCD file");
    if (info_.timescale.empty()) info_.timescale = "1 s";  // VCD's own default
    for (const auto &v : vars) info_.channels.push_back(v.second);
    if (vars.empty()) fail("no 1-bit channel");
    std::string want = options_.channel;
    if (want.empty()) {
        // With no channel asked for, "onewire" wins, then a sole channel; with several others the
        // choice is left to the user rather than guessed.
        const bool has_default =
            std::any_of(vars.begin(), vars.end(), [](const auto &v) { return v.second == "onewire"; });
        if (has_default) {
            want = "onewire";
        } else if (vars.size() == 1) {
            want = vars[0].second;
        } else {
            std::string list;
            for (const auto &v : vars) list += (list.empty() ? "" : ", ") + v.second;
            fail("channels " + list + ": name the 1-Wire line with --channel");
        }
    }
    const auto it = std::find_if(vars.begin(), vars.end(), [&](const auto &v) { return v.second == want; });
    if (it == vars.end()) {
        std::string list;
        for (const auto &v : vars) list += (list.empty() ? "" : ", ") + v.second;
        fail("no channel '" + want + "' (the file has " + list + ")");
    }
    code_ = it->first;
    info_.channel = want;
    // Stands in when no comment names a rate: a tick of 10 ns counts as 1e8 samples a second.
    const double per_tick = 1e9 / static_cast<double>(tick_ns_);
    info_.sample_rate = rate_in_comment(comment);
    if (info_.sample_rate <= 0) info_.sample_rate = per_tick;
    // The values up to the second timestamp are the capture's start.
    while (token(tok)) {
        // A repeat of the first timestamp still belongs to the start. In "#0 1! #0 0! #50 1!" the
        // initial level is low, and #50 is pushed back so that raw_edge() sets the time from it
        // before the change that follows.
        if (tok[0] == '#' && started_ && stamp(tok) != info_.start) {
            pushed_ = tok;
            break;
        }
        take(tok);
    }
    header_values_ = false;
}

sim::Nanos CaptureReader::stamp(const std::string &tok) const {
    char *end = nullptr;
    const unsigned long long k = std::strtoull(tok.c_str() + 1, &end, 10);
    if (end == tok.c_str() + 1 || *end != '\0') fail("timestamp '" + tok + "' is not a number");
    // Rounds the absolute time, not a step, so errors don't add up: 12345 ticks of 1 ps become 12
    // ns.
    return static_cast<sim::Nanos>(std::llround(static_cast<long double>(k) * tick_ns_));
}

// Handles one word and yields an edge only when the chosen channel really changes level after the
// header. `tok` may be overwritten, since a vector's identifier is a word of its own that has to
// be consumed with it.
std::optional<CaptureEdge> CaptureReader::take(std::string &tok) {
    const char c = tok[0];
    if (c == '#') {
        const sim::Nanos t = stamp(tok);
        if (!started_) {
            info_.start = t;
            started_ = true;
        } else if (t < now_) {
            fail("timestamp " + tok + " goes back in time");
        }
        // end_ follows timestamps without a change too, so a quiet tail counts towards the
        // capture's length.
        now_ = end_ = t;
        return std::nullopt;
    }
    if (c == '$') return std::nullopt;  // $dumpvars, $end, $dumpon, ...
    if (c == 'b' || c == 'B' || c == 'r' || c == 'R') {
        token(tok);  // a vector's or a real's identifier: not the line
        return std::nullopt;
    }
    if (c != '0' && c != '1' && c != 'x' && c != 'X' && c != 'z' && c != 'Z')
        fail("'" + tok + "' is no value change");
    // The whole rest of the word must match: with code "!", the word "1!!" is another channel's.
    if (tok.compare(1, std::string::npos, code_) != 0) return std::nullopt;
    if (c == 'x' || c == 'X') return std::nullopt;  // unknown: the line is taken to keep its level
    const bool level = c != '0';                    // z: released, the pull-up holds it high
    if (header_values_) {
        // The last value in the header wins. All three levels start equal, so the first edge is
        // judged against the true start.
        level_ = initial_ = emitted_level_ = level;
        return std::nullopt;
    }
    // Repeated values are dropped here, so successive raw edges alternate in level, which next()
    // relies on to pair a pulse's two ends.
    if (level == level_) return std::nullopt;
    level_ = level;
    return CaptureEdge{now_, level};
}

std::optional<CaptureEdge> CaptureReader::raw_edge() {
    std::string tok;
    while (token(tok)) {
        if (auto e = take(tok)) return e;
    }
    if (child_ > 0) {
        int status = 0;
        ::waitpid(child_, &status, 0);
        child_ = -1;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
            fail("reading a .sr file needs sigrok-cli (Debian package sigrok-cli)");
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            fail("sigrok-cli could not read it to the end (see its message above)");
    }
    return std::nullopt;
}

// Holds one edge back until the following one shows how long its level lasted. With a glitch limit
// of 100 ns, low at 1000 and high at 1060 both vanish; low at 2000 and high at 2100 are kept, as
// 100 is not below the limit. Short highs go the same way as short lows.
bool CaptureReader::next(CaptureEdge &edge) {
    if (done_) return false;
    while (true) {
        if (!held_) {
            held_ = raw_edge();
            if (!held_) {
                done_ = true;
                return false;
            }
            if (held_->level == emitted_level_) held_.reset();  // the other half of a dropped pulse
            continue;
        }
        const std::optional<CaptureEdge> after = raw_edge();
        if (after && after->t - held_->t < options_.glitch) {
            ++glitches_;
            if (!first_glitch_) first_glitch_ = held_->t;
            held_.reset();  // the pulse and its end both go
            continue;
        }
        edge = *held_;
        emitted_level_ = edge.level;
        held_ = after;
        // The last edge has no successor to measure it by, so it is given out as it is.
        if (!after) done_ = true;
        return true;
    }
}

CaptureDecoder::CaptureDecoder(double sample_rate, std::size_t history) {
    sim::Recorder &r = line_.recorder();
    r.set_keep_edges(false);  // the table's reset-sample rows need the master's samples: not on the line
    r.set_history_limit(history);
    // The sample period in whole ns, rounded: 24 MHz gives 42. An unknown rate is passed as 0.
    r.set_waveform_only(true, sample_rate > 0 ? static_cast<sim::Nanos>(1e9 / sample_rate + 0.5) : 0);
}

void CaptureDecoder::feed(const CaptureEdge &e) {
    // Falls are ignored while skipping, and the rise that ends it is not fed either: the recorder
    // would see the end of a low whose beginning it never had.
    if (skipping_) {
        if (e.level) {
            skipping_ = false;
            first_rise_ = e.t;
        }
        return;
    }
    // The clock is brought up to the edge before the recorder gets it, and the max keeps it from
    // being moved back.
    clock_.advance_to(std::max(clock_.now(), e.t));
    line_.recorder().feed(sim::LineEvent{sim::LineEvent::Kind::Level, e.t, sim::kUnknownDriver,
                                         sim::PinDrive::Released, sim::DriveCause::None, e.level});
}

void CaptureDecoder::finish(sim::Nanos end) {
    clock_.advance_to(std::max(clock_.now(), end));
    line_.recorder().finish();
}

void decode_capture(CaptureReader &reader, CaptureDecoder &decoder) {
    decoder.start(reader.initial_level());
    for (CaptureEdge e; reader.next(e);) decoder.feed(e);
    // reader.end() is final only once the loop has read the capture through, so it has to be asked
    // for here and not earlier.
    decoder.finish(reader.end());
}

}  // namespace kestrel::tools
