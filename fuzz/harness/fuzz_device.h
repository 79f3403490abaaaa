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
 * misbehaves the same way for ever. It reacts to the master's falling edges
 * only (it asks the line whether the master drives it), which keeps it out of
 * its own pulses and those of the other parts.
 */
#ifndef KESTREL_FUZZ_DEVICE_H
#define KESTREL_FUZZ_DEVICE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "onewire/bus.h"
#include "onewire/rom.h"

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

class FuzzDevice final : public sim::OneWireDevice {
  public:
    /* What one reset made of the device. */
    struct ResetRecord {
        bool presence = false;
        bool normal_presence = false;  // inside the data-sheet windows
        bool honest = false;           // the pool codes of `mask`, nothing else
        std::uint8_t mask = 0;         // pool codes taking part
    };

    FuzzDevice(sim::Scheduler &clock, std::vector<sim::RomCode> pool, ByteStream stream);
    ~FuzzDevice() override;

    std::string name() const override { return "fuzz device"; }
    const std::vector<sim::RomCode> &pool() const { return pool_; }
    const std::vector<ResetRecord> &resets() const { return resets_; }
    /* Whether every reset from `first` on behaved honestly with the same set. */
    bool stable_since(std::size_t first, std::uint8_t &mask) const;
    /* Nothing pending: no pulse, hold or sample to come. */
    bool quiet() const { return events_.empty(); }

  protected:
    void on_power(bool on, sim::Nanos t) override;
    void on_level(bool level, sim::Nanos t) override;

  private:
    enum class Phase : std::uint8_t {
        Off,
        Idle,
        RomCommand,
        SearchBit,
        SearchComplement,
        SearchDirection,
        ReadRom,
        MatchRom,
        FunctionCommand,
        Busy,
        SendScratchpad,
        WriteScratchpad,
        Raw,
        Done,
    };
    void reset(sim::Nanos t);
    void master_fall(sim::Nanos t);
    void answer(bool bit, sim::Nanos t);
    void received(bool bit);
    bool take_bit(bool bit, std::uint8_t &byte);
    bool code_bit(unsigned code, unsigned i) const { return sim::rom_bit(pool_[code], i); }
    /* AND over the taking-part codes of bit i (or of its complement). */
    bool wired_and(unsigned i, bool complement) const;
    void hold_low(sim::Nanos t, sim::Nanos length);
    void later(sim::Nanos t, std::function<void()> fn);
    void cancel_all();

    sim::Scheduler &clock_;
    std::vector<sim::RomCode> pool_;
    ByteStream in_;
    Phase phase_ = Phase::Off;
    bool chaos_ = false;
    std::uint8_t mask_ = 0;      // codes taking part in this transaction
    std::uint8_t selected_ = 0;  // codes a ROM command left selected
    unsigned index_ = 0;
    std::uint8_t rx_ = 0;
    unsigned rx_bits_ = 0;
    std::uint64_t busy_slots_ = 0;
    std::uint8_t tx_[9] = {};
    sim::Nanos fell_ = 0;
    bool master_low_ = false;
    sim::Nanos hold_ = 30 * sim::kUs;
    std::vector<sim::Scheduler::EventId> events_;
    std::vector<ResetRecord> resets_;
};

}  // namespace kestrel::fuzz

#endif
