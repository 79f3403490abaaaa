#include "onewire/recorder.h"

namespace kestrel::sim {

namespace {

constexpr auto kNothing = [](const auto &) {};

}  // namespace

Recorder::Recorder(Scheduler &clock, TimingChecker &checker)
    : clock_(clock), checker_(checker), slots_(clock, checker, *this) {
    checker_.on_violation([this] {
        if (open_) ++transactions_.back().violations;
    });
}

Recorder::~Recorder() {
    checker_.on_violation({});
}

void Recorder::set_history_limit(std::size_t n) {
    limit_ = n;
    edges_.set_limit(n, kNothing);
    bits_.set_limit(n, [this](const BitRecord &b) { slots_.forget(&b); });
    bytes_.set_limit(n, kNothing);
    transactions_.set_limit(n, kNothing);
    // The records the decoder fills in are the last ones, wherever they are now.
    Transaction *open = open_ ? &transactions_.back() : nullptr;
    slots_.relocated(bits_.empty() ? nullptr : &bits_.back(), open && open->reset ? &*open->reset : nullptr);
}

Transaction &Recorder::open_transaction() {
    if (!open_) open(std::nullopt, clock_.now());
    return transactions_.back();
}

void Recorder::open(std::optional<ResetRecord> reset, Nanos t) {
    network_.begin(reset.has_value());
    Transaction &x = transactions_.push(kNothing);
    x.clear();  // a reused one keeps its vectors' room
    x.start = t;
    x.end = reset ? reset->released() : t;
    x.reset = std::move(reset);
    open_ = true;
}

void Recorder::close() {
    if (!open_) return;
    open_ = false;
    slots_.transaction_closed();
    if (on_transaction_) on_transaction_(transactions_.back());
    watchers_(transactions_.back());
}

void Recorder::keep_edge(const LineEvent &e) {
    edges_.push(kNothing) = e;
}

ResetRecord *Recorder::reset(const ResetRecord &r) {
    if (keep_ == Keep::Timing) {
        slots_.transaction_closed();
        scratch_reset_ = r;  // keeps the room of its presences
        return &scratch_reset_;
    }
    close();
    open(r, r.start);
    return &*transactions_.back().reset;
}

BitRecord *Recorder::slot(const BitRecord &b, Nanos t) {
    if (keep_ == Keep::Timing) {
        scratch_bit_ = b;
        return &scratch_bit_;
    }
    BitRecord &kept = bits_.push([this](const BitRecord &old) { slots_.forget(&old); });
    kept = b;
    Transaction &x = open_transaction();
    x.end = t;
    if (auto byte = network_.slot(kept, x)) bytes_.push(kNothing) = *byte;
    return &kept;
}

void Recorder::presence_ended(Nanos t) {
    if (open_) transactions_.back().end = t;
}

void Recorder::flush() {
    slots_.flush();
}

void Recorder::finish() {
    flush();
    if (keep_ == Keep::Timing) slots_.transaction_closed();
    close();
}

void Recorder::clear() {
    edges_.clear();
    bits_.clear();
    bytes_.clear();
    transactions_.clear();
    open_ = false;
    slots_.forget_all();
}

}  // namespace kestrel::sim
