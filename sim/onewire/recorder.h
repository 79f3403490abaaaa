/*
 * What the line saw: every edge, the time slots and resets decoded from them,
 * the bytes in each direction, the transactions at protocol level, and the
 * data-sheet timing windows the master broke.
 *
 * The decoder works from the master's drive, the line level, the master's
 * samples and the devices' drives (with their cause), so it knows who pulled
 * the line low and when the master looked. A slot is classified once its kind
 * is certain: at the master's sample (a read slot), or once the master has
 * released the line and the shortest legal slot (60 us) has passed (a write
 * slot; decided by the master's low time). Slot length and recovery are known
 * only at the next falling edge and are filled in then.
 */
#ifndef KESTREL_SIM_ONEWIRE_RECORDER_H
#define KESTREL_SIM_ONEWIRE_RECORDER_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "onewire/line.h"
#include "onewire/rom.h"

namespace kestrel::sim {

/* Standard-speed windows of the data sheet, in ns. */
struct TimingLimits {
    Nanos reset_low_min = 480 * kUs;   // tRSTL: a shorter low resets nothing
    Nanos reset_high_min = 480 * kUs;  // tRSTH: reported as a margin only
    Nanos slot_low_max = 120 * kUs;    // longest low that is still a slot (tLOW0 max)
    Nanos slot_min = 60 * kUs;         // tSLOT
    Nanos low0_min = 60 * kUs;         // tLOW0
    Nanos low1_max = 15 * kUs;         // tLOW1
    Nanos low_min = 1 * kUs;           // tLOW1 / tINIT minimum
    Nanos sample_max = 15 * kUs;       // tRDV: the master must sample before this
    Nanos recovery_min = 1 * kUs;      // tREC
    Nanos device_sample = 30 * kUs;    // typical write sample of a part: splits a low between 15 and 60
};

/* A timing window the master broke. All but ResetHighShort are violations
 * (a real part may misread the bus); ResetHighShort is a margin. */
enum class Window : std::uint8_t {
    ResetTooShort,         // low longer than a slot but shorter than tRSTL
    Write0Low,             // write-0 low outside tLOW0
    Write1Low,             // write-1 low over 15 us
    LowTooShort,           // slot low under 1 us
    SlotTooShort,          // falling edge to falling edge under tSLOT
    SampleLate,            // read sampled later than tRDV after the falling edge
    SampleWhileMasterLow,  // the master read the line while it held it low itself
    RecoveryTooShort,      // line high under tREC before a falling edge
    SlotDuringPresence,    // a slot overlapping a presence pulse
    MasterDrivesHigh,      // push-pull high on an open-drain bus
    ResetHighShort,        // margin: line released after a reset for less than tRSTH
};

const char *to_string(Window window);
constexpr bool is_margin(Window w) {
    return w == Window::ResetHighShort;
}

struct Finding {
    Window window;
    Nanos when;    // the start of the slot or reset it concerns (or the event itself)
    Nanos figure;  // the measured length
    Nanos min;     // window bounds; max 0 = no upper bound
    Nanos max;
    /* One line: "1.234567 ms write-1 low 20.000 us, window 1.000..15.000 us". */
    std::string describe() const;
};

class TimingChecker {
  public:
    const std::vector<Finding> &violations() const { return violations_; }
    const std::vector<Finding> &margins() const { return margins_; }
    std::size_t violation_count() const { return violations_.size(); }
    std::size_t margin_count() const { return margins_.size(); }
    std::size_t count(Window w) const;
    bool clean() const { return violations_.empty(); }
    void clear();

    const TimingLimits &limits() const { return limits_; }
    void set_limits(const TimingLimits &limits) { limits_ = limits; }

