/*
 * Plays a scenario's keys and judges its console lines on an open serial port, in one loop that
 * runs until a stop condition holds. A turn reads what has arrived, cuts it into lines for the
 * expectations, asks the typist for a key, writes that key and then tells the expectations the
 * time. The run's clock, the last byte's time and the byte counts are shared between the typist
 * and the tests that end the run. After the loop, finish() comes before the report, the JUnit text
 * and the status are taken.
 */
#include "board_run.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <deque>

#include "onewire/rom.h"

namespace kestrel::tools {

namespace {

using sim::kMs;
using sim::kSec;
using sim::Nanos;

// The typist of a simulated run: a key waits until the console has been quiet
// this long after the last key and the last byte, or at most kKeyMaxWait after
// the last key; before the board has said anything, until kFirstKeyLatest.
constexpr Nanos kKeyQuiet = 100 * kMs;
constexpr Nanos kKeyMaxWait = 3 * kSec;
constexpr Nanos kFirstKeyLatest = 1 * kSec;
// Everything typed and the console quiet this long: the run has shown what it will.
constexpr Nanos kEndQuiet = 2 * kSec;
// Without a console window, the first key's answer must have begun by then.
constexpr Nanos kFirstAnswer = 3 * kSec;
// Non-text bytes that make the port's bit rate suspect: this many, and a quarter of all.
constexpr unsigned kGarbledBytes = 4;

/* Keys of the scenario's [[key]] entries and of --keys, each typed once the
 * console has answered the one before (as kestrel-sim's typist). */
class Typist {
  public:
    // Script keys are queued at once. Scheduled ones join the queue in step() when their time
    // comes, behind whatever still waits there.
    Typist(const std::vector<ScriptKey> &script, std::vector<KeyEvent> scheduled)
        : scheduled_(std::move(scheduled)) {
        for (const ScriptKey &k : script) queue_.push_back(k);
        // step() walks this list with a single index and stops at the first entry still to come,
        // so it must be in time order; entries with the same time keep the order they were given
        // in.
        std::stable_sort(scheduled_.begin(), scheduled_.end(),
                         [](const KeyEvent &a, const KeyEvent &b) { return a.at < b.at; });
    }

    /* The key to type now, if any. */
    std::optional<std::uint8_t> step(Nanos now, Nanos last_output, bool any_output) {
        while (next_ < scheduled_.size() && scheduled_[next_].at <= now) {
            for (char c : scheduled_[next_].keys)
                queue_.push_back(ScriptKey{static_cast<std::uint8_t>(c), 0, false});
            ++next_;
        }
        if (queue_.empty()) return std::nullopt;
        const ScriptKey k = queue_.front();
        // The gap counts from the last key, or from time 0 for the first one, as last_key_ starts
        // at 0.
        if (now < last_key_ + k.gap) return std::nullopt;
        if (!any_output && now < kFirstKeyLatest) return std::nullopt;
        const Nanos quiet_since = std::max(last_key_, last_output);
        // With the last key at 2.00 s and the last byte at 2.35 s, the next key goes from 2.45 s.
        // If bytes keep coming less than 100 ms apart, it goes at 5.00 s all the same.
        if (now - quiet_since < kKeyQuiet && now - last_key_ < kKeyMaxWait) return std::nullopt;
        // Set for a pause entry too, which types nothing: the next entry's gap then counts from
        // the end of the pause, and so does the quiet time that ends the run.
        last_key_ = now;
        queue_.pop_front();
        if (k.pause_only) return std::nullopt;
        return k.byte;
    }

    // An empty queue is not enough, as scheduled keys may still be waiting for their time.
    bool done() const { return queue_.empty() && next_ == scheduled_.size(); }
    Nanos last_key() const { return last_key_; }

