/*
 * Plays a thermometer part on the bus: commands set up a reply or start a timed job, and timers
 * from the scheduler end the jobs. A conversion changes the reading only when its timer fires, so
 * a read in the meantime returns the previous value. Bytes from the master land in the settings
 * one at a time, while read slots are answered from state the last command left behind. Settings
 * reach the EEPROM only through a completed copy, and power-on loads them back from there.
 * Numbered conversions and two short histories let a caller trace a reading to its conversion.
 */
#include "onewire/ds18b20.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "time/format.h"

namespace kestrel::sim {

namespace {

// Only bits 5 and 6 are taken from the byte; bit 7 is forced to 0 and the low five to 1. So 0x00
// is stored as 0x1F (9 bits) and 0xFF as 0x7F (12 bits).
std::uint8_t normalise_config(std::uint8_t v) {
    return static_cast<std::uint8_t>(0x1F | (v & 0x60));
}

/* The generator of UndefinedBits::Random (a 64-bit LCG). */
std::uint64_t next_draw(std::uint64_t state) {
    return state * 6364136223846793005ull + 1442695040888963407ull;
}

}  // namespace

Nanos Ds18b20::max_conversion_time(int bits) {
    switch (bits) {
        case 9:
            return 93750 * kUs;
        case 10:
            return 187500 * kUs;
        case 11:
            return 375 * kMs;
        default:
            return 750 * kMs;
    }
}

// The result stays in sixteenths of a degree at every resolution. At 9 bits the shift is 3, so
// 25.3 C gives lround(50.6) = 51 steps of 8, which is 408 or 25.5 C.
std::int16_t Ds18b20::quantise(double celsius, int bits) {
    const int shift = 12 - std::clamp(bits, 9, 12);
    const double c = std::clamp(celsius, -55.0, 125.0);
    const long steps = std::lround(c * 16.0 / (1 << shift));
    return static_cast<std::int16_t>(steps * (1L << shift));
}

namespace {

constexpr ow::Command kReadScratchpadCmd = ow::function(ow::kDs18b20Functions, ow::kReadScratchpad);

}  // namespace

Ds18b20::Ds18b20(Scheduler &clock, Ds18b20Config config)
    : Part(clock, std::move(config)),
      conv_timer_(clock, [this] { finish_conversion(); }),
      copy_timer_(clock,
                  [this] {
                      // The EEPROM changes only here, all three bytes at once, so a copy cut short
                      // leaves no mixture.
                      eeprom_ = copy_data_;
                      copying_ = false;
                  }),
      recall_timer_(clock, [this] {
          th_ = eeprom_.th;
          tl_ = eeprom_.tl;
          config_ = eeprom_.config;
          recalling_ = false;
      }) {
    undefined_state_ = this->config().seed ^ 0x9E3779B97F4A7C15ull;
    // Rotating by a byte and mixing in the ROM code gives parts with one seed but different codes
    // their own random sequences.
    for (const std::uint8_t b : rom())
        undefined_state_ = (undefined_state_ << 8 | undefined_state_ >> 56) ^ b;
    const PartConfig &cfg = this->config();
    eeprom_ = Eeprom{cfg.eeprom_th, cfg.eeprom_tl, normalise_config(cfg.eeprom_config)};
    load_power_on_values();  // what scratchpad() shows until it is plugged in
}

// Disarms the timers, whose callbacks hold a pointer to this object. A virtual call made in a
// destructor reaches this class's own powered().
Ds18b20::~Ds18b20() {
    powered(false, clock().now());
}

std::array<std::uint8_t, 9> Ds18b20::scratchpad() const {
    const auto raw = static_cast<std::uint16_t>(temp_raw_);
    std::array<std::uint8_t, 9> s = {static_cast<std::uint8_t>(raw & 0xFF),
                                     static_cast<std::uint8_t>(raw >> 8),
                                     th_,
                                     tl_,
                                     config_,
                                     0xFF,
                                     0x0C,
                                     0x10,
                                     0};
    s[8] = crc8(s.data(), 8);
    return s;
}

// --- power ---

void Ds18b20::powered(bool on, Nanos) {
    if (on) {
        load_power_on_values();
        return;
    }
    conv_timer_.disarm();
    copy_timer_.disarm();  // an interrupted copy leaves the EEPROM as it was
    recall_timer_.disarm();
    converting_ = copying_ = recalling_ = false;
}

// Conversion numbers, histories and the random sequence carry on across a power cycle. Setting
// held_ to 0 marks the reading as belonging to no conversion.
void Ds18b20::load_power_on_values() {
    // Power-on: 85 C until the first conversion, settings from EEPROM.
    temp_raw_ = power_on_reading();
    held_ = 0;
    th_ = eeprom_.th;
    tl_ = eeprom_.tl;
    config_ = eeprom_.config;
    alarm_ = false;
    converting_ = copying_ = recalling_ = false;
}

// --- the function layer ---

void Ds18b20::function_command(std::uint8_t cmd, Nanos t) {
    // One counter serves both directions, bytes received and bits sent, so each command has to
    // start it at zero.
    index_ = 0;
    switch (cmd) {
        case ow::kConvertT: {
            if (deaf_) {  // heard as no command: the part waits for the next reset
                deaf_ = false;
                break;
            }
            // Latched here, so a WRITE SCRATCHPAD during the conversion changes neither its
            // duration nor its rounding.
            conv_resolution_ = resolution();
            converting_ = true;
            running_ = ++started_;
            // The slot is the number modulo 16: conversion 17 overwrites conversion 1.
            starts_[started_ % kHistory] = ConversionStart{started_, t};
            const auto time = static_cast<Nanos>(
                std::llround(static_cast<double>(conversion_limit()) * config().conversion_scale));
            conv_timer_.arm_at(t + time);
            job_ = Job::Convert;
            reply_ = Reply::Busy;
            send();
            break;
        }
        case ow::kWriteScratchpad:
            receive();
            break;
        case ow::kReadScratchpad:
            // The reply is a snapshot. A conversion that ends during the read can't mix old and
            // new bytes or break the CRC.
            tx_ = scratchpad();
            reads_[reads_made_++ % kHistory] = ScratchpadRead{held_, t, tx_};
            reply_ = Reply::Scratchpad;
            send();
            break;
        case ow::kCopyScratchpad: {
            copying_ = true;
            // Captured at the command, so later writes to the scratchpad don't alter what this
            // copy stores.
            copy_data_ = Eeprom{th_, tl_, config_};
            copy_timer_.arm_at(t + config().copy_time);
            job_ = Job::Copy;
            reply_ = Reply::Busy;
            send();
            break;
        }
        case ow::kRecallE2:
            recalling_ = true;
            recall_timer_.arm_at(t + config().recall_time);
            job_ = Job::Recall;
            reply_ = Reply::Busy;
            send();
            break;
        case ow::kReadPowerSupply:
            reply_ = Reply::PowerSupply;
            send();
            break;
        default:
            break;  // not a DS18B20 command: wait for the next reset
    }
}

void Ds18b20::received(std::uint8_t byte) {
    // Each byte lands as it completes: a reset part-way leaves the earlier ones written.
    if (index_ == 0) {
        th_ = byte;
    } else if (index_ == 1) {
        tl_ = byte;
    } else {
        config_ = normalise_config(byte);
    }
    // A derived family that takes two bytes finishes before the configuration branch is reached.
    if (++index_ == settings_bytes()) finish();
}

bool Ds18b20::next_bit() {
    switch (reply_) {
        case Reply::Scratchpad: {
            // Bytes go out in order, least significant bit first: index 10 is bit 2 of byte 1.
            const bool b = (tx_[index_ / 8] >> (index_ % 8)) & 1u;
            if (++index_ == 8u * kReadScratchpadCmd.read) finish();
            return b;
        }
        case Reply::Busy: {
            const bool busy = job_ == Job::Convert ? converting_
                              : job_ == Job::Copy  ? copying_ && config().copy_status
                                                   : recalling_;
            // A 0 means busy and a 1 means done. Under parasite power, conversions and copies read
            // as 1 throughout, and only a recall still shows its zeros. With copy_status off, a
            // copy reads as done at once.
            return !busy || (config().parasite && job_ != Job::Recall);
        }
        case Reply::PowerSupply:
            return !config().parasite;
    }
    return true;
}

std::optional<Ds18b20::ConversionStart> Ds18b20::conversion_started_in(Nanos from, Nanos to) const {
    // Walks from the newest start backwards and stops at the first one before the window. With 20
    // started, it looks at 20 down to 5.
    for (unsigned n = started_; n > 0 && started_ - n < kHistory; n--) {
        const ConversionStart &c = starts_[n % kHistory];
        if (c.at < from) break;
        if (c.at < to) return c;
    }
    return std::nullopt;
}

std::optional<Ds18b20::ScratchpadRead> Ds18b20::read_in(Nanos from, Nanos to) const {
    // Here n is a count, not an index, so the entry is at n - 1; the conversion numbers above
    // start at 1 and need no such shift.
    for (std::size_t n = reads_made_; n > 0 && reads_made_ - n < kHistory; n--) {
        const ScratchpadRead &r = reads_[(n - 1) % kHistory];
        if (r.at < from) break;
        if (r.at < to) return r;
    }
    return std::nullopt;
}

std::int16_t Ds18b20::reading_of(double c) {
    const auto raw = static_cast<std::uint16_t>(quantise(c, conv_resolution_));
    // Masks the bits below the resolution: 7 at 9 bits, 0 at 12. With Set, 25.5 C at 9 bits goes
    // from 0x198 to 0x19F.
    const auto undefined = static_cast<std::uint16_t>((1u << (12 - conv_resolution_)) - 1u);
    std::uint16_t low = 0;
    if (config().undefined_bits == UndefinedBits::Set) {
        low = undefined;
    } else if (config().undefined_bits == UndefinedBits::Random) {
        // Drawn even at 12 bits, where the mask hides it, so the place in the sequence doesn't
        // depend on the resolution. skip_undefined_draws() relies on this.
        undefined_state_ = next_draw(undefined_state_);
        low = static_cast<std::uint16_t>(undefined_state_ >> 61) & undefined;
        draws_++;
        if (undefined != 0) draws_shown_++;
    }
    return static_cast<std::int16_t>(raw | low);
}

void Ds18b20::skip_undefined_draws(std::uint64_t n) {
    if (config().undefined_bits != UndefinedBits::Random) return;
    for (std::uint64_t i = 0; i < n; i++) undefined_state_ = next_draw(undefined_state_);
    // draws_shown_ stays as it is, because draws at 12 bits never show.
    draws_ += n;
}

void Ds18b20::finish_conversion() {
    if (stuck_) return;  // stays busy until a power-on reset
    const double c = temperature_at(clock().now());
    // A NaN temperature keeps the old reading and its conversion number, yet the conversion still
    // counts as done and the alarm is worked out again.
    if (!std::isnan(c)) {
        temp_raw_ = reading_of(c);
        held_ = running_;
    }
    // The alarm flag follows each conversion: whole degrees against TH and TL, signed.
    const int whole = whole_degrees(temp_raw_);
    // Both limits are inclusive, and the casts make a stored 0xF6 mean -10. With TH at 25, a
    // reading of 25.5 C has 25 whole degrees and raises the alarm.
    alarm_ = whole >= static_cast<std::int8_t>(th_) || whole <= static_cast<std::int8_t>(tl_);
    converting_ = false;
    ++conversions_;
}

}  // namespace kestrel::sim
