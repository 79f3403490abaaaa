#include "onewire/ds18b20.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace kestrel::sim {

namespace {

std::string us(Nanos v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v) / 1e3);
    return buf;
}

void check_window(const char *field, Nanos v, Nanos lo, Nanos hi, bool lo_open = false) {
    if ((lo_open ? v > lo : v >= lo) && v <= hi) return;
    throw std::invalid_argument("DS18B20 " + std::string(field) + " " + us(v) + " us is outside " +
                                (lo_open ? "(" : "") + us(lo) + ".." + us(hi) + " us");
}

std::uint8_t normalise_config(std::uint8_t v) {
    return static_cast<std::uint8_t>(0x1F | (v & 0x60));
}

}  // namespace

void Ds18b20Config::validate() const {
    check_window("presence_delay", presence_delay, 15 * kUs, 60 * kUs);
    check_window("presence_length", presence_length, 60 * kUs, 240 * kUs);
    check_window("write_sample", write_sample, 15 * kUs, 60 * kUs);
    check_window("read0_hold", read0_hold, 15 * kUs, 60 * kUs);
    check_window("reset_threshold", reset_threshold, 120 * kUs, 480 * kUs, true);
    check_window("copy_time", copy_time, 0, 10 * kMs, true);
    check_window("recall_time", recall_time, 0, 10 * kMs, true);
    if (!(conversion_scale > 0.0 && conversion_scale <= 1.0))
        throw std::invalid_argument("DS18B20 conversion_scale " + std::to_string(conversion_scale) +
                                    " is outside (0, 1]");
    if (!std::isfinite(temperature))
        throw std::invalid_argument("DS18B20 temperature must be a finite number");
}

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

std::int16_t Ds18b20::quantise(double celsius, int bits) {
    const int shift = 12 - std::clamp(bits, 9, 12);
    const double c = std::clamp(celsius, -55.0, 125.0);
    const long steps = std::lround(c * 16.0 / (1 << shift));
    return static_cast<std::int16_t>(steps * (1L << shift));
}

Ds18b20::Ds18b20(Scheduler &clock, Ds18b20Config config) : clock_(clock), cfg_(std::move(config)) {
    cfg_.validate();
    rom_ = cfg_.rom ? *cfg_.rom : rom_from_seed(cfg_.seed);
    name_ = cfg_.name.empty() ? "DS18B20 " + to_hex(rom_) : cfg_.name;
    set_temperature(cfg_.temperature);
    eeprom_ = Eeprom{cfg_.eeprom_th, cfg_.eeprom_tl, normalise_config(cfg_.eeprom_config)};
    power_up(clock_.now());
    phase_ = Phase::Off;  // until it is plugged in
}

Ds18b20::~Ds18b20() {
    leave_line();
    power_down();
}

void Ds18b20::set_temperature(double celsius) {
    temperature_ = [celsius](Nanos) { return celsius; };
}

