/*
 * Records a board's 1-Wire line and UART0 into a VCD while the simulation runs. Callbacks hand
 * line events and UART frames to Impl, which rounds their times to ticks, gathers the changes of
 * one instant into a batch and writes them to a scratch file. The header has to wait for close,
 * because a device or a short may first appear mid-run and still needs its declaration at the top;
 * finish() writes it to the target and copies the scratch file in after it. Time in the file never
 * runs backwards: cur holds the last timestamp, and an earlier time is raised to it.
 */
#include "vcd.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <utility>

#include "board/uart0.h"
#include "frontend/write_once.h"
#include "onewire/bus.h"

namespace kestrel::tools {

using sim::Nanos;

sim::Nanos tick_ns(VcdTimescale ts) {
    return ts == VcdTimescale::Microsecond ? 1000 : 100;
}

const char *to_string(VcdTimescale ts) {
    return ts == VcdTimescale::Microsecond ? "1 us" : "100 ns";
}

std::optional<VcdTimescale> parse_vcd_timescale(std::string_view text) {
    if (text == "1us" || text == "1 us") return VcdTimescale::Microsecond;
    if (text == "100ns" || text == "100 ns") return VcdTimescale::HundredNanoseconds;
    return std::nullopt;
}

// Keeps ASCII letters, digits and underscores, and turns each run of anything else into one
// underscore: "DS18B20 #1" becomes "DS18B20_1". Trailing underscores go, a leading digit gets a
// prefix ("28-ff" becomes "d_28_ff"), and a name with nothing left becomes "device". Two names can
// end up equal here; add_signal() tells them apart.
std::string vcd_signal_name(std::string_view name) {
    std::string out;
    for (char c : name) {
        const bool word =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        const char put = word ? c : '_';
        if (put == '_' && !out.empty() && out.back() == '_') continue;
        out += put;
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    if (out.empty()) return "device";
    if (out[0] >= '0' && out[0] <= '9') out = "d_" + out;
    return out;
}

namespace {

// Stands for "no change yet" in last_change; no real tick gets this high, so commit() never takes
// it for a clash.
constexpr Nanos kNever = UINT64_MAX;

/* VCD identifier code for signal i: printable ASCII '!'..'~', base 94. */
std::string id_code(std::size_t i) {
    std::string s;
    // The lowest digit comes first, and the do-while gives signal 0 a code too: 0 is "!", 93 is
    // "~", and 94 is "!" followed by a double quote.
    do {
        s += static_cast<char>('!' + i % 94);
        i /= 94;
    } while (i != 0);
    return s;
}

std::string errno_text(int err) {
    return std::strerror(err);
}

}  // namespace

struct VcdWriter::Impl {
    struct Signal {
        std::string name;
        std::string code;
        // initial goes into $dumpvars at close. value is the newest level, which may still be
        // waiting in the batch and not be in the file yet.
        char initial;
        char value;
        Nanos last_change;  // tick of its latest change (kNever: none)
        bool in_batch;
    };
    // These are fixed indexes into signals, so the constructor must add these five first and in
    // this order.
    enum : int { kLine = 0, kMaster = 1, kSample = 2, kTx = 3, kRx = 4 };

    std::string path;
    VcdTimescale timescale;
    Nanos tick;
    sim::OneWireLine *line;
    // Both written once (write_once.h), however often the emulator's reverse
    // execution runs over the same time again.
    std::FILE *out = nullptr;      // the VCD file, written at close
    std::FILE *body = nullptr;     // the value changes as they happen, into scratch
    std::FILE *scratch = nullptr;  // read back at close
    bool open = true;
    int write_error = 0;

    std::vector<Signal> signals;
    // Stays -1 until a short is first seen, so a run without one declares no such signal.
    int short_signal = -1;
    std::vector<int> device_signal;  // by driver id - kFirstDeviceId; -1 = none yet
    Nanos start_tick = 0;
    Nanos cur = 0;  // the last timestamp in the file
    std::uint64_t changes = 0;
    std::vector<int> batch;  // signals changed at batch_t, not yet written
    Nanos batch_t = 0;

    // master_sample: high from a read's tick until sample_fall (exclusive).
    bool sample_high = false;
    Nanos sample_fall = 0;

    // UART edges are known when a frame starts; they wait here until the
    // board's time passes them, so the file stays in time order.
    std::deque<std::pair<Nanos, bool>> tx_edges, rx_edges;

    // Rounds to the nearest tick, halves upwards: with 1000 ns ticks, 1499 ns is tick 1 and 1500
    // ns is tick 2.
    Nanos to_tick(Nanos t) const { return (t + tick / 2) / tick; }

    // Returns the signal's index, with _2, _3 and so on added to a name already taken. The push
    // may move the vector, so callers keep the index, not a reference to a Signal. Signals are
    // never removed, which keeps indexes and codes valid for the whole recording.
    int add_signal(std::string name, char initial) {
        std::string unique = name;
        for (int n = 2;; ++n) {
            const bool taken = std::any_of(signals.begin(), signals.end(),
                                           [&](const Signal &s) { return s.name == unique; });
            if (!taken) break;
            unique = name + "_" + std::to_string(n);
        }
        signals.push_back(Signal{unique, id_code(signals.size()), initial, initial, kNever, false});
        return static_cast<int>(signals.size() - 1);
    }

    void put(const char *text) {
        // Only the first failure is kept, and later text is skipped; finish() reports it. EIO
        // stands in when errno is 0, since 0 here means no error.
        if (write_error == 0 && std::fputs(text, body) < 0) write_error = errno ? errno : EIO;
    }
    void put_time(Nanos k) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "#%llu\n", static_cast<unsigned long long>(k));
        put(buf);
        cur = k;
    }
    void put_value(const Signal &s, char v) {
        char buf[24];
        std::snprintf(buf, sizeof buf, "%c%s\n", v, s.code.c_str());
        put(buf);
        ++changes;
    }

