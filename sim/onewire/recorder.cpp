#include "onewire/recorder.h"

#include <type_traits>

namespace kestrel::sim {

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
    trim(edges_);
    trim(bits_);
    trim(bytes_);
    trim(transactions_);
}

template <class T>
void Recorder::trim(std::deque<T> &list) {
    if (limit_ == 0) return;
    while (list.size() > limit_) {
        if constexpr (std::is_same_v<T, BitRecord>) slots_.forget(&list.front());
        list.pop_front();
    }
}

Transaction &Recorder::open_transaction() {
    if (!open_) open(std::nullopt, clock_.now());
    return transactions_.back();
}

void Recorder::open(std::optional<ResetRecord> reset, Nanos t) {
    Transaction x;
    x.start = t;
    x.end = reset ? reset->released() : t;
    x.reset = std::move(reset);
    network_.begin(x.reset.has_value());
    transactions_.push_back(std::move(x));
    open_ = true;
    trim(transactions_);
}

void Recorder::close() {
    if (!open_) return;
    open_ = false;
    slots_.transaction_closed();
    if (on_transaction_) on_transaction_(transactions_.back());
    for (const auto &w : watchers_) w.second(transactions_.back());
}

void Recorder::feed(const LineEvent &e) {
    if (keep_edges_) {
        edges_.push_back(e);
        trim(edges_);
    }
    slots_.feed(e);
}

ResetRecord *Recorder::reset(const ResetRecord &r) {
    close();
    open(r, r.start);
    return &*transactions_.back().reset;
}

BitRecord *Recorder::slot(const BitRecord &b, Nanos t) {
    bits_.push_back(b);
    trim(bits_);
    Transaction &x = open_transaction();
    x.end = t;
    if (auto byte = network_.slot(bits_.back(), x)) {
        bytes_.push_back(*byte);
        trim(bytes_);
    }
    return &bits_.back();
}

void Recorder::presence_ended(Nanos t) {
    if (open_) transactions_.back().end = t;
}

void Recorder::flush() {
    slots_.flush();
}

void Recorder::finish() {
    flush();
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
