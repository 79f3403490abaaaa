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

void OneWireDevice::woken(bool, Nanos) {}

void OneWireDevice::sleep_until_reset(Nanos threshold, bool master_falls_only, bool low, Nanos fell_at) {
    if (!line_) return;
    line_->settle();
    if (asleep_) return;
    auto &s = line_->place(id_);
    s.asleep = true;
    s.master_falls_only = master_falls_only;
    s.synced = false;
    s.fall = {low, fell_at};
    s.threshold = threshold;
    asleep_ = true;
    const auto i = static_cast<std::size_t>(id_ - kFirstDeviceId);
    line_->try_sync(i);
    line_->mark(i);
}

void OneWireDevice::wake() {
    if (!line_) return;
    line_->settle();
    if (asleep_) line_->wake(static_cast<std::size_t>(id_ - kFirstDeviceId));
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

OneWireLine::OneWireLine(Scheduler &clock)
    : clock_(clock), hold_timer_(clock, [this] { release_hold(); }), recorder_(clock, checker_) {}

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

void OneWireLine::emit_sample() {
    emit(LineEvent{LineEvent::Kind::Sample, clock_.now(), kMasterId, master_, DriveCause::None, level_});
}

void OneWireLine::tell_subscribers(const LineEvent &e) {
    for (std::size_t i = 0; i < subscribers_.size(); ++i) subscribers_[i].fn(e);
}

/*
 * A sleeping device's bookkeeping is the same for every sleeper of a kind (all
 * falls, or the master's only): at a fall it notes the time, at a rise it
 * forgets it unless the low was long enough to wake it. So a sleeper whose
 * Fall is the line's own (synced) is not visited at all; the line visits the
 * awake devices and the sleepers not synced (one that went to sleep with a
 * Fall of its own, until it matches), in their order, as it would visit them
 * all. Where the order shows, they are visited one by one again: at a rise
 * that may wake a synced sleeper, and at a change while another is being
 * told (the sleepers whose turn had not come never hear the first one).
 */
OneWireLine::Fall OneWireLine::fall_of(std::size_t i) const {
    const Place &s = devices_[i];
    if (!s.synced) return s.fall;
    const int kind = s.master_falls_only;
    return turns_ != nullptr && i >= turns_->next ? turns_->before[kind] : falls_[kind];
}

void OneWireLine::try_sync(std::size_t i) {
    Place &s = devices_[i];
    if (!s.asleep || s.synced || (turns_ != nullptr && i >= turns_->next)) return;
    const int kind = s.master_falls_only;
    if (s.fall != falls_[kind]) return;
    s.synced = true;
    if (s.threshold < shortest_threshold_[kind]) shortest_threshold_[kind] = s.threshold;
    mark(i);
}

void OneWireLine::unsync(std::size_t i, const Fall &f) {
    devices_[i].fall = f;
    devices_[i].synced = false;
    mark(i);
}

void OneWireLine::unsync_from(std::size_t first, const Fall (&f)[2]) {
    for (std::size_t i = first; i < devices_.size(); ++i) {
        if (devices_[i].synced) unsync(i, f[devices_[i].master_falls_only]);
    }
}

void OneWireLine::mark(std::size_t i) {
    const Place &s = devices_[i];
    const bool visit = s.attached && s.dev && (!s.asleep || !s.synced);
    if (i / 64 >= visit_.size()) visit_.resize(i / 64 + 1);
    const std::uint64_t bit = std::uint64_t{1} << (i % 64);
    visit_[i / 64] = visit ? visit_[i / 64] | bit : visit_[i / 64] & ~bit;
}

std::size_t OneWireLine::next_to_visit_beyond(std::size_t from) const {
    std::size_t w = from / 64;
    if (w >= visit_.size()) return devices_.size();
    std::uint64_t bits = visit_[w] & (~std::uint64_t{0} << (from % 64));
    while (bits == 0) {
        if (++w == visit_.size()) return devices_.size();
        bits = visit_[w];
    }
    return w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
}

void OneWireLine::wake(std::size_t i) {
    const Fall f = fall_of(i);
    Place &s = devices_[i];
    s.asleep = false;
    s.synced = false;
    s.fall = f;
    mark(i);
    s.dev->asleep_ = false;
    s.dev->woken(f.fell, f.at);
}

void OneWireLine::change_level(DriverId who, Nanos t) {
    const bool level = !level_;
    ++changes_;
    // Inside another change's turns: the devices whose turn had not come
    // never hear that one.
    if (turns_ != nullptr) unsync_from(turns_->next, turns_->before);
    level_ = level;
    if (typed()) {
        last_event_at_ = t;
        recorder_.level(t, level);
    } else {
        emit(LineEvent{LineEvent::Kind::Level, t, who, PinDrive::Released, DriveCause::None, level});
    }
    if (level_ != level) return;             // a listener changed it again: that change told everybody
    Turns turns{0, {falls_[0], falls_[1]}};  // the line's falls before this change
    if (level) {
        rose(t);
    } else {
        falls_[0] = Fall{true, t};
        if (master_ == PinDrive::Low) falls_[1] = Fall{true, t};
    }
    struct Telling {  // the outer change's turns again, however this one ends
        Turns *&current;
        Turns *const outer;
        ~Telling() { current = outer; }
    } telling{turns_, turns_};
    turns_ = &turns;
    // By index: a device may attach another from its callback. Stop if a device
    // changed the level again: the nested call told everybody already.
    for (std::size_t i = next_to_visit(0); i < devices_.size() && level_ == level; i = next_to_visit(i + 1)) {
        turns.next = i + 1;
        Place &s = devices_[i];
        if (s.asleep) {  // not synced: its own bookkeeping, in its turn
            if (!level) {
                if (!s.master_falls_only || master_ == PinDrive::Low) s.fall = Fall{true, t};
                try_sync(i);
                continue;
            }
            if (!s.fall.fell || t - s.fall.at < s.threshold) {
                s.fall.fell = false;
                try_sync(i);
                continue;
            }
            wake(i);  // a reset: woken() and then on_level() as awake
        }
        const std::uint64_t changes = changes_;
        s.dev->on_level(level, t);
        // Changed and changed back: the sleepers still to come heard those changes.
        if (changes_ != changes) turns.before[0] = falls_[0], turns.before[1] = falls_[1];
    }
}

void OneWireLine::set_master_drive(PinDrive drive) {
    settle();
    if (drive == master_) return;
    lows_ += (drive == PinDrive::Low) - (master_ == PinDrive::Low);
    master_ = drive;
    if (typed()) {
        last_event_at_ = clock_.now();
        recorder_.master_drive(last_event_at_, drive);
    } else {
        emit(LineEvent{LineEvent::Kind::Drive, clock_.now(), kMasterId, drive, DriveCause::None,
                       compute_level()});
    }
    if (master_sink_ != nullptr) master_sink_->drove(clock_.now(), drive);
    update_level(kMasterId);
}

DriverId OneWireLine::attach(OneWireDevice &dev) {
    if (dev.line_ == this) return dev.id_;
    if (dev.line_) throw std::logic_error("1-Wire: " + dev.name() + " is attached to another line");
    settle();
    give_back_hold();  // the new device may read the clock at the release's rise
    if (dev.home_ && dev.home_ != this) dev.home_->forget(dev);
    std::size_t index = devices_.size();
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        if (devices_[i].dev == &dev) index = i;
    }
    if (index == devices_.size()) {
        devices_.push_back(Place{&dev, false, false});
        names_.push_back(dev.name());
    }
    const DriverId id = kFirstDeviceId + static_cast<DriverId>(index);
    devices_[index].attached = true;
    devices_[index].quiet_fell = dev.quiet_fell_;
    devices_[index].asleep = false;
    devices_[index].synced = false;
    mark(index);
    dev.asleep_ = false;
    dev.line_ = this;
    dev.home_ = this;
    dev.id_ = id;
    update_quiet_rise();
    emit(LineEvent{LineEvent::Kind::Attach, clock_.now(), id, PinDrive::Released, DriveCause::None, level_});
    dev.on_power(true, clock_.now());
    return id;
}