    /* Moves the file's time to tick k (>= cur). A read strobe that ends before
     * k is ended first; one that ends at k stays pending, so that a read in
     * tick k extends it instead of leaving a zero-width gap. */
    void move_to(Nanos k) {
        if (sample_high && sample_fall < k) end_sample();
        // Nothing is written when k equals cur: the changes that follow belong under the timestamp
        // already there.
        if (k > cur) put_time(k);
    }

    void end_sample() {
        // When the file already stands at sample_fall, the fall joins that timestamp instead of
        // repeating it.
        if (sample_fall > cur) put_time(sample_fall);
        Signal &s = signals[kSample];
        put_value(s, '0');
        s.value = '0';
        s.last_change = sample_fall;
        sample_high = false;
    }

    /* The changes of one instant share one tick. They are held until the next
     * instant (or close) so that, if any of them would fall in a tick where its
     * signal changed already, all of them move to the next tick together: a
     * drive and the level it causes never come apart. */
    void change(int index, Nanos t, char v) {
        Signal &s = signals[static_cast<std::size_t>(index)];
        // A batch holds one instant and at most one change per signal, because commit() writes
        // only the latest value. A signal that goes low and high again at the same t therefore
        // forces a commit between the two, and both show. This must come before value is
        // overwritten below.
        if (!batch.empty() && (t != batch_t || s.in_batch)) commit();
        if (s.value == v) return;
        batch_t = t;
        batch.push_back(index);
        s.in_batch = true;
        s.value = v;
    }

    void commit() {
        if (batch.empty()) return;
        // With 1 us ticks, a fall at 5100 ns is written at tick 5; the rise at 5300 ns also rounds
        // to 5, finds last_change == 5 and moves to 6. One step is enough: no last_change is later
        // than cur, so k + 1 is past them all. A change at 5400 ns then starts from cur, 6, not
        // from 5.
        Nanos k = std::max(to_tick(batch_t), cur);
        for (int i : batch) {
            if (signals[static_cast<std::size_t>(i)].last_change == k) {
                ++k;  // a pulse shorter than a tick keeps one tick
                break;
            }
        }
        move_to(k);
        for (int i : batch) {
            Signal &s = signals[static_cast<std::size_t>(i)];
            put_value(s, s.value);
            s.last_change = k;
            s.in_batch = false;
        }
        batch.clear();
    }

