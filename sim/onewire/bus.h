/*
 * The open-drain 1-Wire line with its pull-up, and the base of the devices on it.
 *
 * The line is high unless the master, a device or the ground-short fault pulls
 * it low. The board's GPIO model sets the master's drive and reads the level;
 * devices see every level change at once (in virtual time) and answer by
 * pulling low or letting go; observers see every drive and level change.
 * Everything happens at the scheduler's now(): the caller moves time on first.
 */
#ifndef KESTREL_SIM_ONEWIRE_BUS_H
#define KESTREL_SIM_ONEWIRE_BUS_H

#include <bit>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "onewire/line.h"
#include "onewire/recorder.h"

namespace kestrel::sim {

/* A device on the line. Attaching it is plugging it in (power-on), detaching
 * it is unplugging it. Destroying it unplugs it too, without calling back
 * into the half-destroyed object (no on_power): a derived class cancels its
 * own scheduled work in its destructor. Destroying the line first is as
 * safe: the device is then unplugged (on_power(false)) and stays alone. */
class OneWireDevice {
  public:
    OneWireDevice() = default;
    OneWireDevice(const OneWireDevice &) = delete;
    OneWireDevice &operator=(const OneWireDevice &) = delete;
    virtual ~OneWireDevice();

    virtual std::string name() const = 0;

    bool attached() const { return line_ != nullptr; }
    OneWireLine *line() const { return line_; }
    /* The line it was last attached to (survives an unplug). */
    OneWireLine *home() const { return home_; }
    DriverId id() const { return id_; }
    /* Waits for a reset without hearing the line's every change (sleep_until_reset). */
    bool asleep() const { return asleep_; }

  protected:
    friend class OneWireLine;
    /* Power came (plugged in) or went (unplugged); t is now. */
    virtual void on_power(bool on, Nanos t) = 0;
    /* The line changed to level at t (now), whoever caused it, this device included. */
    virtual void on_level(bool level, Nanos t) = 0;

    /* Pull the line low or let it go; a no-op while detached. */
    void pull_low(bool low, DriveCause cause = DriveCause::None);
    /* Pull the line low now and let go at `until` (later than now), nothing
     * else to do then. True: the line lets go for the device, exactly as a
     * timer of its own at `until` armed now would have; false: nothing done,
     * the device pulls low and times its release itself. The line takes it
     * where nobody sees the moment of the release as it comes (see
     * hold_low_until in bus.cpp); an explicit pull_low(false) before `until`
     * lets go at once. */
    bool hold_low_until(Nanos until, DriveCause cause);
    /* The device's on_level reads no clock, schedules nothing and drives
     * nothing at a rise less than this long after the master's last fall (a
     * part's, short of a reset); 0, the default: no such promise. A release
     * held within every attached device's may be made without a timer. At
     * such a rise, while awake, its on_level does nothing but set *fell false
     * (fell may be null: then it is called): a line that makes the rise for a
     * held release sets it in place of the call. Given before it is attached. */
    void set_quiet_rise(Nanos within, bool *fell) {
        quiet_rise_ = within;
        quiet_fell_ = fell;
    }
    /* Whether the line still holds the line low for it (hold_low_until). */
    bool holding() const;

    /* Nothing but a reset matters to the device until one comes (it is not
     * addressed): the line stops calling on_level and keeps for it, as it
     * would itself, whether the line fell since it last rose and when (only
     * the master's falls if master_falls_only). At the first rise after a low
     * of `threshold` or longer it wakes: woken() hands that state back, then
     * on_level() follows as usual. A no-op while detached or asleep already. */
    void sleep_until_reset(Nanos threshold, bool master_falls_only, bool low, Nanos fell_at);
    /* Back to every level change now (woken() first); a no-op when awake. */
    void wake();
    /* The line's state kept while asleep: fell since it last rose, and when. */
    virtual void woken(bool low, Nanos fell_at);

  private:
    OneWireLine *line_ = nullptr;
    OneWireLine *home_ = nullptr;
    DriverId id_ = -1;
    bool asleep_ = false;
    Nanos quiet_rise_ = 0;
    bool *quiet_fell_ = nullptr;
};

/* A subscription to the line's events; unsubscribes when it goes (or at
 * reset()). Either may outlive the other: a line that goes first leaves it
 * inactive. */
class LineSubscription {
  public:
    LineSubscription() = default;
    LineSubscription(LineSubscription &&other) noexcept { take(other); }
    LineSubscription &operator=(LineSubscription &&other) noexcept;
    LineSubscription(const LineSubscription &) = delete;
    LineSubscription &operator=(const LineSubscription &) = delete;
    ~LineSubscription() { reset(); }

    void reset();
    bool active() const { return line_ != nullptr; }

  private:
    friend class OneWireLine;
    LineSubscription(OneWireLine *line, int id);
    void take(LineSubscription &other) noexcept;

