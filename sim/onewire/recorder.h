/*
 * What the line saw: every edge, the time slots and resets decoded from them,
 * the bytes in each direction, the transactions at protocol level, and the
 * data-sheet timing windows the master broke.
 *
 * Three stages, each in its own file: the slot decoder (slots.h) turns edges
 * into resets, presence pulses and slots and has the timing checker
 * (timing.h) judge them; the network decoder (network.h) turns slots into
 * bytes and transactions by the command table. The recorder keeps their
 * records, within a history limit, and says when a transaction closes.
 */
#ifndef KESTREL_SIM_ONEWIRE_RECORDER_H
#define KESTREL_SIM_ONEWIRE_RECORDER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "onewire/history.h"
#include "onewire/line.h"
#include "onewire/network.h"
#include "onewire/slots.h"
#include "onewire/timing.h"
#include "time/watchers.h"

namespace kestrel::sim {

class Recorder final : private SlotSink {
  public:
    /* What the recorder makes of the line: everything above; only the timing
     * checker's judgement (no lists, no transactions, no listeners: for a run
     * that reads nothing but the findings); or nothing at all (the line feeds
     * it no event, the checker finds nothing). */
    enum class Keep : std::uint8_t { Everything, Timing, Nothing };

    Recorder(Scheduler &clock, TimingChecker &checker);
    ~Recorder();
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    const History<LineEvent> &edges() const { return kept().edges; }
    const History<BitRecord> &bits() const { return kept().bits; }
    const History<ByteRecord> &bytes() const { return kept().bytes; }
    /* Closed transactions, then the open one (if any) as the last element. */
    const History<Transaction> &transactions() const { return kept().transactions; }
    const Transaction *current() const { return open_ ? &lists_->transactions.back() : nullptr; }

    /* Keep at most n of each list (oldest dropped); 0 = keep everything. A
     * short limit makes each list a ring, allocated once. */
    void set_history_limit(std::size_t n);
    /* The edge log is the bulkiest list; a long run may not want it. */
    void set_keep_edges(bool keep) {
        keep_edges_ = keep;
        retype();
    }
    /* Before the line carries traffic (the slot decoder sees the line only
     * while the recorder takes events). Keeping less drops what is kept. */
    void set_keep(Keep keep);
    Keep keep() const { return keep_; }

    /* Called when a transaction closes: at the next reset, or at finish(). */
    void on_transaction(std::function<void(const Transaction &)> fn) { on_transaction_ = std::move(fn); }
    /* More listeners beside on_transaction's, each for as long as its handle is kept. */
    using Watch = sim::Watch;
    [[nodiscard]] Watch watch(std::function<void(const Transaction &)> fn) {
        return watchers_.add(std::move(fn));
    }

    /* Classifies a slot whose kind is still open (released, no sample, under
     * 60 us old) as if it ended now; the transaction stays open. */
    void flush();
    /* End of a run: flush() and close the open transaction. Traffic afterwards
     * without a reset opens a transaction without one. */
    void finish();
    /* Forgets every list; the decoder keeps the line state it tracks. */
    void clear();
    /* A capture of the line alone: only Level events come, and slots are told
     * from the waveform and the protocol (SlotDecoder::set_waveform_only). */
    void set_waveform_only(bool on, Nanos resolution = 0) {
        slots_.set_waveform_only(on, resolution);
        retype();
    }

    /* Whether feed() would do anything with e: a device's read-0 drive is
     * nothing to it unless it keeps edges or a presence pulse is open. */
    bool heeds(const LineEvent &e) const {
        return keep_ != Keep::Nothing &&
               (keeps_edges() || e.cause != DriveCause::ReadZero || slots_.pulse_open());
    }
    /* Fed by the line with every event, in order (inline: it is called for every one). */
    void feed(const LineEvent &e) {
        if (keeps_edges()) keep_edge(e);
        slots_.feed(e);
    }
    /* The line's events as typed calls, for a recorder that keeps no edge list
     * and takes no capture (typed_events()): the same as feed() with the event. */
    bool keeps_edges() const { return keep_edges_ && keep_ == Keep::Everything; }
    bool typed_events() const { return typed_; }
    void master_drive(Nanos t, PinDrive drive) {
        if (keep_ != Keep::Nothing) slots_.master_drive(t, drive);
    }
    void device_drive(Nanos t, DriverId who, bool low, DriveCause cause) {
        if (keep_ != Keep::Nothing && (cause != DriveCause::ReadZero || slots_.pulse_open()))
            slots_.device_drive(t, who, low ? PinDrive::Low : PinDrive::Released, cause);
    }
    void level(Nanos t, bool level) {
        if (keep_ != Keep::Nothing) slots_.level(t, level);
    }
    void sampled(Nanos t, bool level) {
        if (keep_ != Keep::Nothing) slots_.sample(t, level);
    }
    /* A released slot decided without a timer of its own (SlotDecoder::set_shortcut). */
    void set_slot_shortcut(bool on) { slots_.set_shortcut(on); }
    bool slot_shortcut() const { return slots_.shortcut(); }

  private:
    // SlotSink
    ResetRecord *reset(const ResetRecord &r) override;
    BitRecord *slot(const BitRecord &b, Nanos t) override;
    void presence_ended(Nanos t) override;
    SlotHint next_slot() const override;

    struct Lists {
        History<LineEvent> edges;
        History<BitRecord> bits;
        History<ByteRecord> bytes;
        History<Transaction> transactions;
    };
    /* Made at the first record (a recorder that keeps only timing, or
     * nothing, allocates none); until then the lists read as empty. */
    Lists &lists() {
        if (!lists_) make_lists();
        return *lists_;
    }
    const Lists &kept() const { return lists_ ? *lists_ : kNoLists; }
    void make_lists();
    void apply_limit();

    void retype() { typed_ = !keeps_edges() && !slots_.waveform_only(); }
    void keep_edge(const LineEvent &e);
    Transaction &open_transaction();  // opened without a reset if none is open
    void open(std::optional<ResetRecord> reset, Nanos t);
    void close();

    Scheduler &clock_;
    TimingChecker &checker_;
    std::size_t limit_ = 0;
    bool keep_edges_ = true;
    Keep keep_ = Keep::Everything;
    bool typed_ = false;  // typed_events(), kept up to date by retype()
    // Keep::Timing: the one reset and slot the decoder fills in, reused
    ResetRecord scratch_reset_;
    BitRecord scratch_bit_{};
    std::function<void(const Transaction &)> on_transaction_;
    Watchers<Transaction> watchers_;

    std::unique_ptr<Lists> lists_;
    static const Lists kNoLists;
    bool open_ = false;

    SlotDecoder slots_;
    NetworkDecoder network_;
};

}  // namespace kestrel::sim

#endif
