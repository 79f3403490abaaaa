/*
 * Drives the simulated rig in one-second chunks and sorts what happens into the counts of a
 * SoakResult. For each chunk run() plans faults ahead, lets the clock run, then has process() cut
 * the bus transactions into measurements and pair them with the console's reading lines by time.
 * judge() takes the finished pairs in order and weighs each against the fault windows, the part's
 * own record of its conversions and the temperature curve. The queues windows_, starts_ and lines_
 * link these steps, so a fault must be queued before a measurement it touches is judged.
 */
#include "soak.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <memory>
#include <random>
#include <stdexcept>

#include "board/uart0.h"
#include "edge_log.h"
#include "onewire/bus.h"
#include "oracles/console_grammar.h"
#include "oracles/reference.h"
#include "start.h"

namespace kestrel::reliability {

using oracle::Message;
using oracle::MsgKind;
using sim::kMs;
using sim::kSec;
using sim::kUs;
using sim::Nanos;

const char *soak_fault_name(std::size_t row) {
    // The names follow the order of kSoakFaults by position alone. A row added there without a
    // name here would leave a null pointer at the end of the array, which the range check below
    // lets through.
    static const char *const names[kSoakFaults.size()] = {"unplug", "flip",   "power-on",
                                                          "stuck",  "glitch", "short"};
    return row < kSoakFaults.size() ? names[row] : "?";
}

namespace {

constexpr std::size_t kSensors = 5;
// Base and amplitude together keep the curves between -8.5 (sensor 1) and 50 degrees (sensor 4).
// Sensor 1 crosses zero, so negative readings are covered, and 85.00 stays out of reach of every
// curve, which judge() relies on.
constexpr double kBase[kSensors] = {21.5, -3.5, 30.0, 18.5, 44.0};
constexpr double kAmplitude[kSensors] = {3.0, 5.0, 2.0, 4.0, 6.0};
constexpr double kPeriodHours[kSensors] = {2, 3, 5, 7, 11};
constexpr double kConversionScale[kSensors] = {1.0, 0.9, 0.8, 0.95, 0.85};
constexpr Nanos kChunk = 1 * kSec;
constexpr Nanos kCharTime = 1040 * kUs;  // ten bits at 9615.38 bit/s
constexpr std::size_t kMaxProblems = 20;

// A pure function of the virtual time, so judge() can ask what a sensor felt at a past moment. The
// index doubles as a phase in radians: at t = 0 sensor 0 is at 21.5, sensor 1 at -3.5 + 5 *
// sin(1), about 0.71.
double temperature(std::size_t i, Nanos t) {
    const double hours = double(t) / 3600e9;
    return kBase[i] + kAmplitude[i] * std::sin(2 * M_PI * hours / kPeriodHours[i] + double(i));
}

int shown(double celsius) {
    // The cast keeps the two's complement bits, so a negative temperature splits into the same two
    // bytes as in the scratchpad. 21.5 degrees is 344 sixteenths, 0x0158, thus bytes 0x58 and
    // 0x01, and comes back as 2150.
    const auto raw = static_cast<std::uint16_t>(sim::Ds18b20::quantise(celsius, 12));
    return oracle::ref_hundredths(std::uint8_t(raw & 0xFF), std::uint8_t(raw >> 8));
}

std::string at(Nanos t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f s", double(t) / 1e9);
    return buf;
}

struct FaultWindow {
    // Both ends belong to the window: in_fault() compares with <= on either side.
    Nanos from, to;
    int sensor;         // -1: the whole line
    std::size_t fault;  // its kSoakFaults row
};

struct Line {
    Nanos end;
    unsigned row;  // 1-based, as printed
    int hundredths;
    std::string text() const {
        Message m;
        m.kind = MsgKind::Reading;
        m.number = row;
        m.hundredths = hundredths;
        return oracle::text_of(m);
    }
    unsigned chars() const { return unsigned(text().size() + 2); }  // and CR LF
};

class Soak {
  public:
    explicit Soak(const SoakConfig &cfg) : cfg_(cfg), rng_(cfg.seed) {}
    // The sampling callback uses rig_ and held_, so the subscription ends before either is torn
    // down.
    ~Soak() { sampler_.reset(); }
    SoakResult run();