    OneWireLine *line_ = nullptr;
    int id_ = 0;
};

struct DriverInfo {
    DriverId id;
    std::string name;  // "master", "short", or the device's name
    bool attached;     // master and short: always true
    PinDrive drive;    // devices and the short: Released or Low
};

class OneWireLine {
  public:
    explicit OneWireLine(Scheduler &clock);
    ~OneWireLine();
    OneWireLine(const OneWireLine &) = delete;
    OneWireLine &operator=(const OneWireLine &) = delete;

    Scheduler &clock() { return clock_; }

    // --- the master's pin (the board's GPIO model) ---
    void set_master_drive(PinDrive drive);
    PinDrive master_drive() const { return master_; }
    bool level() const {
        settle();
        return level_;
    }
    /* The master read the line's input register now: the time of its sample. */
    void master_sampled() {  // inline: most reads of the pin look at an idle line
        settle();
        tell_sample();
    }
    /* The same, and the level the master reads (as the read began). */
    bool master_sample() {
        settle();
        const bool level = level_;
        tell_sample();
        return level;
    }

    // --- devices ---
    /* Plugs a device in (power-on). Attaching one that is on another line is an
     * error (std::logic_error); attaching it again here is a no-op. */
    DriverId attach(OneWireDevice &dev);
    /* Unplugs a device: it loses power and lets go of the line. No-op if it is not attached here. */
    void detach(OneWireDevice &dev);
    /* Every driver ever seen: master, short, then devices by id. */
    std::vector<DriverInfo> drivers() const;
    std::size_t attached_count() const;

    // --- faults ---
    /* A short to ground: the line reads low whatever anybody does. */
    void set_short(bool on);
    bool shorted() const { return shorted_; }

    // --- observation ---
    using Subscriber = std::function<void(const LineEvent &)>;
    /* Every event from now on (drive, level, sample, attach, detach), in time
     * order, for as long as the subscription is kept. */
    [[nodiscard]] LineSubscription subscribe(Subscriber fn);
    /* The time of the line's last event of any kind (0 before the first). */
    Nanos last_event_at() const {
        settle();
        return last_event_at_;
    }
    /* Told of the master's own actions alone: each change of its drive and
     * each sample, with the level it read. Unlike a subscriber it leaves the
     * recorder's typed calls on (a fuzzer's judge reads what the master read).
     * One at a time; nullptr takes it away. */
    class MasterSink {
      public:
        virtual void drove(Nanos t, PinDrive drive) = 0;
        virtual void sampled(Nanos t, bool level) = 0;

      protected:
        ~MasterSink() = default;
    };
    void set_master_sink(MasterSink *sink) { master_sink_ = sink; }

    Recorder &recorder() { return recorder_; }
    const Recorder &recorder() const { return recorder_; }
    /* The model's shortcuts for slots that nobody watches event by event (on
     * by default; every output is the same with them off): the recorder's
     * (Recorder::set_slot_shortcut) and a device's release made without a
     * timer (OneWireDevice::hold_low_until). */
    void set_slot_shortcut(bool on);
    bool slot_shortcut() const { return hold_shortcut_; }
    /* Applies what is due by now that the line has put off (a held release):
     * every look at the line does it first. The line is never a const object. */
    void settle() const {
        if (clock_.now() >= hold_.lazy_until) const_cast<OneWireLine *>(this)->settle_hold();
    }
    TimingChecker &checker() { return checker_; }
    const TimingChecker &checker() const { return checker_; }