    /* Called at each finding as it is recorded (a --trace prints them live). */
    void on_finding(std::function<void(const Finding &)> fn) { on_finding_ = std::move(fn); }
    /* More listeners beside on_finding's (a log, an expectation): each gets every
     * finding; the id is for unwatch(). */
    int watch(std::function<void(const Finding &)> fn) {
        watchers_.emplace_back(++last_watch_, std::move(fn));
        return last_watch_;
    }
    void unwatch(int id) {
        std::erase_if(watchers_, [id](const auto &w) { return w.first == id; });
    }

    void add(const Finding &f);

  private:
    TimingLimits limits_;
    std::vector<Finding> violations_;
    std::vector<Finding> margins_;
    std::function<void(const Finding &)> on_finding_;
    std::vector<std::pair<int, std::function<void(const Finding &)>>> watchers_;
    int last_watch_ = 0;
};

enum class BitKind : std::uint8_t { Write0, Write1, Read };
const char *to_string(BitKind kind);

struct BitRecord {
    Nanos start;  // the master's falling edge
    BitKind kind;
    bool value;                     // written bit, or the level the master sampled
    Nanos master_low;               // how long the master held the line low
    std::optional<Nanos> line_low;  // falling edge to the line's rise (a device may stretch it)
    std::optional<Nanos> sample;    // first master sample, from the falling edge
    unsigned samples = 0;
    std::optional<Nanos> slot;      // falling edge to the next master falling edge
    std::optional<Nanos> recovery;  // line high before that next falling edge
};

struct PresenceRecord {
    DriverId who;
    Nanos start;                  // absolute
    Nanos delay;                  // from the reset's release (tPDHIGH)
    std::optional<Nanos> length;  // tPDLOW; empty while the pulse lasts
};

struct ResetRecord {
    Nanos start;  // the master's falling edge
    Nanos low;    // tRSTL
    std::vector<PresenceRecord> presences;
    unsigned samples = 0;                   // master samples between the release and the next slot
    std::optional<Nanos> first_low_sample;  // from the release: when the master first saw a presence
    std::optional<Nanos> high;              // release to the next master falling edge (tRSTH)
    Nanos released() const { return start + low; }
    bool presence_seen() const { return first_low_sample.has_value(); }
};

enum class Direction : std::uint8_t { ToDevices, ToMaster };

struct ByteRecord {
    Nanos start;  // falling edge of its first bit
    Direction dir;
    std::uint8_t value;
};

struct SearchStep {
    bool bit;         // first read slot: AND of the participants' bits
    bool complement;  // second read slot: AND of their complements
    bool direction;   // the bit the master wrote
};

/* Everything from one reset up to the next (the first may have no reset). */
struct Transaction {
    Nanos start = 0;
    Nanos end = 0;  // the last slot classified or pulse ended
    std::optional<ResetRecord> reset;
    std::optional<std::uint8_t> rom_command;
    std::optional<RomCode> rom;      // MATCH ROM: sent; READ ROM: read; SEARCH: the path, when complete
    std::vector<SearchStep> search;  // SEARCH ROM / ALARM SEARCH
    std::optional<std::uint8_t> function_command;
    std::vector<std::uint8_t> data_written;  // after the function command
    std::vector<std::uint8_t> data_read;
    std::vector<bool> data_read_bits;   // every read slot after the function command (status polls)
    std::vector<std::uint8_t> written;  // every whole byte the master sent, ROM layer included
    std::vector<std::uint8_t> read;     // every whole byte read (a search's interleaved slots too)
    unsigned written_bits = 0;
    unsigned read_bits = 0;
    unsigned violations = 0;  // violations recorded while this transaction was open
    bool presence() const { return reset && (reset->presence_seen() || !reset->presences.empty()); }
};

class Recorder {
  public:
    Recorder(Scheduler &clock, TimingChecker &checker);
    ~Recorder();
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    const std::deque<LineEvent> &edges() const { return edges_; }
    const std::deque<BitRecord> &bits() const { return bits_; }
    const std::deque<ByteRecord> &bytes() const { return bytes_; }
    /* Closed transactions, then the open one (if any) as the last element. */
    const std::deque<Transaction> &transactions() const { return transactions_; }
    const Transaction *current() const { return open_ ? &transactions_.back() : nullptr; }