    void sample(Nanos t) {
        // Changes held from before this read must reach the file first, or the strobe would be
        // written ahead of them.
        commit();
        const Nanos k = std::max(to_tick(t), cur);
        // Reads in the same or adjoining ticks make one pulse: a read in tick 7 sets the fall to
        // 8, and one in tick 8 moves it to 9 with nothing written. A read in tick 10 is past the
        // fall, so move_to() ends the old pulse at 9 and a new one starts.
        if (sample_high && k <= sample_fall) {
            sample_fall = std::max(sample_fall, k + 1);
            return;
        }
        move_to(k);
        Signal &s = signals[kSample];
        put_value(s, '1');
        s.value = '1';
        s.last_change = k;
        sample_high = true;
        sample_fall = k + 1;
    }

    void flush_uart(Nanos upto) {
        for (;;) {
            const bool tx = !tx_edges.empty() && tx_edges.front().first <= upto;
            const bool rx = !rx_edges.empty() && rx_edges.front().first <= upto;
            if (!tx && !rx) return;
            // Merges the two queues by time, transmit first on a tie; edges with equal times then
            // share one batch in change().
            const bool take_tx = tx && (!rx || tx_edges.front().first <= rx_edges.front().first);
            auto &q = take_tx ? tx_edges : rx_edges;
            change(take_tx ? kTx : kRx, q.front().first, q.front().second ? '1' : '0');
            q.pop_front();
        }
    }

    void frame(bool tx, const sim::UartFrame &f, Nanos now) {
        if (!open) return;
        // The first flush passes on what earlier frames left up to now, the second whatever this
        // frame has due already. Later edges wait for the next line event, frame or finish().
        flush_uart(now);
        auto &q = tx ? tx_edges : rx_edges;
        for (const auto &e : f.edges()) q.push_back(e);
        flush_uart(now);
    }

    int device(sim::DriverId id) {
        const auto index = static_cast<std::size_t>(id - sim::kFirstDeviceId);
        // Ids may turn up in any order; gaps are filled with -1 and get their signal when first
        // seen.
        if (index >= device_signal.size()) device_signal.resize(index + 1, -1);
        if (device_signal[index] < 0) {
            std::string name = "device_" + std::to_string(id);
            for (const auto &d : line->drivers()) {
                if (d.id == id) name = d.name;
            }
            // Declared as released; the constructor corrects this for a device already pulling low
            // when recording starts.
            device_signal[index] = add_signal(vcd_signal_name(name), '1');
        }
        return device_signal[index];
    }

    void line_event(const sim::LineEvent &e) {
        if (!open) return;
        // UART edges up to this event go first, since the file must stay in time order.
        flush_uart(e.t);
        const char v = e.drive == sim::PinDrive::Low ? '0' : '1';
        switch (e.kind) {
            case sim::LineEvent::Kind::Drive:
                if (e.who == sim::kMasterId) {
                    change(kMaster, e.t, v);
                } else if (e.who == sim::kShortId) {
                    // A short that arrives mid-run is declared with 1 as its initial value, so its
                    // first pull shows as a fall at the right time.
                    if (short_signal < 0) short_signal = add_signal("short", '1');
                    change(short_signal, e.t, v);
                } else {
                    change(device(e.who), e.t, v);
                }
                break;
            case sim::LineEvent::Kind::Level:
                change(kLine, e.t, e.level ? '1' : '0');
                break;
            case sim::LineEvent::Kind::Sample:
                sample(e.t);
                break;
            case sim::LineEvent::Kind::Attach:
                // Gives the device its signal even if it never drives the line.
                device(e.who);
                break;
            case sim::LineEvent::Kind::Detach:
                break;  // its release came as a Drive event
        }
    }

    /* The declaration order: the line and its drivers, then the UART. */
    std::vector<int> order() const {
        std::vector<int> o{kLine, kMaster, kSample};
        if (short_signal >= 0) o.push_back(short_signal);
        for (int d : device_signal) {
            if (d >= 0) o.push_back(d);
        }
        o.push_back(kTx);
        o.push_back(kRx);
        return o;
    }