  private:
    friend class OneWireDevice;
    friend class LineSubscription;
    struct Subscribed {
        int id;
        Subscriber fn;
        LineSubscription *handle;
    };
    /* What a sleeping device keeps: the line fell since it last rose, and when. */
    struct Fall {
        bool fell = false;
        Nanos at = 0;
        bool operator==(const Fall &) const = default;
    };
    struct Place {
        OneWireDevice *dev;
        bool attached;
        bool low;
        // while the device sleeps until a reset (sleep_until_reset)
        bool asleep = false;
        bool master_falls_only = false;
        /* Its Fall is the line's own (falls_[master_falls_only]), so the line
         * need not visit it; else it is `fall`. */
        bool synced = false;
        Fall fall{};
        Nanos threshold = 0;
        bool *quiet_fell = nullptr;  // the device's (set_quiet_rise)
    };
    /* A level change being told to the devices one by one, in their order:
     * the synced sleepers that have not had their turn still hold `before`. */
    struct Turns {
        std::size_t next = 0;  // the devices before it have had their turn
        Fall before[2];
    };
    /* A device's release that the line makes for it (hold_low_until): at
     * lazy_until when the line is next looked at, or by the timer once given
     * back to the event queue. */
    static constexpr Nanos kNever = UINT64_MAX;
    struct Hold {
        bool on = false;
        DriverId who = 0;
        DriveCause cause = DriveCause::None;
        Nanos until = 0;
        std::uint64_t order = 0;  // the place a timer armed at the hold's start would have had
        Nanos lazy_until = kNever;
    };
    bool hold_low_until(DriverId id, Nanos until, DriveCause cause);
    void settle_hold();
    void release_hold();
    /* The hold goes to the event queue, in its place: from now on something might see its moment. */
    void give_back_hold();
    void cancel_hold(DriverId id);
    void update_quiet_rise();
    Place &place(DriverId id) { return devices_[static_cast<std::size_t>(id - kFirstDeviceId)]; }
    void wake(std::size_t i);
    void device_drive(DriverId id, bool low, DriveCause cause);
    void forget(OneWireDevice &dev);
    void release_place(DriverId id);
    // inline: a few for every slot
    void emit(const LineEvent &e) {
        last_event_at_ = e.t;
        if (recorder_.heeds(e)) recorder_.feed(e);
        if (!subscribers_.empty()) tell_subscribers(e);
    }
    void tell_subscribers(const LineEvent &e);
    [[gnu::noinline]] void emit_sample();  // out of line: the typed path needs no event on the stack
    void tell_sample() {
        if (typed()) {
            last_event_at_ = clock_.now();
            recorder_.sampled(last_event_at_, level_);
        } else {
            emit_sample();
        }
        if (master_sink_ != nullptr) master_sink_->sampled(clock_.now(), level_);
    }
    /* Nobody keeps or is told of the events as such: the recorder takes typed calls. */
    bool typed() const { return subscribers_.empty() && recorder_.typed_events(); }
    void update_level(DriverId who) {
        if (compute_level() != level_) change_level(who, clock_.now());
    }
    /* At t: now, or the moment of a held release applied later. */
    void change_level(DriverId who, Nanos t);
    /* The line's falls at a rise (and whether a sleeper may wake). */
    void rose(Nanos t) {
        bool may_wake = false;
        for (int kind = 0; kind < 2; ++kind)
            may_wake = may_wake || (falls_[kind].fell && t - falls_[kind].at >= shortest_threshold_[kind]);
        if (may_wake) {
            unsync_from(0, falls_);
            shortest_threshold_[0] = shortest_threshold_[1] = kNoThreshold;
        }
        falls_[0].fell = falls_[1].fell = false;
    }
    bool compute_level() const { return lows_ == 0; }
    // the sleeping devices' bookkeeping (see update_level)
    Fall fall_of(std::size_t i) const;
    void try_sync(std::size_t i);
    void unsync(std::size_t i, const Fall &f);
    void unsync_from(std::size_t first, const Fall (&f)[2]);
    void mark(std::size_t i);
    std::size_t next_to_visit(std::size_t from) const {
        if (from >= 64) return next_to_visit_beyond(from);
        if (const std::uint64_t bits = visit_[0] & (~std::uint64_t{0} << from); bits != 0)
            return static_cast<std::size_t>(std::countr_zero(bits));
        return visit_.size() == 1 ? devices_.size() : next_to_visit_beyond(64);
    }
    std::size_t next_to_visit_beyond(std::size_t from) const;

    Scheduler &clock_;
    PinDrive master_ = PinDrive::Released;
    bool shorted_ = false;
    bool level_ = true;
    unsigned lows_ = 0;           // drivers pulling low: the master, the short, devices
    std::vector<Place> devices_;  // index = id - kFirstDeviceId
    std::vector<std::string> names_;
    /* Bit i: device i hears level changes itself (attached, and awake or not
     * synced); the line keeps the synced sleepers' Fall for them. */
    std::vector<std::uint64_t> visit_ = std::vector<std::uint64_t>(1);  // never empty
    Fall falls_[2];  // every fall of the line; the master's only
    static constexpr Nanos kNoThreshold = UINT64_MAX;
    /* At most the shortest threshold of the synced sleepers of each kind. */
    Nanos shortest_threshold_[2] = {kNoThreshold, kNoThreshold};
    Turns *turns_ = nullptr;     // the change being told, if one is
    std::uint64_t changes_ = 0;  // level changes so far
    Nanos last_event_at_ = 0;
    Hold hold_;
    bool hold_shortcut_ = true;
    Nanos quiet_rise_ = 0;  // the shortest quiet rise of the attached devices
    Scheduler::Timer hold_timer_;
    void unsubscribe(int id);
    void moved(int id, LineSubscription *handle);

    std::vector<Subscribed> subscribers_;
    MasterSink *master_sink_ = nullptr;
    int last_subscriber_ = 0;
    TimingChecker checker_;
    Recorder recorder_;
};

inline void OneWireDevice::pull_low(bool low, DriveCause cause) {
    if (line_) line_->device_drive(id_, low, cause);
}

inline bool OneWireDevice::hold_low_until(Nanos until, DriveCause cause) {
    return line_ != nullptr && line_->hold_low_until(id_, until, cause);
}

inline bool OneWireDevice::holding() const {
    if (!line_) return false;
    line_->settle();
    return line_->hold_.on && line_->hold_.who == id_;
}

}  // namespace kestrel::sim

#endif