  private:
    std::deque<ScriptKey> queue_;
    std::vector<KeyEvent> scheduled_;
    std::size_t next_ = 0;
    Nanos last_key_ = 0;
};

bool is_console(const ExpectSpec &e) {
    return e.kind == ExpectSpec::Kind::Line || e.kind == ExpectSpec::Kind::NoLine;
}

/* The scenario's parts a serial port cannot play, each as an entry not checked. */
void not_played(const RigSpec &rig, Expectations &expect) {
    // Entries are numbered from 1 in the report; a fault's sensor number 0 stands for every
    // sensor.
    for (std::size_t i = 0; i < rig.faults.size(); ++i) {
        const FaultSpec &f = rig.faults[i];
        const std::string who = is_line_fault(f.kind) ? "the line"
                                : f.sensor            ? "sensor " + std::to_string(f.sensor)
                                                      : "every sensor";
        expect.not_checked(
            "fault[" + std::to_string(i + 1) + "]",
            std::string(to_string(f.kind)) + " " + who + " at " + format_time(f.at),
            "not struck: a board's faults are made by hand (the expectations after it count on it)");
    }
    for (std::size_t i = 0; i < rig.sensors.size(); ++i) {
        expect.not_checked("sensor[" + std::to_string(i + 1) + "]",
                           rig.sensors[i].temperature.describe() + " and its settings",
                           "not set: a board's sensors measure what they measure");
    }
}

}  // namespace

BoardRunResult run_on_board(SerialPort &port, const BoardRunOptions &o) {
    BoardRunResult result;
    ExpectBus bus;
    for (const SensorSpec &s : o.rig.sensors)
        bus.roms.push_back(s.config.rom ? *s.config.rom : sim::rom_from_seed(s.config.seed));
    Expectations expect(o.expects, bus);
    for (std::size_t i = 0; i < expect.size(); ++i) {
        if (!is_console(expect.spec(i)))
            expect.skip(i, "the bus is not seen from a board's serial port: not checked");
    }
    not_played(o.rig, expect);
    // With console expectations, their verdicts show when the board has been silent too long;
    // without them the loop falls back on kFirstAnswer after the first key.
    const bool console_expectations = std::any_of(o.expects.begin(), o.expects.end(), is_console);

    Typist typist(o.keys, o.rig.keys);
    // A steady clock, so that setting the system's time during a run moves no window.
    const auto t0 = std::chrono::steady_clock::now();
    auto now_ns = [&] {
        return static_cast<Nanos>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
                .count());
    };
    std::string line, in;
    std::uint64_t received = 0, garbled = 0, received_before_key = 0;
    Nanos last_byte = 0;
    std::optional<std::pair<std::uint8_t, Nanos>> first_key;
    while (true) {
        in.clear();
        const SerialPort::Read r = port.read(in);
        Nanos now = now_ns();
        // Bytes are handed over before advance() hears of the time, so a line read in this turn is
        // judged first. A line ends at '\n', '\r' is dropped, and what goes beyond 4096 characters
        // is cut, which bounds memory when no line end ever comes.
        for (char c : in) {
            const auto b = static_cast<std::uint8_t>(c);
            ++received;
            last_byte = now;
            if (b == '\n') {
                expect.on_line(line, now);
                line.clear();
            } else if (b != '\r') {
                if (b < 0x20 || b > 0x7E) ++garbled;
                if (line.size() < 4096) line += c;
            }
        }
        // Tested after the bytes were taken, so lines that arrived along with the hang-up still
        // count.
        if (r == SerialPort::Read::Closed) {
            result.stop = port.path() + ": the port closed at " + format_time(now) +
                          " (the board unplugged, or the program behind the port ended)";
            break;
        }
        if (const auto key = typist.step(now, last_byte, received != 0)) {
            if (!port.write(*key, std::chrono::milliseconds(500))) {
                result.stop =
                    port.path() + ": cannot send key " + key_text(*key) + ": the port is gone or blocked";
                break;
            }
            expect.on_key(*key, now);
            if (!first_key) {
                first_key.emplace(*key, now);
                received_before_key = received;
            }
        }
        // Read again because the write may have waited up to 500 ms for room.
        now = now_ns();
        expect.advance(now);

        // A board that says nothing by the end of the first window, or answers none of its keys.
        const std::uint64_t answer = first_key ? received - received_before_key : received;
        bool silent = false;
        // No byte since the first key, or none at all while no key has gone: the board is silent
        // once a console expectation gets its verdict in that time. With a key at 1 s, 40 bytes
        // before it and none after, a verdict at 4 s ends the run.
        if (answer == 0) {
            const Nanos since = first_key ? first_key->second : 0;
            for (std::size_t i = 0; i < expect.size(); ++i) {
                const Verdict &v = expect.verdict(i);
                silent = silent || (is_console(expect.spec(i)) && v.state != Verdict::State::Pending &&
                                    v.state != Verdict::State::Skipped && v.at >= since &&
                                    (first_key || received == 0));
            }
            if (!console_expectations && first_key && now - first_key->second > kFirstAnswer) silent = true;
        }
        if (silent) {
            const std::string rate =
                "wrong bit rate (the port is at " + std::to_string(port.baud()) + " baud)";
            if (received == 0) {
                result.stop = "no answer from the board on " + port.path() + " by " + format_time(now) +
                              (first_key ? " (key " + key_text(first_key->first) + " went at " +
                                               format_time(first_key->second) + ")"
                                         : std::string(" (no key typed yet)")) +
                              ": wrong port, " + rate + ", or no firmware running";
            } else {
                result.stop = "the board on " + port.path() + " answered none of its keys by " +
                              format_time(now) + " (key " + key_text(first_key->first) + " went at " +
                              format_time(first_key->second) + "; " + std::to_string(received) +
                              " bytes came before it): " + rate + ", or a firmware that takes no keys";
            }
            break;
        }
        // Both limits must be met, so a few stray bytes in a long text do not end the run: 4 of 16
        // bytes stop it, 4 of 17 do not.
        if (garbled >= kGarbledBytes && garbled * 4 >= received) {
            result.stop = "what the board on " + port.path() + " sends is not text (" +
                          std::to_string(garbled) + " of " + std::to_string(received) +
                          " bytes): is the port at the board's bit rate? It is at " +
                          std::to_string(port.baud()) + " baud";
            break;
        }
        // A run without expectations must not end here: it goes on until its keys are typed and
        // the console is quiet.
        if (!o.expects.empty() && expect.all_decided()) break;
        if (o.seconds && now >= *o.seconds) break;
        const Nanos quiet = now - std::max(last_byte, typist.last_key());
        const auto deadline = expect.pending_deadline();
        // A pending expectation keeps a quiet console open until its deadline has passed, since
        // the line it is about may still come.
        if (typist.done() && quiet >= kEndQuiet && (!deadline || now > *deadline)) break;
        // Waits for input, but at most 5 ms, so that keys and deadlines are served while the board
        // says nothing.
        pollfd p{port.fd(), POLLIN, 0};
        ::poll(&p, 1, 5);
    }
    const Nanos end = now_ns();
    expect.finish(end);
    result.report = expect.report();
    // A case's time: from the start of the run to its verdict, in wall time.
    std::vector<double> seconds;
    for (std::size_t i = 0; i < expect.size(); ++i)
        seconds.push_back(static_cast<double>(expect.verdict(i).at) / 1e9);
    result.junit = expect.junit(o.suite, o.program, seconds);
    // An early stop fails the run even if no expectation had failed by then.
    result.status = !result.stop.empty() || expect.any_failed() ? 1 : 0;
    return result;
}

}  // namespace kestrel::tools
