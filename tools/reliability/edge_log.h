/*
 * The master's falling edges on the 1-Wire line, each classified once its slot
 * is over (a reset, a read slot, a write-0 or write-1 slot), and a trigger that
 * calls back at the k-th edge from a start: how the campaign finds, and later
 * hits again, a point of a command's traffic.
 */
#ifndef KESTREL_RELIABILITY_EDGE_LOG_H
#define KESTREL_RELIABILITY_EDGE_LOG_H

#include <cstdint>
#include <functional>
#include <optional>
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
 * code, a command other than READ SCRATCHPAD) and then read: the status polls
 * of a conversion or a recall. */
void mark_polls(std::vector<Edge> &edges);

/* One transaction as the master's edges show it: its reset, the slots written
 * before the first read slot, and the read slots. */
struct EdgeTransaction {
    sim::Nanos start = 0;
    unsigned writes = 0;
    unsigned reads = 0;
    std::vector<bool> written;  // the first kKeptBits written, as the master drove them
    std::vector<bool> sampled;  // the first kKeptBits read, as the master sampled them
    unsigned ones_at_end = 0;   // the last read slots that the master sampled 1, in a row
    static constexpr std::size_t kKeptBits = 96;

    /* Byte i of what was written or read (bit 0 first); nullopt if not all there. */
    std::optional<std::uint8_t> written_byte(std::size_t i) const;
    std::optional<std::uint8_t> read_byte(std::size_t i) const;
    /* The code sent after MATCH ROM, if this transaction addressed one. */
    std::optional<sim::RomCode> matched() const;
    /* Nine bytes read that pass the CRC and hold the power-on value 0x0550. */
    bool read_power_on_scratchpad() const;
    /* Ten bytes written, the last CONVERT T (or not all there to tell), whatever was read after it. */
    bool starts_conversion() const;
};

/* Which measurement (Print_Tempr) each transaction belongs to, fed in order: a
 * measurement is one CONVERT T and one READ SCRATCHPAD. A CONVERT T begins one,
 * and so does a reset that found nobody and was not the read of a measurement
 * just begun. The read follows only status polls that ended in a run of 1s (the
 * part done); polls that ended on a 0 (never done) or on a lone 1 after a 0 (not
 * seen busy long enough) ended the measurement without one. */
class MeasurementCounter {
  public:
    /* The measurement of tx (-1: none); *begins tells whether tx began it. */
    int feed(const EdgeTransaction &tx, bool *begins = nullptr);

  private:
    int n_ = -1;
    bool after_convert_ = false;
};

/* The measurements the firmware began, by the time of their first reset. A line
 * held low hides the edges from the line but not from this count. */
std::vector<sim::Nanos> measurements(const std::vector<EdgeTransaction> &txs);
/* For each transaction, the number of the measurement it belongs to (-1: none). */
std::vector<int> measurement_of(const std::vector<EdgeTransaction> &txs);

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
    const std::vector<EdgeTransaction> &transactions() const { return txs_; }
    /* Drops all but the last transaction (a long run keeps what it still needs). */
    void trim_transactions();

  private:
    void event(const sim::LineEvent &e);
    sim::OneWireLine &line_;
    sim::LineSubscription subscription_;
    bool active_ = false;
    bool record_ = true;
    std::size_t count_ = 0;
    unsigned transactions_ = 0;
    bool master_low_ = false;
    sim::Nanos fell_ = 0;
    std::vector<Edge> edges_;
    std::vector<EdgeTransaction> txs_;
    bool read_slot_ = false;  // the slot being timed was sampled
    std::size_t trigger_ = SIZE_MAX;
    std::function<void(sim::Nanos)> fn_;
};

}  // namespace kestrel::reliability

#endif