  private:
    void start();
    void plan_faults(Nanos until);
    void apply(const FaultWindow &w, std::size_t sensor_index, Nanos mend_at, unsigned flip_slot);
    void process(bool final);
    void judge(std::uint64_t k, Nanos begin, Nanos end, const std::vector<Line> &lines);
    bool in_fault(Nanos from, Nanos to, int sensor, const SoakFault **fault = nullptr) const;
    // Past the limit only the text is dropped; the counters in res_ go on counting.
    void problem(const std::string &what) {
        if (res_.problems.size() < kMaxProblems) res_.problems.push_back(what);
    }

    // Held by reference: the configuration must outlive the Soak.
    const SoakConfig &cfg_;
    // The source of every fault draw. The number and order of the draws decide the whole plan, so
    // one draw more or less changes all later faults of a seed.
    std::mt19937_64 rng_;
    SoakResult res_;
    std::unique_ptr<Bench> rig_;
    std::unique_ptr<EdgeLog> log_;
    std::vector<std::size_t> rows_;  // sensor of each list row
    Nanos began_ = 0;                // the repeated mode's start
    Nanos next_fault_ = 0;
    // Ordered by start, not by end: a long fault may outlast one that struck after it.
    std::deque<FaultWindow> windows_;  // in time order; those long over are dropped
    // What each part's scratchpad held (its temperature, from when), as the master's samples saw the
    // parts: a line that shows one of these is the part's own reading, if an old one.
    std::array<std::deque<std::pair<Nanos, int>>, kSensors> held_{};
    sim::LineSubscription sampler_;
    bool held_during(std::size_t sensor, Nanos from, Nanos to, int hundredths) const;