    /* Keep at most n of each list (oldest dropped); 0 = keep everything. */
    void set_history_limit(std::size_t n);
    /* The edge log is the bulkiest list; a long run may not want it. */
    void set_keep_edges(bool keep) { keep_edges_ = keep; }

    /* Called when a transaction closes: at the next reset, or at finish(). */
    void on_transaction(std::function<void(const Transaction &)> fn) { on_transaction_ = std::move(fn); }
    /* More listeners beside on_transaction's; the id is for unwatch(). */
    int watch(std::function<void(const Transaction &)> fn) {
        watchers_.emplace_back(++last_watch_, std::move(fn));
        return last_watch_;
    }
    void unwatch(int id) {
        std::erase_if(watchers_, [id](const auto &w) { return w.first == id; });
    }

    /* Classifies a slot whose kind is still open (released, no sample, under
     * 60 us old) as if it ended now; the transaction stays open. */
    void flush();
    /* End of a run: flush() and close the open transaction. Traffic afterwards
     * without a reset opens a transaction without one. */
    void finish();
    /* Forgets every list; the decoder keeps the line state it tracks. */
    void clear();

    /* Fed by the line with every event, in order. */
    void feed(const LineEvent &e);

  private:
    struct OpenSlot {
        bool active = false;
        Nanos start = 0;
        bool released = false;
        Nanos master_low = 0;
        bool classified = false;
        std::optional<Nanos> line_low;
        std::optional<Nanos> sample;
        bool sample_value = true;
        unsigned samples = 0;
        BitRecord *record = nullptr;  // once classified
    };
    enum class Phase : std::uint8_t { RomCommand, MatchRom, ReadRom, Search, Function, Data, Raw };

    void master_fall(Nanos t);
    void master_release(Nanos t);
    void sample(Nanos t, bool level);
    void presence_edge(const LineEvent &e);
    void classify(Nanos t);
    void close_slot(Nanos t, Nanos recovery);
    void decode(const BitRecord &bit);
    void add_byte(Direction dir, std::uint8_t value, Nanos start);
    void violation(Window w, Nanos when, Nanos figure, Nanos min, Nanos max);
    Transaction &tx();  // the open transaction, opened without a reset if need be
    void open_transaction(std::optional<ResetRecord> reset, Nanos t);
    void close_transaction();
    void cancel_timer();
    template <class T>
    void trim(std::deque<T> &list);

    Scheduler &clock_;
    TimingChecker &checker_;
    std::size_t limit_ = 0;
    bool keep_edges_ = true;
    std::function<void(const Transaction &)> on_transaction_;
    std::vector<std::pair<int, std::function<void(const Transaction &)>>> watchers_;
    int last_watch_ = 0;

    std::deque<LineEvent> edges_;
    std::deque<BitRecord> bits_;
    std::deque<ByteRecord> bytes_;
    std::deque<Transaction> transactions_;
    bool open_ = false;

    // line state as the decoder tracks it
    bool master_low_ = false;
    bool level_ = true;
    Nanos line_rose_ = 0;
    OpenSlot slot_;
    bool after_reset_ = false;  // between a reset's release and the next falling edge
    struct ActivePresence {
        DriverId who;
        std::size_t index;  // into the open transaction's presences
    };
    std::vector<ActivePresence> presences_;
    std::optional<Scheduler::EventId> timer_;

    // link layer: bits per direction
    std::uint8_t acc_[2] = {0, 0};
    unsigned nacc_[2] = {0, 0};
    Nanos byte_start_[2] = {0, 0};
    // protocol layer
    Phase phase_ = Phase::Raw;
    std::uint64_t pacc_ = 0;
    unsigned pn_ = 0;
    SearchStep step_{};
    std::uint8_t dacc_[2] = {0, 0};
    unsigned dn_[2] = {0, 0};
};

}  // namespace kestrel::sim

#endif
