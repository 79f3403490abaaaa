/*
 * Virtual time of the simulated board, in nanoseconds since power-on, and the
 * queue of timed events that the peripheral and device models schedule.
 *
 * Nothing here knows how the firmware is run: the host build and the emulator
 * both move time forward with advance_to() before each bus access.
 */
#ifndef KESTREL_SIM_SCHEDULER_H
#define KESTREL_SIM_SCHEDULER_H

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace kestrel::sim {

using Nanos = std::uint64_t;

constexpr Nanos kUs = 1000;
constexpr Nanos kMs = 1000 * kUs;
constexpr Nanos kSec = 1000 * kMs;

class Scheduler {
  public:
    using EventId = std::uint64_t;

    Nanos now() const { return now_; }

    /* Runs fn at time t (not earlier than now). Events at equal times run in
     * the order they were scheduled. */
    EventId at(Nanos t, std::function<void()> fn) {
        if (t < now_) t = now_;
        const EventId id = ++last_id_;
        queue_.emplace(Key{t, id}, std::move(fn));
        return id;
    }
    EventId after(Nanos dt, std::function<void()> fn) { return at(now_ + dt, std::move(fn)); }

    /* Removes a pending event; a no-op for one that ran or was cancelled. */
    void cancel(EventId id) {
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (it->first.id == id) {
                queue_.erase(it);
                return;
            }
        }
    }

    /* Runs every event due at or before t in time order (now() is the event's
     * time while it runs), then sets now() to t. Time never goes backwards. */
    void advance_to(Nanos t) {
        while (!queue_.empty() && queue_.begin()->first.t <= t) {
            auto node = queue_.extract(queue_.begin());
            now_ = node.key().t;
            node.mapped()();
        }
        if (t > now_) now_ = t;
    }

    bool idle() const { return queue_.empty(); }
    Nanos next_event() const { return queue_.empty() ? UINT64_MAX : queue_.begin()->first.t; }

  private:
    struct Key {
        Nanos t;
        EventId id;
        bool operator<(const Key &o) const { return t != o.t ? t < o.t : id < o.id; }
    };
    Nanos now_ = 0;
    EventId last_id_ = 0;
    std::map<Key, std::function<void()>> queue_;
};

}  // namespace kestrel::sim

#endif