    std::string header() const {
        std::string h;
        h += "$version kestrel simulated board $end\n";
        h += "$comment 1-Wire line on PTD0: onewire is the level, the wired AND of master_drive, short and ";
        h +=
            "each device's drive (0 = pulling low, 1 = released); master_sample is 1 while the master reads ";
        h += "the line. UART0: uart0_tx = PTA2, uart0_rx = PTA1. $end\n";
        h += std::string("$timescale ") + to_string(timescale) + " $end\n";
        h += "$scope module kestrel $end\n";
        for (int i : order()) {
            const Signal &s = signals[static_cast<std::size_t>(i)];
            h += "$var wire 1 " + s.code + " " + s.name + " $end\n";
        }
        h += "$upscope $end\n$enddefinitions $end\n";
        // The copied changes follow this block directly, so those in the starting tick need no
        // timestamp of their own.
        h += "#" + std::to_string(start_tick) + "\n$dumpvars\n";
        for (int i : order()) {
            const Signal &s = signals[static_cast<std::size_t>(i)];
            h += s.initial;
            h += s.code + "\n";
        }
        h += "$end\n";
        return h;
    }

    /* Ends the recording at now and writes the file; returns an error text or "". */
    std::string finish(Nanos now) {
        // Cleared before anything can fail, so a later close() or the destructor does not try
        // again on closed files.
        open = false;
        flush_uart(now);
        commit();
        if (sample_high) end_sample();
        // A last timestamp with no change after it makes the file last until now. UART edges still
        // ahead of now are dropped below.
        move_to(to_tick(now));
        tx_edges.clear();
        rx_edges.clear();
        std::string error;
        if (write_error == 0 && std::fflush(body) != 0) write_error = errno ? errno : EIO;
        if (write_error != 0) error = "write failed: " + errno_text(write_error);
        if (error.empty()) {
            const std::string h = header();
            if (std::fwrite(h.data(), 1, h.size(), out) != h.size())
                error = "write failed: " + errno_text(errno);
        }
        // body writes into scratch, so it is closed first; scratch stays open to be read back.
        std::fclose(body);
        body = nullptr;
        // Besides rewinding, the C library requires a seek between writing a stream and reading
        // it.
        if (error.empty() && std::fseek(scratch, 0, SEEK_SET) != 0)
            error = "read back failed: " + errno_text(errno);
        if (error.empty()) {
            std::vector<char> buf(1 << 16);
            std::size_t n;
            while ((n = std::fread(buf.data(), 1, buf.size(), scratch)) > 0) {
                if (std::fwrite(buf.data(), 1, n, out) != n) {
                    error = "write failed: " + errno_text(errno);
                    break;
                }
            }
            if (error.empty() && std::ferror(scratch)) error = "read back failed: " + errno_text(errno);
        }
        std::fclose(scratch);
        scratch = nullptr;
        // Buffered data may reach the disk only here, so a full disk can show up first in this
        // result. An earlier error keeps precedence.
        if (std::fclose(out) != 0 && error.empty()) error = "write failed: " + errno_text(errno);
        out = nullptr;
        return error.empty() ? "" : "VCD file " + path + ": " + error;
    }

    // After finish() all three are null. This covers a recording given up before that, such as a
    // constructor that throws.
    ~Impl() {
        if (body) std::fclose(body);
        if (scratch) std::fclose(scratch);
        if (out) std::fclose(out);
    }
};

namespace {

std::FILE *open_vcd_file(const std::string &path) {
    // An existing file is emptied now, and nothing is written to it until finish().
    std::FILE *out = write_once(std::fopen(path.c_str(), "w"), true);
    if (!out) throw std::runtime_error("cannot write VCD file " + path + ": " + errno_text(errno));
    return out;
}

}  // namespace

VcdWriter::VcdWriter(const std::string &path, sim::Board &board, VcdTimescale ts)
    : VcdWriter(open_vcd_file(path), path, board, ts) {}

