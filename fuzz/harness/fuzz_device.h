/*
 * A 1-Wire device whose every answer comes from the fuzzer's bytes. After each
 * reset pulse it takes a decision byte: whether and how it answers with a
 * presence pulse, and how it behaves until the next reset:
 *
 *  - as a set of ROM codes from its pool, each answering like a part of the
 *    family (SEARCH ROM and READ ROM as the wired AND of the set, MATCH ROM,
 *    CONVERT T busy for a chosen number of read slots, READ SCRATCHPAD with
 *    bytes from the input, WRITE SCRATCHPAD): honestly, or with perturbations
 *    in the middle of a search (codes leaving and coming back, inverted
 *    answers, holds of odd lengths);
 *  - raw: each read slot answered 0 or 1 and each low held as the input says;
 *  - silent, or holding the line low for a while.
 *
 * The input is read as a ring, so a finite input can make a device that
 * misbehaves the same way for ever. It is a slave (onewire/slave.h) over its
 * pool of codes that times the master's falling edges only, which keeps it
 * out of its own pulses and those of the other parts.
 */
#ifndef KESTREL_FUZZ_DEVICE_H
#define KESTREL_FUZZ_DEVICE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "onewire/rom.h"
#include "onewire/slave.h"

namespace kestrel::fuzz {

/* Bytes of the input, read in order; at the end it starts again (ring) or
 * gives zeros. */
class ByteStream {
  public:
    ByteStream() = default;
    ByteStream(const std::uint8_t *data, std::size_t size, bool ring)
        : data_(data), size_(size), ring_(ring) {}
    std::uint8_t next();
    bool empty() const { return size_ == 0; }
    /* Every byte has been read at least once. */
    bool exhausted() const { return used_ >= size_; }
    std::size_t used() const { return used_; }

  private:
    const std::uint8_t *data_ = nullptr;
    std::size_t size_ = 0;
    bool ring_ = false;
    std::size_t pos_ = 0;
    std::size_t used_ = 0;
};

class FuzzDevice final : public sim::OneWireSlave {
  public:
    /* What one reset made of the device. */
    struct Decision {
        bool presence = false;
        bool normal_presence = false;  // inside the data-sheet windows
        bool honest = false;           // the pool codes of `mask`, nothing else
        std::uint8_t mask = 0;         // pool codes taking part
    };

    FuzzDevice(sim::Scheduler &clock, std::vector<sim::RomCode> pool, ByteStream stream);
    ~FuzzDevice() override;

    std::string name() const override { return "fuzz device"; }
    const std::vector<sim::RomCode> &pool() const { return codes(); }
    const std::vector<Decision> &resets() const { return decisions_; }
    /* Whether every reset from `first` on behaved honestly with the same set. */
    bool stable_since(std::size_t first, std::uint8_t &mask) const;
    /* The scratchpad it was to send for a READ SCRATCHPAD heard after reset `first`, if one was. */
    std::optional<std::array<std::uint8_t, 9>> scratchpad_since(std::size_t first) const;
    /* Nothing pending: no pulse, hold or sample to come. */
    bool quiet() const { return OneWireSlave::quiet() && events_.empty(); }

  private:
    enum class Reply : std::uint8_t { Busy, Scratchpad };

    Answer on_reset(sim::Nanos t) override;
    void function_command(std::uint8_t cmd, sim::Nanos t) override;
    void received(std::uint8_t byte) override;
    bool next_bit() override;
    void raw_slot(sim::Nanos t) override;
    void powered(bool on, sim::Nanos t) override;
    bool search_step(unsigned position, std::uint8_t &taking_part) override;
    sim::Nanos zero_hold() override;

    void hold_low(sim::Nanos t, sim::Nanos length);
    /* Pulls the line low (or lets it go) at t: an event that allocates nothing. */
    void drive_at(sim::Nanos t, bool low);
    void cancel_all();

    /* What the read slots answer after send(), and how long a 0 is held: plain
     * data, so that the answer to a slot checks the device's dynamic type once
     * (UBSan checks it at every access to a member of a polymorphic class, a
     * hash and a compare each, and the slots are most of a run). */
    struct Slots {
        ByteStream in;
        bool chaos = false;
        Reply reply = Reply::Busy;
        unsigned index = 0;  // bit of the scratchpad sent, byte of WRITE SCRATCHPAD received
        std::uint64_t busy_slots = 0;
        std::uint8_t tx[9] = {};
        sim::Nanos read0_hold = 0;
        /* The next bit; `done` once the scratchpad's last bit is out. */
        bool next_bit(bool &done);
        sim::Nanos zero_hold();
    };

    Slots slots_;
    std::size_t tx_reset_ = SIZE_MAX;  // the reset after which slots_.tx was chosen
    struct Pending {
        std::uint64_t number;
        sim::Scheduler::EventId id;
    };
    std::vector<Pending> events_;  // its own holds, by a number of its own
    std::uint64_t last_number_ = 0;
    std::vector<Decision> decisions_;
};

}  // namespace kestrel::fuzz

#endif
