#include "onewire/bus.h"

#include <stdexcept>

namespace kestrel::sim {

const char *to_string(PinDrive drive) {
    switch (drive) {
        case PinDrive::Released:
            return "released";
        case PinDrive::Low:
            return "low";
        case PinDrive::High:
            return "high";
    }
    return "?";
}

// --- OneWireDevice ---

OneWireDevice::~OneWireDevice() {
    // Unplugged without calling back into the half-destroyed object.
    if (line_) line_->forget(*this);
    if (home_) home_->forget(*this);
}

void OneWireDevice::pull_low(bool low, DriveCause cause) {
    if (line_) line_->device_drive(id_, low, cause);
}

void OneWireDevice::woken(bool, Nanos) {}

void OneWireDevice::sleep_until_reset(Nanos threshold, bool master_falls_only, bool low, Nanos fell_at) {
    if (!line_ || asleep_) return;
    auto &s = line_->devices_[static_cast<std::size_t>(id_ - kFirstDeviceId)];
    s.asleep = true;
    s.master_falls_only = master_falls_only;
    s.fell = low;
    s.fell_at = fell_at;
    s.threshold = threshold;
    asleep_ = true;
}

void OneWireDevice::wake() {
    if (asleep_ && line_) line_->wake(line_->devices_[static_cast<std::size_t>(id_ - kFirstDeviceId)]);
}

// --- LineSubscription ---

LineSubscription::LineSubscription(OneWireLine *line, int id) : line_(line), id_(id) {
    line_->moved(id_, this);
}

LineSubscription &LineSubscription::operator=(LineSubscription &&other) noexcept {
    if (this != &other) {
        reset();
        take(other);
    }
    return *this;
}

void LineSubscription::take(LineSubscription &other) noexcept {
    line_ = other.line_;
    id_ = other.id_;
    other.line_ = nullptr;
    if (line_) line_->moved(id_, this);
}

void LineSubscription::reset() {
    if (line_) line_->unsubscribe(id_);
    line_ = nullptr;
}

// --- OneWireLine ---

OneWireLine::OneWireLine(Scheduler &clock) : clock_(clock), recorder_(clock, checker_) {}

OneWireLine::~OneWireLine() {
    for (auto &s : subscribers_) {
        if (s.handle) s.handle->line_ = nullptr;
    }
    for (auto &s : devices_) {
        if (!s.dev) continue;
        if (s.attached) s.dev->on_power(false, clock_.now());
        if (s.dev->line_ == this) s.dev->line_ = nullptr;
        if (s.dev->home_ == this) s.dev->home_ = nullptr;
    }
}

bool OneWireLine::compute_level() const {
    return master_ != PinDrive::Low && !shorted_ && device_lows_ == 0;
}

void OneWireLine::emit(const LineEvent &e) {
    if (recorder_.heeds(e)) recorder_.feed(e);
    for (std::size_t i = 0; i < subscribers_.size(); ++i) subscribers_[i].fn(e);
}

void OneWireLine::wake(Place &s) {
    s.asleep = false;
    s.dev->asleep_ = false;
    s.dev->woken(s.fell, s.fell_at);
}

void OneWireLine::update_level(DriverId who) {
    const bool level = compute_level();
    if (level == level_) return;
    level_ = level;
    const Nanos t = clock_.now();
    emit(LineEvent{LineEvent::Kind::Level, t, who, PinDrive::Released, DriveCause::None, level});
    // By index: a device may attach another from its callback. Stop if a device
    // changed the level again: the nested call told everybody already. A
    // sleeping device's bookkeeping is done here, in its turn, as it would do it.
    for (std::size_t i = 0; i < devices_.size() && level_ == level; ++i) {
        Place &s = devices_[i];
        if (!s.attached || !s.dev) continue;
        if (s.asleep) {
            if (!level) {
                if (s.master_falls_only && master_ != PinDrive::Low) continue;
                s.fell = true;
                s.fell_at = t;
                continue;
            }
            if (!s.fell || t - s.fell_at < s.threshold) {
                s.fell = false;
                continue;
            }
            wake(s);  // a reset: woken() and then on_level() as awake
        }
        devices_[i].dev->on_level(level, t);
    }
}

void OneWireLine::set_master_drive(PinDrive drive) {
    if (drive == master_) return;
    master_ = drive;
    emit(
        LineEvent{LineEvent::Kind::Drive, clock_.now(), kMasterId, drive, DriveCause::None, compute_level()});
    update_level(kMasterId);
}

void OneWireLine::master_sampled() {
    emit(LineEvent{LineEvent::Kind::Sample, clock_.now(), kMasterId, master_, DriveCause::None, level_});
}

DriverId OneWireLine::attach(OneWireDevice &dev) {
    if (dev.line_ == this) return dev.id_;
    if (dev.line_) throw std::logic_error("1-Wire: " + dev.name() + " is attached to another line");
    if (dev.home_ && dev.home_ != this) dev.home_->forget(dev);
    std::size_t index = devices_.size();
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        if (devices_[i].dev == &dev) index = i;
    }
    if (index == devices_.size()) devices_.push_back(Place{&dev, dev.name(), false, false});
    const DriverId id = kFirstDeviceId + static_cast<DriverId>(index);
    devices_[index].attached = true;
    devices_[index].asleep = false;
    dev.asleep_ = false;
    dev.line_ = this;
    dev.home_ = this;
    dev.id_ = id;
    emit(LineEvent{LineEvent::Kind::Attach, clock_.now(), id, PinDrive::Released, DriveCause::None, level_});
    dev.on_power(true, clock_.now());
    return id;
}