void OneWireLine::detach(OneWireDevice &dev) {
    if (dev.line_ != this) return;
    settle();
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
        mark(i);
    }
    if (dev.line_ == this) dev.line_ = nullptr;
}

void OneWireLine::release_place(DriverId id) {
    // Not attached any more before the drive goes: the level change must not
    // call back into a device that has lost power (or is being destroyed).
    cancel_hold(id);
    Place &s = place(id);
    s.attached = false;
    s.asleep = false;
    s.synced = false;
    mark(static_cast<std::size_t>(id - kFirstDeviceId));
    update_quiet_rise();
    if (s.dev) s.dev->asleep_ = false;
    if (!s.low) return;
    s.low = false;
    --lows_;
    emit(LineEvent{LineEvent::Kind::Drive, clock_.now(), id, PinDrive::Released, DriveCause::None,
                   compute_level()});
    update_level(id);
}

void OneWireLine::device_drive(DriverId id, bool low, DriveCause cause) {
    settle();
    Place &s = place(id);
    if (!s.attached || s.low == low) return;
    if (!low) cancel_hold(id);  // let go before the held release
    s.low = low;
    low ? ++lows_ : --lows_;
    if (typed()) {
        last_event_at_ = clock_.now();
        recorder_.device_drive(last_event_at_, id, low, cause);
    } else {
        emit(LineEvent{LineEvent::Kind::Drive, clock_.now(), id, low ? PinDrive::Low : PinDrive::Released,
                       cause, compute_level()});
    }
    update_level(id);
}

