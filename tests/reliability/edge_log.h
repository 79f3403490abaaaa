/*
 * The master's falling edges on the 1-Wire line, each classified once its slot
 * is over (a reset, a read slot, a write-0 or write-1 slot), and a trigger that
 * calls back at the k-th edge from a start: how the campaign finds, and later
 * hits again, a point of a command's traffic.
 */
#ifndef KESTREL_RELIABILITY_EDGE_LOG_H
#define KESTREL_RELIABILITY_EDGE_LOG_H

#include <functional>
#include <vector>

#include "onewire/bus.h"

namespace kestrel::reliability {

enum class EdgeKind : char { Reset = 'R', Read = 'r', Write0 = '0', Write1 = '1', Open = '?' };
const char *to_string(EdgeKind k);

struct Edge {
    sim::Nanos t;
    EdgeKind kind;
    unsigned transaction;  // resets seen before it since the start (a reset opens a transaction)
    bool poll = false;     // a read slot waiting for a conversion (filled in by mark_polls)
};

/* Marks the read slots of a transaction that sent its ten bytes (MATCH ROM, the
 * code, a command) and then read other than the 72 bits of a scratchpad: the
 * status polls of a conversion. */
void mark_polls(std::vector<Edge> &edges);

/* One transaction as the master's edges show it: its reset, the slots written
 * before the first read slot, and the read slots. */
struct Transaction {
    sim::Nanos start;
    unsigned writes = 0;
    unsigned reads = 0;
};

/* The measurements the firmware began (each Print_Tempr), by the time of their
 * first reset: a transaction of ten bytes followed by status polls, or a reset
 * that found nobody and was not the read of a measurement just begun. A line
 * held low hides the edges from the line but not from this count. */
std::vector<sim::Nanos> measurements(const std::vector<Transaction> &txs);
/* For each transaction, the number of the measurement it belongs to (-1: none). */
std::vector<int> measurement_of(const std::vector<Transaction> &txs);

class EdgeLog {
  public:
    explicit EdgeLog(sim::OneWireLine &line);
    ~EdgeLog();
    EdgeLog(const EdgeLog &) = delete;
    EdgeLog &operator=(const EdgeLog &) = delete;

    /* Forgets the edges and counts from now; keeps no log if `record` is false. */
    void start(bool record = true);
    void stop() { active_ = false; }
    /* fn(t) at the falling edge number k (0-based) after start(). */
    void trigger_at(std::size_t k, std::function<void(sim::Nanos)> fn);
    std::size_t count() const { return count_; }
    const std::vector<Edge> &edges() const { return edges_; }
    /* Every transaction since start(), recorded or not. */
    const std::vector<Transaction> &transactions() const { return txs_; }
    /* Drops all but the last transaction (a long run keeps what it still needs). */
    void trim_transactions();

  private:
    void event(const sim::LineEvent &e);
    sim::OneWireLine &line_;
    int subscription_;
    bool active_ = false;
    bool record_ = true;
    std::size_t count_ = 0;
    unsigned transactions_ = 0;
    bool master_low_ = false;
    sim::Nanos fell_ = 0;
    std::vector<Edge> edges_;
    std::vector<Transaction> txs_;
    bool read_slot_ = false;  // the slot being timed was sampled
    std::size_t trigger_ = SIZE_MAX;
    std::function<void(sim::Nanos)> fn_;
};

}  // namespace kestrel::reliability

#endif
