/*
 * Runs a slave as a state machine in which step_ says what the next time slot means. A fall of the
 * line goes to slot_start(), which answers a read slot at once or arms slot_timer_ to sample a
 * write slot. A rise after a long enough low goes to bus_reset(), which abandons whatever was
 * under way. Sampled bits work through the ROM layer until a whole function command reaches the
 * family's hook, which chooses between receiving and sending. A part that has gone Idle dozes,
 * leaving the line to watch for the next reset.
 */
#include "onewire/slave.h"

#include <algorithm>

#include "onewire/protocol.h"

namespace kestrel::sim {

OneWireSlave::OneWireSlave(Scheduler &clock, std::vector<RomCode> codes, Timing timing)
    : clock_(clock),
      codes_(std::move(codes)),
      timing_(timing),
      slot_timer_(clock, [this] { slot_due(); }),
      presence_timer_(clock, [this] { presence_due(); }) {
    // taking_part_ and Answer::codes are 8-bit masks with one bit per code.
    if (codes_.size() > 8) codes_.resize(8);
    // Short of a reset, on_level at a rise only forgets the fall (awake, a
    // part is never Idle: it dozes after every step that leads there).
    set_quiet_rise(timing_.reset_threshold, &low_);
}

OneWireSlave::~OneWireSlave() {
    if (line()) line()->settle();  // a release the line holds for it, while it can still hear it
}

// --- defaults of the family hooks ---

OneWireSlave::Answer OneWireSlave::on_reset(Nanos) {
    return Answer{Presence{timing_.presence_delay, timing_.presence_length}};
}
void OneWireSlave::received(std::uint8_t) {}
bool OneWireSlave::next_bit() {
    // A 1 is sent by leaving the line alone, so a family with nothing to say does not disturb the
    // bus.
    return true;
}
void OneWireSlave::raw_slot(Nanos) {}
void OneWireSlave::powered(bool, Nanos) {}
bool OneWireSlave::search_step(unsigned, std::uint8_t &) {
    return false;
}

void OneWireSlave::receive() {
    wake();
    step_ = Step::Receive;
}
void OneWireSlave::send() {
    wake();
    step_ = Step::Send;
}
void OneWireSlave::finish() {
    step_ = Step::Idle;
}

void OneWireSlave::flip_read_bit(unsigned n) {
    // Counts read slots across resets, so a reset does not cancel a pending flip. After 10
    // answered slots, n = 2 stores 12, which is the 13th slot.
    flips_.push_back(read_slots_ + n);
}

// --- power ---

void OneWireSlave::on_power(bool on, Nanos t) {
    if (on) {
        power_up(t);
    } else {
        power_down();
    }
}

void OneWireSlave::power_up(Nanos t) {
    powered(true, t);
    step_ = Step::Idle;
    fell_at_ = t;                       // a line already low counts from now...
    low_ = !timing_.master_falls_only;  // ...unless only the master's falls count
    pulsing_ = false;
    doze();
}

void OneWireSlave::power_down() {
    slot_timer_.disarm();
    presence_timer_.disarm();
    pulsing_ = false;
    step_ = Step::Off;
    powered(false, clock_.now());
}

void OneWireSlave::restart() {
    if (!attached()) return;
    wake();
    // power_down() disarms the timers that would have ended a low, so the line has to be let go
    // before it.
    pull_low(false);
    power_down();
    power_up(clock_.now());
}

// --- the line ---

void OneWireSlave::doze() {
    // The line is given the low in progress, so that a reset already begun is timed from its real
    // fall; woken() takes the same state back.
    if (step_ == Step::Idle)
        sleep_until_reset(timing_.reset_threshold, timing_.master_falls_only, low_, fell_at_);
}

void OneWireSlave::woken(bool low, Nanos fell_at) {
    low_ = low;
    fell_at_ = fell_at;
}

void OneWireSlave::on_level(bool level, Nanos t) {
    if (step_ == Step::Off) return;
    if (!level) {
        // Such a fall leaves low_ unset, so the rise that follows it is ignored too.
        if (timing_.master_falls_only && line()->master_drive() != PinDrive::Low) return;
        // Recorded before slot_start(), because this slot may leave the part Idle, and doze() then
        // passes the fall on.
        low_ = true;
        fell_at_ = t;
        slot_start(t);
        doze();
        return;
    }
    if (!low_) return;
    low_ = false;
    // A reset low first looks like a write slot: with the default timing it can be sampled as a 0
    // at 30 us. If the line rises at 480 us or later, bus_reset() discards what that sample led
    // to.
    if (t - fell_at_ >= timing_.reset_threshold) bus_reset(t);
    doze();
}

void OneWireSlave::bus_reset(Nanos t) {
    ++resets_;
    slot_timer_.disarm();
    presence_timer_.disarm();
    pulsing_ = false;
    pull_low(false);
    rx_ = 0;
    rx_bits_ = 0;
    index_ = 0;
    releasing_ = false;
    const Answer a = on_reset(t);
    // Cuts the mask to the codes that exist: with one code, 0xFF becomes 0x01.
    taking_part_ = static_cast<std::uint8_t>(a.codes & ((1u << codes_.size()) - 1u));
    twisted_ = a.twisted;
    after_presence_ = a.role == Role::Rom ? Step::RomCommand : a.role == Role::Raw ? Step::Raw : Step::Idle;
    if (!a.presence || a.presence->length == 0) {
        step_ = after_presence_;
        return;
    }
    presence_ = a.presence;
    // Falls start no slot in this step, so the part's own pulse is not taken for one.
    step_ = Step::Presence;
    presence_timer_.arm_at(t + presence_->delay);
}

void OneWireSlave::presence_due() {
    // One timer serves both ends of the pulse. By default the first call comes 30 us after the
    // reset's rise and the second 120 us later, at 150 us.
    if (!pulsing_) {
        pulsing_ = true;
        pull_low(true, DriveCause::Presence);
        presence_timer_.arm_at(clock_.now() + presence_->length);
        return;
    }
    pulsing_ = false;
    pull_low(false, DriveCause::Presence);
    step_ = after_presence_;
    doze();
}

void OneWireSlave::slot_start(Nanos t) {
    switch (step_) {
        case Step::Off:
        case Step::Idle:
        case Step::Presence:
            return;
        case Step::Raw:
            raw_slot(t);
            return;
        default:
            break;
    }
    if (slot_timer_.armed()) return;  // still timing the previous slot: this fall came too early
    const bool sending = step_ == Step::ReadRom || step_ == Step::SearchBit ||
                         step_ == Step::SearchComplement || step_ == Step::Send;
    if (sending) {
        bool bit;
        if (step_ == Step::Send && flips_.empty()) {  // most read slots: answer_bit's steps for them
            bit = next_bit();
            ++read_slots_;
        } else {
            bit = answer_bit();
        }
        // A 1 needs neither drive nor timer, and a 0 from another part still wins on the wire.
        if (bit) return;
        const Nanos hold = zero_hold();
        // Nothing reaches the part until the release (it holds the line low),
        // and one that waits for a reset after this bit dozes at once (on_level).
        if (hold_low_until(t + hold, DriveCause::ReadZero)) return;
        // The line did not take on the release, so the slot timer has to end this low.
        pull_low(true, DriveCause::ReadZero);
        releasing_ = true;
        slot_timer_.arm_at(t + hold);
    } else {
        releasing_ = false;
        slot_timer_.arm_at(t + timing_.write_sample);
    }
}

void OneWireSlave::slot_due() {
    if (releasing_) {
        releasing_ = false;
        pull_low(false, DriveCause::ReadZero);
    } else {
        // With the default 30 us sample point, a low of 10 us has risen again and reads as 1,
        // while one of 60 us reads as 0.
        sampled(line()->level());
    }
    doze();
}

bool OneWireSlave::wired_and(unsigned i, bool complement) const {
    // With no code taking part the result stays 1, which leaves the line alone. Two codes that
    // differ at bit i give 0 both for the bit and for its complement, which is how a search master
    // sees a collision.
    bool v = true;
    for (unsigned c = 0; c < codes_.size(); c++) {
        if ((taking_part_ >> c) & 1u) v = v && (rom_bit(codes_[c], i) != complement);
    }
    return v;
}

void OneWireSlave::drop_codes_without(unsigned i, bool bit) {
    for (unsigned c = 0; c < codes_.size(); c++) {
        // Bits are only cleared, so a code that has dropped out stays out. From mask 0b11, if only
        // code 0 has the wanted bit, 0b01 is left.
        if (rom_bit(codes_[c], i) != bit) taking_part_ = static_cast<std::uint8_t>(taking_part_ & ~(1u << c));
    }
}

bool OneWireSlave::answer_bit() {
    bool b = true;
    switch (step_) {
        case Step::ReadRom:
            b = wired_and(index_, false);
            if (++index_ == 64) {
                step_ = Step::FunctionCommand;
                rx_bits_ = 0;
            }
            break;
        case Step::SearchBit: {
            // Runs before the wired AND because it may change the mask. Only the first bit is
            // inverted, not the complement: a lone code with a 1 here sends 0, 0 and looks like a
            // collision, and one with a 0 sends 1, 1 as if nobody were there.
            const bool invert = search_step(index_, taking_part_);
            b = wired_and(index_, false) != invert;
            step_ = Step::SearchComplement;
            break;
        }
        case Step::SearchComplement:
            b = wired_and(index_, true);
            step_ = Step::SearchDirection;
            break;
        case Step::Send:
            b = next_bit();
            break;
        default:
            break;
    }
    // The step has already moved on, so a flip alters only the bit on the wire and not the
    // position in the code.
    const std::uint64_t slot = read_slots_++;
    if (!flips_.empty()) {
        auto it = std::find(flips_.begin(), flips_.end(), slot);
        if (it != flips_.end()) {
            flips_.erase(it);
            b = !b;
        }
    }
    return b;
}

bool OneWireSlave::take_byte(bool bit, std::uint8_t &out) {
    // Bits arrive lowest first: each enters at the top, and eight shifts bring the first down to
    // bit 0. The bits 1,0,0,0,0,0,0,0 give 0x01. Old contents are shifted out, so rx_ needs no
    // clearing between bytes.
    rx_ = static_cast<std::uint8_t>((rx_ >> 1) | (bit ? 0x80 : 0));
    if (++rx_bits_ < 8) return false;
    rx_bits_ = 0;
    out = rx_;
    return true;
}

void OneWireSlave::sampled(bool bit) {
    std::uint8_t byte = 0;
    switch (step_) {
        case Step::RomCommand:
            if (take_byte(bit, byte)) rom_command(byte);
            break;
        case Step::MatchRom:
            drop_codes_without(index_, bit);
            if (taking_part_ == 0) {
                step_ = Step::Idle;  // not addressed: wait for the next reset
            } else if (++index_ == 64) {
                step_ = Step::FunctionCommand;
                rx_bits_ = 0;
            }
            break;
        case Step::SearchDirection:
            // index_ advances only here, after the direction, so both read slots of a search step
            // use the same code bit.
            drop_codes_without(index_, bit);
            // Lost, or found: either way the master resets next.
            step_ = ++index_ == 64 || (taking_part_ == 0 && !twisted_) ? Step::Idle : Step::SearchBit;
            break;
        case Step::FunctionCommand:
            if (take_byte(bit, byte)) {
                // Set before the hook, so that receive() or send() inside it can override it; if
                // neither is called, the part waits for a reset.
                step_ = Step::Idle;
                function_command(byte, clock_.now());
            }
            break;
        case Step::Receive:
            if (take_byte(bit, byte)) received(byte);
            break;
        default:
            break;
    }
}

void OneWireSlave::rom_command(std::uint8_t code) {
    index_ = 0;
    // An unknown command leaves the part Idle, out of the transaction until the next reset.
    step_ = Step::Idle;
    const ow::Command *cmd = ow::rom_command(code);
    if (!cmd) return;
    switch (cmd->then) {
        case ow::Then::RomOut:
            step_ = Step::ReadRom;
            break;
        case ow::Then::RomIn:
            step_ = Step::MatchRom;
            break;
        case ow::Then::Function:
            step_ = Step::FunctionCommand;
            break;
        case ow::Then::Search:
            if (code == ow::kAlarmSearch) {
                // Keeps only codes that are both still in and alarmed: 0b11 with alarmed() 0b10
                // leaves 0b10. With none left the part stays Idle, even a twisted one, which would
                // go on in a plain search.
                taking_part_ = static_cast<std::uint8_t>(taking_part_ & alarmed());
                if (taking_part_ == 0) break;
            }
            if (taking_part_ != 0 || twisted_) step_ = Step::SearchBit;
            break;
        default:
            break;
    }
}

}  // namespace kestrel::sim