std::vector<DriverInfo> OneWireLine::drivers() const {
    settle();
    std::vector<DriverInfo> out;
    out.push_back(DriverInfo{kMasterId, "master", true, master_});
    out.push_back(DriverInfo{kShortId, "short", true, shorted_ ? PinDrive::Low : PinDrive::Released});
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        const Place &s = devices_[i];
        out.push_back(DriverInfo{kFirstDeviceId + static_cast<DriverId>(i), names_[i], s.attached,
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
    settle();
    if (on == shorted_) return;
    shorted_ = on;
    on ? ++lows_ : --lows_;
    emit(LineEvent{LineEvent::Kind::Drive, clock_.now(), kShortId, on ? PinDrive::Low : PinDrive::Released,
                   DriveCause::Fault, compute_level()});
    update_level(kShortId);
}

LineSubscription OneWireLine::subscribe(Subscriber fn) {
    settle();
    give_back_hold();  // a subscriber is told of the release as it comes
    subscribers_.push_back(Subscribed{++last_subscriber_, std::move(fn), nullptr});
    return LineSubscription(this, last_subscriber_);
}

void OneWireLine::set_slot_shortcut(bool on) {
    settle();
    if (!on) give_back_hold();
    hold_shortcut_ = on;
    recorder_.set_slot_shortcut(on);
}

/*
 * A held release (a part's read-0) is made without a timer where nobody can
 * see it as it comes: no subscriber is told of events, the recorder keeps no
 * records to read (only the checker's judgement, which a rise does not
 * change), and every device attached promises a quiet rise this soon after
 * the master's fall (OneWireDevice::set_quiet_rise: a part's on_level before
 * a reset reads no clock and schedules nothing). Then the line makes the
 * release when it is next looked at (settle(): a drive, a sample, a read of
 * its level, its drivers, its last event's time, a device's sleep, wake or
 * drive, a fault), at the release's own time, exactly as the timer would
 * have: before anything later, and before an event of its own time unless
 * that one holds an earlier place. Whatever could see the moment itself
 * (a new subscriber or device, the shortcut turned off) gives it back to the
 * event queue in the timer's place.
 */
bool OneWireLine::hold_low_until(DriverId id, Nanos until, DriveCause cause) {
    const Place &s = place(id);
    const Nanos now = clock_.now();
    // The master's last fall is the line's (falls_[1] is set only with falls_[0], both cleared at a rise).
    if (!hold_shortcut_ || hold_.on || !subscribers_.empty() ||
        recorder_.keep() == Recorder::Keep::Everything || !s.attached || s.low || level_ || until <= now ||
        !falls_[1].fell || falls_[0].at != falls_[1].at || until - falls_[0].at >= quiet_rise_)
        return false;
    // The drive as device_drive() makes it: the line is low already.
    place(id).low = true;
    ++lows_;
    if (typed()) {
        last_event_at_ = now;
        recorder_.device_drive(now, id, true, cause);
    } else {
        emit(LineEvent{LineEvent::Kind::Drive, now, id, PinDrive::Low, cause, false});
    }
    hold_ = Hold{true, id, cause, until, clock_.take_order(), until};
    return true;
}

void OneWireLine::settle_hold() {
    // An event of the release's own time that holds an earlier place runs before it.
    if (clock_.now() == hold_.until && clock_.dispatching() && clock_.running_order() < hold_.order) return;
    release_hold();
}

void OneWireLine::release_hold() {
    const DriverId who = hold_.who;
    const Nanos t = hold_.until;
    // Made lazily, every device promised a quiet rise; from the timer, maybe not.
    const bool quiet = hold_.lazy_until != kNever && turns_ == nullptr;
    hold_.on = false;
    hold_.lazy_until = kNever;
    Place &s = place(who);
    if (!s.attached || !s.low) return;
    s.low = false;
    --lows_;
    const bool typed_calls = typed();
    if (typed_calls) {
        last_event_at_ = t;
        recorder_.device_drive(t, who, false, hold_.cause);
    } else {
        emit(LineEvent{LineEvent::Kind::Drive, t, who, PinDrive::Released, hold_.cause, compute_level()});
    }
    if (compute_level() == level_) return;
    if (!quiet || !typed_calls) {
        change_level(who, t);
        return;
    }
    // change_level() of a rise that nobody answers by driving the line or
    // waking, with no other change being told: no turns to keep.
    ++changes_;
    level_ = true;
    last_event_at_ = t;
    recorder_.level(t, true);
    rose(t);
    // Mostly the holder alone hears changes (the others sleep): the loop's one turn.
    const auto index = static_cast<std::size_t>(who - kFirstDeviceId);
    if (index < 64 && visit_.size() == 1 && visit_[0] == std::uint64_t{1} << index && !s.asleep &&
        s.quiet_fell != nullptr) {
        *s.quiet_fell = false;
        return;
    }
    for (std::size_t i = next_to_visit(0); i < devices_.size(); i = next_to_visit(i + 1)) {
        Place &d = devices_[i];
        if (d.asleep) {  // not synced: short of its threshold
            d.fall.fell = false;
            try_sync(i);
            continue;
        }
        if (d.quiet_fell != nullptr) {
            *d.quiet_fell = false;
        } else {
            d.dev->on_level(true, t);
        }
    }
}

void OneWireLine::give_back_hold() {
    if (!hold_.on || hold_.lazy_until == kNever) return;
    hold_.lazy_until = kNever;
    hold_timer_.arm_at(hold_.until, hold_.order);
}

void OneWireLine::cancel_hold(DriverId id) {
    if (!hold_.on || hold_.who != id) return;
    hold_.on = false;
    hold_.lazy_until = kNever;
    hold_timer_.disarm();
}

void OneWireLine::update_quiet_rise() {
    quiet_rise_ = kNever;
    for (const Place &s : devices_) {
        if (s.attached && s.dev != nullptr && s.dev->quiet_rise_ < quiet_rise_)
            quiet_rise_ = s.dev->quiet_rise_;
    }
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
