/*
 * Stores what the slot decoder finds and groups it into transactions. The decoder calls in through
 * SlotSink; each reset or slot is copied, and the pointer returned lets the decoder go on filling
 * in the stored copy. Slots also pass through the network decoder, which may yield a byte. Since
 * the decoder holds raw pointers into the lists, code that drops or moves records has to tell it.
 */
#include "onewire/recorder.h"

namespace kestrel::sim {

namespace {

constexpr auto kNothing = [](const auto &) {};

}  // namespace

const Recorder::Lists Recorder::kNoLists{};

Recorder::Recorder(Scheduler &clock, TimingChecker &checker)
    : clock_(clock), checker_(checker), slots_(clock, checker, *this) {
    // A finding is charged to the transaction open at that moment, or to none. open_ is true only
    // while lists_ exists, so the dereference needs no further test.
    checker_.on_violation([this] {
        if (open_) ++lists_->transactions.back().violations;
    });
}

Recorder::~Recorder() {
    // The callback captures this, and the checker may outlive the recorder.
    checker_.on_violation({});
}

void Recorder::set_keep(Keep keep) {
    keep_ = keep;
    retype();
    slots_.set_records(keep == Keep::Everything);
    if (keep == Keep::Everything) return;
    slots_.forget_all();  // its records go with the lists
    open_ = false;
    lists_.reset();
}

void Recorder::set_history_limit(std::size_t n) {
    limit_ = n;
    if (lists_) apply_limit();
}

void Recorder::make_lists() {
    lists_ = std::make_unique<Lists>();
    apply_limit();
}

void Recorder::apply_limit() {
    const std::size_t n = limit_;
    Lists &l = *lists_;
    l.edges.set_limit(n, kNothing);
    l.bits.set_limit(n, [this](const BitRecord &b) { slots_.forget(&b); });
    l.bytes.set_limit(n, kNothing);
    l.transactions.set_limit(n, kNothing);
    // The records the decoder fills in are the last ones, wherever they are now.
    Transaction *open = open_ ? &l.transactions.back() : nullptr;
    slots_.relocated(l.bits.empty() ? nullptr : &l.bits.back(),
                     open && open->reset ? &*open->reset : nullptr);
}

Transaction &Recorder::open_transaction() {
    // A slot with no reset before it ends up here; its transaction starts at the current time, not
    // at the slot's fall.
    if (!open_) open(std::nullopt, clock_.now());
    return lists_->transactions.back();
}

void Recorder::open(std::optional<ResetRecord> reset, Nanos t) {
    network_.begin(reset.has_value());
    Transaction &x = lists().transactions.push(kNothing);
    x.clear();  // a reused one keeps its vectors' room
    x.start = t;
    x.end = reset ? reset->released() : t;
    x.reset = std::move(reset);
    open_ = true;
}

void Recorder::close() {
    if (!open_) return;
    // Cleared first, so current() is already null when the listeners run.
    open_ = false;
    slots_.transaction_closed();
    const Transaction &x = lists_->transactions.back();
    if (on_transaction_) on_transaction_(x);
    watchers_(x);
}

void Recorder::keep_edge(const LineEvent &e) {
    lists().edges.push(kNothing) = e;
}

ResetRecord *Recorder::reset(const ResetRecord &r) {
    if (keep_ == Keep::Timing) {
        // The decoder's pulses index into the old reset's presences, so it must drop them before
        // that record is overwritten.
        slots_.transaction_closed();
        scratch_reset_ = r;  // keeps the room of its presences
        return &scratch_reset_;
    }
    close();
    open(r, r.start);
    return &*lists_->transactions.back().reset;
}

BitRecord *Recorder::slot(const BitRecord &b, Nanos t) {
    if (keep_ == Keep::Timing) {
        scratch_bit_ = b;
        return &scratch_bit_;
    }
    Lists &l = lists();
    BitRecord &kept = l.bits.push([this](const BitRecord &old) { slots_.forget(&old); });
    kept = b;
    Transaction &x = open_transaction();
    x.end = t;
    if (auto byte = network_.slot(kept, x)) l.bytes.push(kNothing) = *byte;
    return &kept;
}

void Recorder::presence_ended(Nanos t) {
    if (open_) lists_->transactions.back().end = t;
}

SlotHint Recorder::next_slot() const {
    return open_ && keep_ == Keep::Everything ? network_.next_slot(lists_->transactions.back())
                                              : SlotHint::Unknown;
}

void Recorder::flush() {
    slots_.flush();
}

void Recorder::finish() {
    flush();
    // No transaction is open in this mode, so close() returns early and the decoder is told here
    // instead.
    if (keep_ == Keep::Timing) slots_.transaction_closed();
    close();
}

void Recorder::clear() {
    if (lists_) {
        lists_->edges.clear();
        lists_->bits.clear();
        lists_->bytes.clear();
        lists_->transactions.clear();
    }
    open_ = false;
    slots_.forget_all();
}

}  // namespace kestrel::sim