VcdWriter::VcdWriter(std::FILE *out, const std::string &path, sim::Board &board, VcdTimescale ts)
    : impl_(std::make_shared<Impl>()), board_(board) {
    Impl &m = *impl_;
    m.path = path;
    m.timescale = ts;
    m.tick = tick_ns(ts);
    m.line = &board.onewire();

    m.out = out;
    std::setvbuf(m.out, nullptr, _IOFBF, 1 << 16);
    // The changes go to a scratch file beside the target (same disk, and it
    // vanishes with the process since it is unlinked at once); a temporary
    // file where that directory cannot take one (a device such as /dev/stdout).
    std::string scratch = path + ".XXXXXX";
    // mkstemp puts the real name into the string in place, and the unlink needs that name.
    const int fd = ::mkstemp(scratch.data());
    if (fd >= 0) {
        ::unlink(scratch.c_str());
        m.scratch = ::fdopen(fd, "w+");
        // fdopen owns the descriptor only if it succeeds; otherwise it is closed here and
        // tmpfile() is tried.
        if (!m.scratch) ::close(fd);
    }
    if (!m.scratch) m.scratch = std::tmpfile();
    if (m.scratch) m.body = write_once(m.scratch, false);
    if (!m.body) {
        // Saved first because fclose may change errno. Clearing out afterwards keeps ~Impl from
        // closing it a second time.
        const int err = errno;
        std::fclose(m.out);
        m.out = nullptr;
        throw std::runtime_error("cannot write VCD file " + path + ": no scratch file: " + errno_text(err));
    }
    std::setvbuf(m.body, nullptr, _IOFBF, 1 << 16);

    sim::OneWireLine &line = board.onewire();
    m.add_signal("onewire", line.level() ? '1' : '0');
    m.add_signal("master_drive", line.master_drive() == sim::PinDrive::Low ? '0' : '1');
    m.add_signal("master_sample", '0');
    m.add_signal("uart0_tx", '1');
    m.add_signal("uart0_rx", '1');
    if (line.shorted()) m.short_signal = m.add_signal("short", '0');
    for (const auto &d : line.drivers()) {
        // The master and a short have signals of their own; only devices are added here.
        if (d.id < sim::kFirstDeviceId) continue;
        const int s = m.device(d.id);
        // Both fields are set: initial for $dumpvars, and value because change() ignores a change
        // to the value it already holds.
        m.signals[static_cast<std::size_t>(s)].initial = d.drive == sim::PinDrive::Low ? '0' : '1';
        m.signals[static_cast<std::size_t>(s)].value = m.signals[static_cast<std::size_t>(s)].initial;
    }
    m.start_tick = m.to_tick(board.now());
    // Recording may begin mid-run, so the file's time starts at the board's present tick, not at
    // 0.
    m.cur = m.start_tick;

    // The callbacks share ownership of Impl and do not refer to the writer itself. They hold the
    // board by plain pointer, so it must outlive the subscriptions.
    std::shared_ptr<Impl> keep = impl_;
    subscription_ = line.subscribe([keep](const sim::LineEvent &e) { keep->line_event(e); });
    sim::Board *b = &board;
    tx_subscription_ =
        board.uart0().on_tx_start([keep, b](const sim::UartFrame &f) { keep->frame(true, f, b->now()); });
    rx_subscription_ =
        board.uart0().on_rx_start([keep, b](const sim::UartFrame &f) { keep->frame(false, f, b->now()); });
}

VcdWriter::~VcdWriter() {
    // An exception leaving a destructor would end the program, so a failure is only printed here.
    // Call close() directly to be able to handle it.
    try {
        close();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kestrel: %s\n", e.what());
    }
}

void VcdWriter::close() {
    if (!impl_->open) return;
    // Unsubscribing first means that no event arrives while finish() drains the queues and closes
    // the files.
    subscription_.reset();
    tx_subscription_.reset();
    rx_subscription_.reset();
    const std::string error = impl_->finish(board_.now());
    if (!error.empty()) throw std::runtime_error(error);
}

bool VcdWriter::is_open() const {
    return impl_->open;
}
const std::string &VcdWriter::path() const {
    return impl_->path;
}
VcdTimescale VcdWriter::timescale() const {
    return impl_->timescale;
}
std::uint64_t VcdWriter::value_changes() const {
    return impl_->changes;
}

// Uses the same order as the header; devices seen later in the run join the list, so it can grow
// until close.
std::vector<std::string> VcdWriter::signal_names() const {
    std::vector<std::string> names;
    for (int i : impl_->order()) names.push_back(impl_->signals[static_cast<std::size_t>(i)].name);
    return names;
}

}  // namespace kestrel::tools
