/*
 * A 1-Wire slave: what every family of part shares, working from the line
 * alone as a real part does. It times every low from its falling edge, takes
 * a low of its reset threshold or longer as a reset, answers with a presence
 * pulse, samples write slots and answers read slots at its own points, and
 * runs the ROM layer (READ ROM, MATCH ROM, SKIP ROM, SEARCH ROM, ALARM
 * SEARCH). A family adds the function layer: the command after the ROM
 * layer, then the bytes the master writes or the bits it reads.
 *
 * The ROM layer runs over a set of codes, one for a real part: the fuzz
 * device is several parts at once, answering as their wired AND.
 *
 * A few events per slot and none while the bus is idle: a write slot costs
 * one sample event, a read-0 slot one release event, or none where the line
 * makes the release itself (OneWireDevice::hold_low_until).
 */
#ifndef KESTREL_SIM_ONEWIRE_SLAVE_H
#define KESTREL_SIM_ONEWIRE_SLAVE_H

#include <cstdint>
#include <optional>
#include <vector>

#include "onewire/bus.h"
#include "onewire/rom.h"

namespace kestrel::sim {

class OneWireSlave : public OneWireDevice {
  public:
    struct Timing {
        Nanos reset_threshold = 480 * kUs;  // shortest low taken as a reset
        Nanos write_sample = 30 * kUs;      // a write slot is sampled this long after its fall
        Nanos read0_hold = 30 * kUs;        // a 0 is held low this long from the fall
        Nanos presence_delay = 30 * kUs;    // after the reset's rising edge
        Nanos presence_length = 120 * kUs;
        /* Which falls start a slot: every fall of the line (a real part), or
         * only those the master makes (keeps a device out of its own pulses
         * and those of the other parts). */
        bool master_falls_only = false;
    };

    ~OneWireSlave() override;

    /* The codes the ROM layer answers for (at most 8). */
    const std::vector<RomCode> &codes() const { return codes_; }
    unsigned resets_seen() const { return resets_; }
    /* No presence pulse, slot sample or read-0 release to come. */
    bool quiet() const { return !slot_timer_.armed() && !presence_timer_.armed() && !holding(); }
    /* Ignores every slot until the next reset, which sets the whole protocol
     * state afresh: its command is done, or it was not addressed. */
    bool waiting_for_reset() const { return step_ == Step::Idle; }

  protected:
    OneWireSlave(Scheduler &clock, std::vector<RomCode> codes, Timing timing);

    /* How the part behaves from a reset to the next one. */
    enum class Role : std::uint8_t {
        Rom,     // the ROM layer, then the function layer
        Raw,     // every slot the master starts goes to raw_slot()
        Silent,  // nothing
    };
    struct Presence {
        Nanos delay;
        Nanos length;
    };
    struct Answer {
        std::optional<Presence> presence;
        Role role = Role::Rom;
        std::uint8_t codes = 0xFF;  // which of codes() take part
        bool twisted = false;       // search_step() may bring codes back: a lost search goes on
    };

    // --- what a family decides ---
    /* A reset was seen at t. Default: the presence pulse of the timing, all codes, ROM layer. */
    virtual Answer on_reset(Nanos t);
    /* The function command after the ROM layer: call receive() or send(), or
     * the part waits for the next reset. */
    virtual void function_command(std::uint8_t cmd, Nanos t) = 0;
    /* A byte the master wrote after receive(). */
    virtual void received(std::uint8_t byte);
    /* The bit for a read slot after send(). */
    virtual bool next_bit();
    virtual void raw_slot(Nanos t);
    /* Power came or went (plugging, unplugging, restart()). */
    virtual void powered(bool on, Nanos t);
    /* Which codes have their alarm flag set (ALARM SEARCH); none by default. */
    virtual std::uint8_t alarmed() const { return 0; }
    /* A search step begins (its first read slot): the part may change which
     * codes take part, and says whether the step's bit is inverted. */
    virtual bool search_step(unsigned position, std::uint8_t &taking_part);
    /* How long a 0 is held in this read slot. */
    virtual Nanos zero_hold() { return timing_.read0_hold; }

    // --- what a family does ---
    void receive();  // the master writes next: bytes to received()
    void send();     // the master reads next: bits from next_bit()
    void finish();   // done: slots are ignored until the next reset
    /* A power-on reset while plugged in: the line let go, power off and on. */
    void restart();
    /* The n-th read slot answered from now on is inverted. */
    void flip_read_bit(unsigned n = 0);

    Scheduler &clock() const { return clock_; }
    const Timing &timing() const { return timing_; }

  private:
    enum class Step : std::uint8_t {
        Off,       // no power
        Idle,      // waits for a reset: not addressed, or its command is done
        Presence,  // from the reset's release to the end of its presence pulse
        RomCommand,
        MatchRom,  // the master writes a code, bit by bit
        ReadRom,   // the part sends its code
        SearchBit,
        SearchComplement,
        SearchDirection,
        FunctionCommand,
        Receive,  // function layer, the master writes
        Send,     // function layer, the master reads
        Raw,
    };

    void on_power(bool on, Nanos t) final;
    void on_level(bool level, Nanos t) final;
    void woken(bool low, Nanos fell_at) final;
    /* Idle waits for a reset: the line need not call it until one comes. */
    void doze();
    void power_up(Nanos t);
    void power_down();
    void bus_reset(Nanos t);
    void slot_start(Nanos t);
    bool answer_bit();
    void sampled(bool bit);
    bool take_byte(bool bit, std::uint8_t &out);
    void rom_command(std::uint8_t cmd);
    bool wired_and(unsigned i, bool complement) const;
    void drop_codes_without(unsigned i, bool bit);
    void presence_due();
    void slot_due();

    Scheduler &clock_;
    std::vector<RomCode> codes_;
    Timing timing_;

    Step step_ = Step::Off;
    bool low_ = false;  // a fall was seen and the line has not risen since
    Nanos fell_at_ = 0;
    std::uint8_t taking_part_ = 0;  // codes still answering in this transaction
    bool twisted_ = false;
    std::optional<Presence> presence_;
    bool pulsing_ = false;
    std::uint8_t rx_ = 0;
    unsigned rx_bits_ = 0;
    unsigned index_ = 0;      // bit of the code in MATCH ROM, READ ROM and the search
    bool releasing_ = false;  // the slot timer ends a read-0 (else it samples a write slot)
    Step after_presence_ = Step::RomCommand;
    std::uint64_t read_slots_ = 0;
    std::vector<std::uint64_t> flips_;
    Scheduler::Timer slot_timer_, presence_timer_;
    unsigned resets_ = 0;
};

}  // namespace kestrel::sim

#endif
