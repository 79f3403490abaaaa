/*
 * Follows the master on a 1-Wire line and sorts what it does into slots and transactions. The line
 * calls event() for each change: a fall opens an edge, the release classifies it by how long the
 * line was low, and a sample soon after the fall turns it into a read slot. Resets open
 * transactions, whose write and read counts measurement_of and measurements later turn into
 * measurement numbers and start times. mark_polls works on a recorded edge list instead. Call
 * start() before trigger_at(), since start() clears the trigger.
 */
#include "edge_log.h"

namespace kestrel::reliability {

const char *to_string(EdgeKind k) {
    switch (k) {
        case EdgeKind::Reset:
            return "reset";
        case EdgeKind::Read:
            return "read slot";
        case EdgeKind::Write0:
            return "write-0 slot";
        case EdgeKind::Write1:
            return "write-1 slot";
        case EdgeKind::Open:
            break;
    }
    return "edge";
}

EdgeLog::EdgeLog(sim::OneWireLine &line) : line_(line) {
    // The callback holds this object's address, so the line must outlive the log and the
    // destructor has to unsubscribe.
    subscription_ = line_.subscribe([this](const sim::LineEvent &e) { event(e); });
}

EdgeLog::~EdgeLog() {
    line_.unsubscribe(subscription_);
}

void EdgeLog::start(bool record) {
    active_ = true;
    record_ = record;
    count_ = 0;
    transactions_ = 0;
    edges_.clear();
    txs_.clear();
    trigger_ = SIZE_MAX;
    fn_ = nullptr;
}

void EdgeLog::trigger_at(std::size_t k, std::function<void(sim::Nanos)> fn) {
    trigger_ = k;
    fn_ = std::move(fn);
}

void EdgeLog::event(const sim::LineEvent &e) {
    if (!active_) return;
    if (e.kind == sim::LineEvent::Kind::Sample) {
        // The master samples a read slot a few microseconds after it let go.
        if (e.t - fell_ < 20 * sim::kUs && !read_slot_) {
            read_slot_ = true;
            if (!txs_.empty()) {
                // Example: after 80 written bits, the release of the first read slot makes writes
                // 81; its sample brings it back to 80 and sets reads to 1. Later releases leave
                // writes alone because reads is no longer 0.
                if (txs_.back().reads == 0) txs_.back().writes--;  // counted as a write-1 at the release
                txs_.back().reads++;
            }
            if (record_ && !edges_.empty() && edges_.back().t == fell_) edges_.back().kind = EdgeKind::Read;
        }
        return;
    }
    if (e.kind != sim::LineEvent::Kind::Drive || e.who != sim::kMasterId) return;
    if (e.drive == sim::PinDrive::Low && !master_low_) {
        master_low_ = true;
        fell_ = e.t;
        read_slot_ = false;
        const std::size_t k = count_++;
        // A reset is not known as one until its release, so its edge gets the old transaction
        // number here and the new one there.
        if (record_) edges_.push_back(Edge{e.t, EdgeKind::Open, transactions_});
        if (k == trigger_ && fn_) {
            // Moved out before the call, so the trigger fires once and fn may itself call
            // trigger_at() without destroying the function being run.
            auto fn = std::move(fn_);
            fn_ = nullptr;
            fn(e.t);
        }
    } else if (e.drive != sim::PinDrive::Low && master_low_) {
        master_low_ = false;
        const sim::Nanos low = e.t - fell_;
        EdgeKind kind = EdgeKind::Write1;
        // Low for 6 us is a write-1, 60 us a write-0, 480 us or more a reset.
        if (low >= 480 * sim::kUs) {
            kind = EdgeKind::Reset;
            transactions_++;
            txs_.push_back(Transaction{fell_});
        } else if (low >= 15 * sim::kUs) {
            kind = EdgeKind::Write0;
        }
        if (kind != EdgeKind::Reset && !txs_.empty() && txs_.back().reads == 0) txs_.back().writes++;
        // The time must match because start() may have emptied the list while the line was low.
        if (record_ && !edges_.empty() && edges_.back().t == fell_) {
            edges_.back().kind = kind;
            if (kind == EdgeKind::Reset) edges_.back().transaction = transactions_;
        }
    }
}

void EdgeLog::trim_transactions() {
    if (txs_.size() > 1) txs_.erase(txs_.begin(), txs_.end() - 1);
}

std::vector<int> measurement_of(const std::vector<Transaction> &txs) {
    std::vector<int> out;
    int n = -1;
    bool after_convert = false;
    for (const Transaction &tx : txs) {
        if (tx.writes >= 80 && tx.reads != 72) {
            out.push_back(++n);  // conversion started, status polls
            after_convert = true;
        } else if (tx.writes == 0 && tx.reads == 0) {
            out.push_back(after_convert ? n : ++n);  // the read found nobody, or the conversion did
            // Only the first empty reset after a conversion is its read: conversion, nobody,
            // nobody gives 0, 0, 1.
            after_convert = false;
        } else {
            out.push_back(after_convert ? n : -1);  // the scratchpad of the measurement begun
            after_convert = false;
        }
    }
    return out;
}

std::vector<sim::Nanos> measurements(const std::vector<Transaction> &txs) {
    std::vector<sim::Nanos> out;
    const std::vector<int> of = measurement_of(txs);
    for (std::size_t i = 0; i < txs.size(); i++) {
        // Numbers rise by one, so equality with the size picks each measurement's first
        // transaction: 0, 0, 1, 1 yields the starts of items 0 and 2.
        if (of[i] >= 0 && std::size_t(of[i]) == out.size()) out.push_back(txs[i].start);
    }
    return out;
}

void mark_polls(std::vector<Edge> &edges_) {
    std::size_t i = 0;
    while (i < edges_.size()) {
        std::size_t j = i + 1;
        while (j < edges_.size() && edges_[j].kind != EdgeKind::Reset) j++;
        // edges_[i..j): one transaction (from a reset, or the start)
        std::size_t writes = 0, reads = 0;
        for (std::size_t k = i; k < j; k++) {
            if (edges_[k].kind == EdgeKind::Read) {
                reads++;
            } else if (edges_[k].kind == EdgeKind::Write0 || edges_[k].kind == EdgeKind::Write1) {
                if (reads == 0) writes++;
            }
        }
        // The read count is known only at the end of the transaction, hence the second pass to
        // mark the slots.
        if (writes == 80 && reads != 72 && reads != 0) {
            for (std::size_t k = i; k < j; k++) {
                if (edges_[k].kind == EdgeKind::Read) edges_[k].poll = true;
            }
        }
        i = j;
    }
}

}  // namespace kestrel::reliability