void OneWireLine::detach(OneWireDevice &dev) {
    if (dev.line_ != this) return;
    const DriverId id = dev.id_;
    dev.on_power(false, clock_.now());
    release_place(id);
    dev.line_ = nullptr;
    emit(LineEvent{LineEvent::Kind::Detach, clock_.now(), id, PinDrive::Released, DriveCause::None, level_});
}

void OneWireLine::forget(OneWireDevice &dev) {
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        if (devices_[i].dev != &dev) continue;
        const DriverId id = kFirstDeviceId + static_cast<DriverId>(i);
        if (devices_[i].attached) {
            release_place(id);
            emit(LineEvent{LineEvent::Kind::Detach, clock_.now(), id, PinDrive::Released, DriveCause::None,
                           level_});
        }
        devices_[i].dev = nullptr;
    }
    if (dev.line_ == this) dev.line_ = nullptr;
}

void OneWireLine::release_place(DriverId id) {
    // Not attached any more before the drive goes: the level change must not
    // call back into a device that has lost power (or is being destroyed).
    Place &s = devices_[static_cast<std::size_t>(id - kFirstDeviceId)];
    s.attached = false;
    s.asleep = false;
    if (s.dev) s.dev->asleep_ = false;
    if (!s.low) return;
    s.low = false;
    --device_lows_;
    emit(LineEvent{LineEvent::Kind::Drive, clock_.now(), id, PinDrive::Released, DriveCause::None,
                   compute_level()});
    update_level(id);
}

void OneWireLine::device_drive(DriverId id, bool low, DriveCause cause) {
    Place &s = devices_[static_cast<std::size_t>(id - kFirstDeviceId)];
    if (!s.attached || s.low == low) return;
    s.low = low;
    low ? ++device_lows_ : --device_lows_;
    emit(LineEvent{LineEvent::Kind::Drive, clock_.now(), id, low ? PinDrive::Low : PinDrive::Released, cause,
                   compute_level()});
    update_level(id);
}

std::vector<DriverInfo> OneWireLine::drivers() const {
    std::vector<DriverInfo> out;
    out.push_back(DriverInfo{kMasterId, "master", true, master_});
    out.push_back(DriverInfo{kShortId, "short", true, shorted_ ? PinDrive::Low : PinDrive::Released});
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        const Place &s = devices_[i];
        out.push_back(DriverInfo{kFirstDeviceId + static_cast<DriverId>(i), s.name, s.attached,
                                 s.low ? PinDrive::Low : PinDrive::Released});
    }
    return out;
}

std::size_t OneWireLine::attached_count() const {
    std::size_t n = 0;
    for (const auto &s : devices_) n += s.attached;
    return n;
}

void OneWireLine::set_short(bool on) {
    if (on == shorted_) return;
    shorted_ = on;
    emit(LineEvent{LineEvent::Kind::Drive, clock_.now(), kShortId, on ? PinDrive::Low : PinDrive::Released,
                   DriveCause::Fault, compute_level()});
    update_level(kShortId);
}

LineSubscription OneWireLine::subscribe(Subscriber fn) {
    subscribers_.push_back(Subscribed{++last_subscriber_, std::move(fn), nullptr});
    return LineSubscription(this, last_subscriber_);
}

void OneWireLine::moved(int id, LineSubscription *handle) {
    for (auto &s : subscribers_) {
        if (s.id == id) s.handle = handle;
    }
}

void OneWireLine::unsubscribe(int id) {
    for (auto it = subscribers_.begin(); it != subscribers_.end(); ++it) {
        if (it->id == id) {
            subscribers_.erase(it);
            return;
        }
    }
}

}  // namespace kestrel::sim