    // measurements: parsed from the transactions as they close
    std::size_t tx_done_ = 0;
    MeasurementCounter counter_;
    std::deque<Nanos> starts_;       // measurements begun and not yet judged
    std::uint64_t first_index_ = 0;  // index of starts_.front()
    // Kept within 0 to 4; added to a measurement's index it gives the list row that was due.
    std::int64_t row_shift_ = 0;     // realigns the row count after a slip
    // lines
    oracle::ConsoleRecogniser console_;
    std::size_t fed_ = 0;
    std::size_t msg_done_ = 0;
    std::deque<Line> lines_;
    // timing
    std::deque<std::pair<std::uint64_t, Nanos>> row0_;  // recent row-1 measurements: index, start
    std::deque<unsigned> chars_;                        // characters printed by the last measurements
    struct Period {
        Nanos when, length, bus;  // bus: the length less the characters printed
    };
    std::vector<Period> periods_;
};

// The order matters: the search fills rows_, all sensors are chosen, and the sampler and the edge
// log are in place before the key that starts the repeated mode, so that its first measurement is
// seen from its first edge.
void Soak::start() {
    std::vector<sim::Ds18b20Config> sensors;
    for (std::size_t i = 0; i < kSensors; i++) {
        sim::Ds18b20Config c;
        c.seed = 0x71 + i;
        c.temperature = kBase[i];
        c.conversion_scale = kConversionScale[i];
        sensors.push_back(c);
    }
    rig_ = std::make_unique<Bench>(cfg_.platform, sensors);
    for (std::size_t i = 0; i < kSensors; i++) {
        // The curve goes by the sensor's index on the bench, not its list row; rows_ translates
        // between the two.
        rig_->sensor(i).set_temperature([i](Nanos t) { return temperature(i, t); });
    }
    auto &recorder = rig_->board().onewire().recorder();
    // Keeps the recorder small, since the run may last many hours of virtual time.
    recorder.set_history_limit(16);
    recorder.set_keep_edges(false);
    await_menu(*rig_, "soak");
    rows_ = search_five(*rig_, "soak");
    all_sensors(*rig_, "soak");
    rig_->run_for(10 * kMs);
    // Everything printed during the start is skipped, so console_ begins with the output of the
    // repeated mode.
    fed_ = rig_->output().size();
    sampler_ = rig_->board().onewire().subscribe([this](const sim::LineEvent &e) {
        if (e.kind != sim::LineEvent::Kind::Sample) return;
        for (std::size_t i = 0; i < kSensors; i++) {
            const auto pad = rig_->sensor(i).scratchpad();
            const int value = oracle::ref_hundredths(pad[0], pad[1]);
            auto &h = held_[i];
            // Only changes are stored, each with the sample that first showed it. The front goes
            // once its successor is over 120 s old, which leaves the value that was in force 120 s
            // ago: with entries at 0, 50 and 200 s, the one at 0 goes just after 170 s.
            if (h.empty() || h.back().second != value) h.emplace_back(e.t, value);
            while (h.size() > 1 && h[1].first + 120 * kSec < e.t) h.pop_front();
        }
    });
    log_ = std::make_unique<EdgeLog>(rig_->board().onewire());
    log_->start(false);
    began_ = rig_->now();
    rig_->type("2");
    next_fault_ = began_ + 20 * kSec;
}

// Draws faults up to `until` and puts them on the clock. next_fault_ carries over between calls,
// so the plan does not depend on how the time is cut into chunks.
void Soak::plan_faults(Nanos until) {
    if (!cfg_.faults) return;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    while (next_fault_ < until) {
        // The gap to the following fault is 0.5 to 1.5 times the mean: 150 to 450 s for a mean of
        // 300 s.
        const Nanos t = next_fault_;
        // At least a millisecond on: a gap that rounds to nothing must not stall the plan.
        next_fault_ += std::max<Nanos>(Nanos(double(cfg_.mean_fault_gap) * (0.5 + unit(rng_))), kMs);
        const std::size_t row =
            cfg_.rows.empty() ? rng_() % kSoakFaults.size() : cfg_.rows[rng_() % cfg_.rows.size()];
        const SoakFault &f = kSoakFaults[row];
        const std::size_t s = rng_() % kSensors;
        // A sensor is drawn for a line fault too, but its window gets -1 and so counts for all
        // five.
        FaultWindow w{t, t, sim::is_line_fault(f.kind) ? -1 : int(s), row};
        Nanos mend = t;
        // Only a fault with a mending kind draws a length. Unplugged with u = 0.5 lasts 2 + 28 *
        // 0.5 = 16 s; the logarithmic row gives 5 * 1000^0.5, about 158 us, so short glitches come
        // up as often as long ones.
        if (sim::mend_of(f.kind)) {
            const double u = unit(rng_);
            mend = t + Nanos(f.log ? f.lo * std::pow(f.span, u) * double(f.unit)
                                   : (f.lo + f.span * u) * double(f.unit));
        }
        const unsigned flip = f.slots != 0 ? unsigned(rng_() % f.slots) : 0;
        // The longest window is an unplugged sensor's, 30 s and the 1.3 s below; a flip has no
        // length but gets 12 + 1.3 s. All stay under the 40 s at which in_fault() stops looking
        // back, and a longer fault row would need that limit raised.
        w.to = mend + f.window;
        // A measurement that began before the mend may still fail.
        w.to += 1300 * kMs;
        windows_.push_back(w);
        res_.faults[row]++;
        apply(w, s, mend, flip);
    }
}

// Books the strike and, for a lasting fault, the mend as events on the simulation clock. The
// events copy the kind and the slot, because `w` is gone by the time they run.
void Soak::apply(const FaultWindow &w, std::size_t s, Nanos mend_at, unsigned flip_slot) {
    sim::Scheduler &clock = rig_->board().clock();
    sim::OneWireLine &line = rig_->board().onewire();
    // The sensor object of a row may not be replaced during the soak: take it now.
    sim::Ds18b20 *part = &rig_->sensor(s);
    const sim::FaultKind kind = kSoakFaults[w.fault].kind;
    clock.at(w.from, [&line, part, kind, flip_slot] { sim::apply(kind, line, part, flip_slot); });
    if (const auto mend = sim::mend_of(kind))
        clock.at(mend_at, [&line, part, m = *mend] { sim::apply(m, line, part); });
}

// True if the sensor's scratchpad showed this value at some time in the span. An entry lasts until
// the next one begins, the newest until `to`.
bool Soak::held_during(std::size_t sensor, Nanos from, Nanos to, int hundredths) const {
    const auto &h = held_[sensor];
    for (std::size_t i = 0; i < h.size(); i++) {
        const Nanos until = i + 1 < h.size() ? h[i + 1].first : to;
        if (h[i].second == hundredths && h[i].first <= to && until >= from) return true;
    }
    return false;
}

// Finds the latest-struck window that overlaps the span and concerns the sensor; `fault` is
// written only when one is found. Windows of the whole line match any sensor, and since no window
// carries -2, passing that asks for line faults alone.
bool Soak::in_fault(Nanos from, Nanos to, int sensor, const SoakFault **fault) const {
    for (auto it = windows_.rbegin(); it != windows_.rend(); ++it) {
        // An ended window is no reason to stop by itself. With a sensor unplugged from 100 to 131
        // s and a glitch from 110 to 111 s, a measurement at 120 s must look past the glitch to
        // find the unplugging.
        if (it->to < from && it->from + 40 * kSec < from) break;  // windows are in time order, none longer
        if (it->from <= to && from <= it->to && (it->sensor < 0 || it->sensor == sensor)) {
            if (fault) *fault = &kSoakFaults[it->fault];
            return true;
        }
    }
    return false;
}

// Files one finished measurement under its outcome. `k` counts measurements from the start of the
// mode, and calls must come in that order, since the row shift and the pass timing build on the
// calls before.
void Soak::judge(std::uint64_t k, Nanos begin, Nanos end, const std::vector<Line> &lines) {
    res_.measurements++;
    if (!lines.empty()) res_.measurements_shown++;
    std::int64_t row0 = (std::int64_t(k) + row_shift_) % std::int64_t(kSensors);
    // Say k = 7 with no shift, so row 3 is due (row0 = 2), but the console shows row 5. The shift
    // becomes 2, and k = 8 then gives (8 + 2) % 5 = 0, row 1, which rightly follows row 5.
    if (!lines.empty() && lines.front().row - 1 != unsigned(row0)) {
        // The count slipped (a fault made two measurements look like one): follow the console.
        const std::int64_t shift = std::int64_t(lines.front().row - 1) - row0;
        // The remainder of a negative number is negative or zero in C++, hence the second step: a
        // shift of -2 is stored as 3.
        row_shift_ =
            ((row_shift_ + shift) % std::int64_t(kSensors) + std::int64_t(kSensors)) % std::int64_t(kSensors);
        row0 = std::int64_t(lines.front().row - 1);
        // A slip comes to light only at the next line shown, maybe some silent measurements after
        // its cause and at another sensor's row. So a fault at any sensor in the 30 s before
        // explains it too.
        if (!in_fault(begin, end, -2)) {
            bool any = false;
            for (std::size_t r = 0; r < kSensors; r++)
                any = any || in_fault(begin - 30 * kSec, end, int(rows_[r]));
            if (!any) {
                res_.unaccounted++;
                problem(at(begin) + ": reading of row " + std::to_string(lines.front().row) + " where row " +
                        std::to_string(row0 + 1) + " was due");
            }
        }
    }
    // True exactly when this was the last of the five rows.
    if ((k + 1 + std::uint64_t(row_shift_)) % kSensors == 0) res_.passes++;
    const std::size_t sensor = rows_[std::size_t(row0)];
    const SoakFault *fault = nullptr;
    const bool faulted = in_fault(begin, end, int(sensor), &fault);
    if (lines.empty()) {
        if (faulted) {
            res_.silent_in_fault++;
            if (fault->held_short) res_.silent_in_short++;
        } else {
            res_.unaccounted++;
            problem(at(begin) + ": row " + std::to_string(row0 + 1) + " measured, nothing shown, no fault");
        }
    } else if (lines.size() > 1) {
        // With several lines none can be tied to the measurement, so their values are not checked
        // and the case counts once as unaccounted.
        res_.shown += lines.size();
        res_.unaccounted++;
        problem(at(begin) + ": " + std::to_string(lines.size()) + " lines for one measurement");
    } else {
        const Line &l = lines.front();
        res_.shown++;
        // What the part sent in this measurement, and from which conversion: a reading is fresh
        // only from the conversion the measurement itself started, whatever its age.
        const sim::Ds18b20 &part = rig_->sensor(sensor);
        const auto own = part.conversion_started_in(begin, end);
        const auto read = part.read_in(begin, end);
        // The line must match the bytes of the scratchpad read, and that read must carry the
        // number of the conversion begun in this same span; one without the other is not fresh.
        const bool sent = read && l.hundredths == oracle::ref_hundredths(read->bytes[0], read->bytes[1]);
        const bool fresh = sent && own && read->conversion == own->number;
        // Whatever the part saw between the last measurement of its row and this line.
        double lo = 1e9, hi = -1e9;
        // Takes the curve at five even steps. For a measurement of 1 s they lie at -10, -7.25,
        // -4.5, -1.75 and +1 s from its begin. The steepest curve moves about 0.03 degrees in 10
        // s, half a 12-bit step, so nothing of note falls between them.
        for (int i = 0; i <= 4; i++) {
            const Nanos t = begin - 10 * kSec + (end - begin + 10 * kSec) * Nanos(i) / 4;
            lo = std::min(lo, temperature(sensor, t));
            hi = std::max(hi, temperature(sensor, t));
        }
        if (fresh && l.hundredths >= shown(lo) && l.hundredths <= shown(hi)) {
            res_.correct++;
        } else if (l.hundredths == 8500 && faulted &&
                   (fault->kind == sim::FaultKind::PowerOnReset || fault->kind == sim::FaultKind::Unplug)) {
            // 85.00 is what the scratchpad holds after power-up, and no curve here comes near it,
            // so beside a loss of power it can only be that.
            res_.power_on_in_fault++;
        } else {
            res_.unaccounted++;
            // Stale means a genuine value of this part from another conversion. Whatever else
            // fails lands in `wrong`, including a fresh line outside the drift.
            const bool stale = !fresh && (sent || held_during(sensor, begin, end, l.hundredths));
            if (stale) {
                res_.stale++;
            } else {
                res_.wrong++;
            }
            problem(at(l.end) + ": " + l.text() + ", the part measures " + oracle::ref_shown(shown(lo)) +
                    ".." + oracle::ref_shown(shown(hi)) +
                    (stale   ? ", from an older conversion"
                     : fresh ? ""
                             : ", bytes the part did not send"));
        }
    }
    // The pass's length, from row 1 to row 1, where no fault touched the pass.
    if (row0 == 0) {
        // chars_ does not yet hold this measurement, so its five entries are those of the pass
        // just ended. A slip in between makes the index distance differ from five and drops the
        // pass.
        if (!row0_.empty() && k - row0_.back().first == kSensors && chars_.size() == kSensors &&
            !in_fault(row0_.back().second, begin, -2)) {
            bool clean = true;
            for (std::size_t r = 0; r < kSensors && clean; r++)
                clean = !in_fault(row0_.back().second, begin, int(r));
            unsigned chars = 0;
            for (unsigned c : chars_) chars += c;
            const Nanos length = begin - row0_.back().second;
            // If the five lines had 20 characters each with their line ends, 100 * 1.04 ms = 104
            // ms would come off the length.
            if (clean) periods_.push_back(Period{begin, length, length - chars * kCharTime});
        }
        row0_.emplace_back(k, begin);
        if (row0_.size() > 2) row0_.pop_front();
    }
    // Must follow the pass timing above, or the count would include the first line of the next
    // pass.
    chars_.push_back(lines.size() == 1 ? lines.front().chars() : 0);
    if (chars_.size() > kSensors) chars_.pop_front();
}

// Takes in what the last chunk produced and judges each measurement that is complete. tx_done_,
// fed_ and msg_done_ remember how far each source has been read.
void Soak::process(bool final) {
    // Transactions that are over (the last may still be going on).
    const std::vector<EdgeTransaction> &txs = log_->transactions();
    const std::size_t closed = txs.empty() ? 0 : txs.size() - 1;
    for (; tx_done_ < closed; tx_done_++) {
        bool begins = false;
        (void)counter_.feed(txs[tx_done_], &begins);
        if (begins) starts_.push_back(txs[tx_done_].start);
    }
    if (tx_done_ > 4096) {
        // tx_done_ is an index into the log's list, so it starts again whenever that list is
        // trimmed.
        log_->trim_transactions();
        tx_done_ = 0;
    }
    // Windows are looked at back to 40 s before a measurement judged now (none lasts longer).
    while (!windows_.empty() && windows_.front().to + 120 * kSec < rig_->now()) windows_.pop_front();
    // New console output.
    const std::string &out = rig_->output();
    for (; fed_ < out.size(); fed_++) console_.feed(std::uint8_t(out[fed_]), rig_->output_times()[fed_]);
    // The recogniser stays in error once it has failed. Reporting it only into an empty list keeps
    // it from being added every second, and with any problem listed the result is not ok() anyway.
    if (!console_.ok() && res_.problems.empty()) problem("console: " + console_.error());
    const auto &msgs = console_.messages();
    for (; msg_done_ < msgs.size(); msg_done_++) {
        const Message &m = msgs[msg_done_];
        if (m.kind == MsgKind::Reading) lines_.push_back(Line{m.end, m.number, m.hundredths});
    }
    // A measurement is over once the next has begun: its line (if any) ends
    // before the next one's first bytes have left.
    const Nanos now = rig_->now();
    // The 5 ms let the last line's bytes arrive before the verdict. The newest measurement has no
    // successor to close it, so the one under way when the run stops is not counted.
    while (starts_.size() >= 2 && (starts_[1] + 5 * kMs <= now || final)) {
        const Nanos begin = starts_[0], end = starts_[1];
        std::vector<Line> mine;
        // A measurement owns the lines ending after begin + 5 ms and up to end + 5 ms. From
        // 100.000 to 100.800 s that is 100.005 to 100.805 s; neighbouring spans meet there, so no
        // line is counted twice.
        while (!lines_.empty() && lines_.front().end <= end + 5 * kMs) {
            if (lines_.front().end > begin + 5 * kMs) {
                mine.push_back(lines_.front());
            } else {
                res_.unaccounted++;
                problem(at(lines_.front().end) + ": a reading line with no measurement");
            }
            lines_.pop_front();
        }
        judge(first_index_, begin, end, mine);
        starts_.pop_front();
        first_index_++;
    }
    // Bus timing: nothing broken but what a short hides.
    auto &checker = rig_->board().onewire().checker();
    for (const auto &v : checker.violations()) {
        if (!in_fault(v.when - 1 * kMs, v.when + 1 * kMs, -2)) {
            // Set by a fault window of any kind at any sensor, not just by a short.
            bool shorted = false;
            for (std::size_t s = 0; s < kSensors && !shorted; s++)
                shorted = in_fault(v.when - kMs, v.when + kMs, int(s));
            if (!shorted) {
                res_.timing_violations++;
                problem("bus timing: " + v.describe());
            }
        }
    }
    // Cleared after each round so that a violation is counted once.
    checker.clear();
}

SoakResult Soak::run() {
    const auto wall = std::chrono::steady_clock::now();
    res_.platform = cfg_.platform;
    start();
    const Nanos end = began_ + cfg_.duration;
    Nanos next_mark = began_ + cfg_.checkpoint;
    while (rig_->now() < end && !rig_->halted()) {
        const Nanos t = std::min(end, rig_->now() + kChunk);
        // Plans one chunk beyond the one about to run, so that a fault is on the clock well before
        // its time comes.
        plan_faults(t + kChunk);
        rig_->run_until(t);
        process(false);
        if (cfg_.tick) cfg_.tick(rig_->now() - began_);
        // The end always gets a mark, and when it falls on a checkpoint there is one mark, not
        // two.
        if (rig_->now() >= next_mark || rig_->now() >= end) {
            res_.memory.push_back(MemoryMark{rig_->now() - began_, rig_->memory()});
            next_mark += cfg_.checkpoint;
            if (cfg_.progress) {
                char buf[160];
                std::snprintf(buf, sizeof buf, "%s: %llu measurements, %llu passes, %llu unaccounted",
                              at(rig_->now() - began_).c_str(), (unsigned long long)res_.measurements,
                              (unsigned long long)res_.passes, (unsigned long long)res_.unaccounted);
                cfg_.progress(buf);
            }
        }
    }
    if (rig_->halted()) problem("the firmware stopped: " + rig_->halt_reason());
    process(false);
    // Shorter than the configured duration if the firmware halted.
    res_.virtual_time = rig_->now() - began_;

    // Timing figures.
    res_.clean_passes = periods_.size();
    if (!periods_.empty()) {
        res_.period_min = res_.period_max = periods_.front().length;
        res_.bus_min = res_.bus_max = periods_.front().bus;
        double sum = 0, bus = 0;
        for (const Period &p : periods_) {
            res_.period_min = std::min(res_.period_min, p.length);
            res_.period_max = std::max(res_.period_max, p.length);
            res_.bus_min = std::min(res_.bus_min, p.bus);
            res_.bus_max = std::max(res_.bus_max, p.bus);
            sum += double(p.length);
            bus += double(p.bus);
        }
        res_.period_mean_ns = sum / double(periods_.size());
        res_.bus_mean_ns = bus / double(periods_.size());
        // The first and the last hour; in a shorter run the first and last tenth, at least ten passes.
        const Nanos span = std::min<Nanos>(3600 * kSec, res_.virtual_time / 10);
        // With ten clean passes or fewer, both means cover all of them and come out equal.
        const std::size_t least = std::min<std::size_t>(10, periods_.size());
        double first = 0, last = 0;
        unsigned nf = 0, nl = 0;
        for (std::size_t i = 0; i < periods_.size(); i++) {
            const Nanos when = periods_[i].when - began_;
            if (when <= span || i < least) {
                first += double(periods_[i].bus);
                nf++;
            }
            if (when >= res_.virtual_time - span || i >= periods_.size() - least) {
                last += double(periods_[i].bus);
                nl++;
            }
        }
        res_.first_hour_mean_ns = nf ? first / nf : 0;
        res_.last_hour_mean_ns = nl ? last / nl : 0;
    }
    // Memory: nothing may rise in the second half.
    if (res_.memory.size() >= 2) {
        // Seven marks compare mark 3 with mark 6, two compare 0 with 1; a single mark gives no
        // verdict. Growth before the middle mark, while the firmware settles, is allowed.
        const Memory &mid = res_.memory[(res_.memory.size() - 1) / 2].memory;
        const Memory &last = res_.memory.back().memory;
        res_.memory_grew = last.stack_used > mid.stack_used || last.heap_used > mid.heap_used;
        for (const auto &m : res_.memory) {
            if (!m.memory.within()) problem("memory beyond its reservation at " + at(m.at));
        }
    }
    res_.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    return res_;
}

}  // namespace

SoakResult run_soak(const SoakConfig &config) {
    // Errors thrown while the rig starts pass through to the caller, so no result comes back then.
    Soak soak(config);
    return soak.run();
}

}  // namespace kestrel::reliability