void Ds18b20::set_temperature(TemperatureFn fn) {
    if (!fn) throw std::invalid_argument("DS18B20 temperature function is empty");
    temperature_ = std::move(fn);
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

// --- timers ---

void Ds18b20::arm(Timer &timer, Nanos t, std::function<void()> fn) {
    disarm(timer);
    timer = clock_.at(t, [&timer, fn = std::move(fn)] {
        timer.reset();
        fn();
    });
}

void Ds18b20::disarm(Timer &timer) {
    if (timer) {
        clock_.cancel(*timer);
        timer.reset();
    }
}

// --- power ---

void Ds18b20::on_power(bool on, Nanos t) {
    if (on) {
        power_up(t);
    } else {
        power_down();
    }
}

void Ds18b20::power_up(Nanos t) {
    // Power-on: 85 C until the first conversion, settings from EEPROM.
    temp_raw_ = 0x0550;
    th_ = eeprom_.th;
    tl_ = eeprom_.tl;
    config_ = eeprom_.config;
    alarm_ = false;
    converting_ = copying_ = recalling_ = false;
    phase_ = Phase::Idle;
    fell_at_ = t;  // a line already low counts from now
}

void Ds18b20::power_down() {
    disarm(slot_timer_);
    disarm(presence_timer_);
    disarm(conv_timer_);
    disarm(copy_timer_);  // an interrupted copy leaves the EEPROM as it was
    disarm(recall_timer_);
    converting_ = copying_ = recalling_ = false;
    phase_ = Phase::Off;
}

void Ds18b20::unplug() {
    if (line()) line()->detach(*this);
}

void Ds18b20::replug() {
    if (attached()) return;
    if (!home()) throw std::logic_error(name_ + ": replug before it was ever attached to a line");
    home()->attach(*this);
}

void Ds18b20::power_on_reset() {
    if (!attached()) return;
    pull_low(false);
    power_down();
    power_up(clock_.now());
}

void Ds18b20::flip_read_bit(unsigned n) {
    flips_.push_back(read_slots_ + n);
}

// --- the line ---

void Ds18b20::on_level(bool level, Nanos t) {
    if (phase_ == Phase::Off) return;
    if (!level) {
        fell_at_ = t;
        slot_start(t);
        return;
    }
    if (t - fell_at_ >= cfg_.reset_threshold) bus_reset(t);
}

void Ds18b20::bus_reset(Nanos t) {
    ++resets_;
    disarm(slot_timer_);
    pull_low(false);
    rx_ = 0;
    rx_bits_ = 0;
    index_ = 0;
    // Conversions and EEPROM jobs run on through a reset.
    phase_ = Phase::PresenceWait;
    arm(presence_timer_, t + cfg_.presence_delay, [this] {
        phase_ = Phase::Presence;
        pull_low(true, DriveCause::Presence);
        arm(presence_timer_, clock_.now() + cfg_.presence_length, [this] {
            pull_low(false, DriveCause::Presence);
            phase_ = Phase::RomCommand;
        });
    });
}

bool Ds18b20::sending() const {
    switch (phase_) {
        case Phase::ReadRom:
        case Phase::SearchBit:
        case Phase::SearchComplement:
        case Phase::SendScratchpad:
        case Phase::Busy:
        case Phase::PowerSupply:
            return true;
        default:
            return false;
    }
}

void Ds18b20::slot_start(Nanos t) {
    switch (phase_) {
        case Phase::Off:
        case Phase::Idle:
        case Phase::PresenceWait:
        case Phase::Presence:
        case Phase::Done:
            return;
        default:
            break;
    }
    if (slot_timer_) return;  // still timing the previous slot: this edge came too early
    if (sending()) {
        if (!send_bit()) {
            pull_low(true, DriveCause::ReadZero);
            arm(slot_timer_, t + cfg_.read0_hold, [this] { pull_low(false, DriveCause::ReadZero); });
        }
    } else {
        arm(slot_timer_, t + cfg_.write_sample, [this] { receive_bit(line()->level()); });
    }
}

bool Ds18b20::send_bit() {
    bool b = true;
    switch (phase_) {
        case Phase::ReadRom:
            b = rom_bit(rom_, index_);
            if (++index_ == 64) {
                phase_ = Phase::FunctionCommand;
                rx_bits_ = 0;
            }
            break;
        case Phase::SearchBit:
            b = rom_bit(rom_, index_);
            phase_ = Phase::SearchComplement;
            break;
        case Phase::SearchComplement:
            b = !rom_bit(rom_, index_);
            phase_ = Phase::SearchDirection;
            break;
        case Phase::SendScratchpad:
            b = (tx_[index_ / 8] >> (index_ % 8)) & 1u;
            if (++index_ == 72) phase_ = Phase::Done;
            break;
        case Phase::Busy: {
            const bool busy = job_ == Job::Convert ? converting_ : job_ == Job::Copy ? copying_ : recalling_;
            b = !busy || (cfg_.parasite && job_ != Job::Recall);
            break;
        }
        case Phase::PowerSupply:
            b = !cfg_.parasite;
            break;
        default:
            break;
    }
    const std::uint64_t slot = read_slots_++;
    auto it = std::find(flips_.begin(), flips_.end(), slot);
    if (it != flips_.end()) {
        flips_.erase(it);
        b = !b;
    }
    return b;
}

bool Ds18b20::take_byte(bool bit, std::uint8_t &out) {
    rx_ = static_cast<std::uint8_t>((rx_ >> 1) | (bit ? 0x80 : 0));
    if (++rx_bits_ < 8) return false;
    rx_bits_ = 0;
    out = rx_;
    return true;
}

void Ds18b20::receive_bit(bool bit) {
    std::uint8_t byte = 0;
    switch (phase_) {
        case Phase::RomCommand:
            if (take_byte(bit, byte)) rom_command(byte);
            break;
        case Phase::MatchRom:
            if (bit != rom_bit(rom_, index_)) {
                phase_ = Phase::Idle;  // not us: wait for the next reset
            } else if (++index_ == 64) {
                phase_ = Phase::FunctionCommand;
                rx_bits_ = 0;
            }
            break;
        case Phase::SearchDirection:
            if (bit != rom_bit(rom_, index_) || ++index_ == 64) {
                phase_ = Phase::Idle;  // lost, or found: either way the master resets next
            } else {
                phase_ = Phase::SearchBit;
            }
            break;
        case Phase::FunctionCommand:
            if (take_byte(bit, byte)) function_command(byte, clock_.now());
            break;
        case Phase::WriteScratchpad:
            // Each byte lands as it completes: a reset part-way leaves the
            // earlier ones written.
            if (take_byte(bit, byte)) {
                if (index_ == 0) {
                    th_ = byte;
                } else if (index_ == 1) {
                    tl_ = byte;
                } else {
                    config_ = normalise_config(byte);
                }
                if (++index_ == 3) phase_ = Phase::Done;
            }
            break;
        default:
            break;
    }
}

void Ds18b20::rom_command(std::uint8_t cmd) {
    index_ = 0;
    switch (cmd) {
        case ow::kReadRom:
            phase_ = Phase::ReadRom;
            break;
        case ow::kMatchRom:
            phase_ = Phase::MatchRom;
            break;
        case ow::kSkipRom:
            phase_ = Phase::FunctionCommand;
            break;
        case ow::kSearchRom:
            phase_ = Phase::SearchBit;
            break;
        case ow::kAlarmSearch:
            phase_ = alarm_ ? Phase::SearchBit : Phase::Idle;
            break;
        default:
            phase_ = Phase::Idle;
            break;
    }
}

void Ds18b20::function_command(std::uint8_t cmd, Nanos t) {
    index_ = 0;
    switch (cmd) {
        case ow::kConvertT: {
            conv_resolution_ = resolution();
            converting_ = true;
            const auto time = static_cast<Nanos>(std::llround(
                static_cast<double>(max_conversion_time(conv_resolution_)) * cfg_.conversion_scale));
            arm(conv_timer_, t + time, [this] { finish_conversion(); });
            job_ = Job::Convert;
            phase_ = Phase::Busy;
            break;
        }
        case ow::kWriteScratchpad:
            phase_ = Phase::WriteScratchpad;
            break;
        case ow::kReadScratchpad:
            tx_ = scratchpad();
            phase_ = Phase::SendScratchpad;
            break;
        case ow::kCopyScratchpad: {
            copying_ = true;
            const Eeprom data{th_, tl_, config_};
            arm(copy_timer_, t + cfg_.copy_time, [this, data] {
                eeprom_ = data;
                copying_ = false;
            });
            job_ = Job::Copy;
            phase_ = Phase::Busy;
            break;
        }
        case ow::kRecallE2:
            recalling_ = true;
            arm(recall_timer_, t + cfg_.recall_time, [this] {
                th_ = eeprom_.th;
                tl_ = eeprom_.tl;
                config_ = eeprom_.config;
                recalling_ = false;
            });
            job_ = Job::Recall;
            phase_ = Phase::Busy;
            break;
        case ow::kReadPowerSupply:
            phase_ = Phase::PowerSupply;
            break;
        default:
            phase_ = Phase::Idle;
            break;
    }
}

void Ds18b20::finish_conversion() {
    if (stuck_) return;  // stays busy until a power-on reset
    const double c = temperature_(clock_.now());
    if (!std::isnan(c)) temp_raw_ = quantise(c, conv_resolution_);
    // The alarm flag follows each conversion: whole degrees against TH and TL, signed.
    const int whole = temp_raw_ >> 4;
    alarm_ = whole >= static_cast<std::int8_t>(th_) || whole <= static_cast<std::int8_t>(tl_);
    converting_ = false;
    ++conversions_;
}

}  // namespace kestrel::sim
