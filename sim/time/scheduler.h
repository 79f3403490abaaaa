/*
 * Virtual time of the simulated board, in nanoseconds since power-on, and the
 * queue of timed events that the peripheral and device models schedule.
 *
 * Nothing here knows how the firmware is run: the host build and the emulator
 * both move time forward with advance_to() before each bus access. It sits
 * below both the board (sim/board) and the 1-Wire line (sim/onewire), which
 * each schedule events on it.
 *
 * The queue allocates nothing per event once it has grown to the largest
 * number of events pending at once: an event is a slot of a pool (in chunks
 * whose addresses never move) holding its callable in place, and the queue is
 * a binary heap of slot numbers ordered by (time, order of scheduling). A
 * callable larger than a slot's buffer is kept on the heap instead; the
 * board's and the devices' own events all fit.
 *
 * The first event is held beside the heap when it came in ahead of all the
 * others (`first_`): a device's slot timer, armed and run again and again
 * before events further off (a conversion's end, the next UART frame), then
 * costs a compare and a store each way instead of a sift through the heap.
 *
 * A Timer is for an event that is armed over and over with the same action
 * (a device's slot timer, the recorder's slot classification): it keeps its
 * slot and its callable for its whole life, so arming it is a heap insertion
 * and nothing else. It takes its place among equal times exactly as at()
 * would at the moment it is armed.
 */
#ifndef KESTREL_SIM_TIME_SCHEDULER_H
#define KESTREL_SIM_TIME_SCHEDULER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrel::sim {

using Nanos = std::uint64_t;

constexpr Nanos kUs = 1000;
constexpr Nanos kMs = 1000 * kUs;
constexpr Nanos kSec = 1000 * kMs;

class Scheduler {
  public:
    /* 0 is never an event's id: callers may keep it as "none". */
    using EventId = std::uint64_t;

    class Timer;

    Scheduler() = default;
    ~Scheduler();
    Scheduler(const Scheduler &) = delete;
    Scheduler &operator=(const Scheduler &) = delete;

    Nanos now() const { return now_; }

    /* Runs fn at time t (not earlier than now). Events at equal times run in
     * the order they were scheduled. */
    template <class F>
    EventId at(Nanos t, F &&fn) {
        if (t < now_) t = now_;
        const std::uint32_t index = take_slot();
        Slot &s = slot(index);
        s.store(std::forward<F>(fn));
        push(Entry{t, ++last_order_, &s});
        return id_of(index, s.generation);
    }
    template <class F>
    EventId after(Nanos dt, F &&fn) {
        return at(now_ + dt, std::forward<F>(fn));
    }

    /* Removes a pending event; a no-op for one that ran, runs or was cancelled. */
    void cancel(EventId id) {
        const std::uint64_t low = id & 0xFFFFFFFFu;
        if (low == 0 || low > slot_count_) return;
        const auto index = static_cast<std::uint32_t>(low - 1);
        Slot &s = slot(index);
        if (s.generation != (id >> 32) || s.heap_pos == kNotQueued) return;
        remove_at(s.heap_pos);
        s.reset();
        release(index);
    }

    /* Runs every event due at or before t in time order (now() is the event's
     * time while it runs), then sets now() to t. Time never goes backwards. An
     * exception from an event leaves the queue whole and propagates. */
    void advance_to(Nanos t) {
        if (next_ <= t) dispatch(t);
        if (t > now_) now_ = t;
    }

    bool idle() const { return first_.slot == nullptr && heap_.empty(); }
    Nanos next_event() const { return next_; }
    std::size_t pending() const { return heap_.size() + (first_.slot != nullptr); }
    /* Slots made so far: the most events ever pending at once plus the timers,
     * rounded up to a chunk. */
    std::size_t capacity() const { return chunks_.size() * kChunk; }
    /* Inside an event's callable (for the runners' checks of what may be on the stack). */
    bool dispatching() const { return dispatching_ != 0; }
    /* A place among equal times, taken now for a timer that may be armed later
     * (Timer::arm_at(t, order)) as if it had been armed now. */
    std::uint64_t take_order() { return ++last_order_; }
    /* The place of the event whose callable runs (0 outside one). */
    std::uint64_t running_order() const { return running_order_; }
    /* Calls f(t, order, what) for each pending event, in no particular order:
     * `what` is the timer that owns it, or else the kind of its callable (one
     * per lambda type). For a caller that compares the queue at two moments. */
    template <class F>
    void each_pending(F &&f) const {
        const auto tell = [&f](const Entry &e) {
            const void *what = e.slot->owner != nullptr ? static_cast<const void *>(e.slot->owner)
                                                        : reinterpret_cast<const void *>(e.slot->invoke);
            f(e.t, e.order, what);
        };
        if (first_.slot != nullptr) tell(first_);
        for (const Entry &e : heap_) tell(e);
    }

  private:
    // Out of line, so that advance_to() stays a compare and a store where it inlines.
    [[gnu::noinline]] void dispatch(Nanos t) {
        while (!idle() && next_ <= t) {
            const Entry e = first_.slot != nullptr ? first_ : heap_.front();
            remove_at(e.slot->heap_pos);
            Slot &s = *e.slot;
            now_ = e.t;
            // The slot stays taken while its callable runs: a new event never
            // reuses it, and cancelling this one's id finds it not queued. A
            // timer's slot stays its timer's (which may re-arm it, or go, meanwhile).
            struct Done {
                Scheduler &q;
                Slot &ran;
                std::uint64_t outer_order;
                ~Done() {
                    q.running_order_ = outer_order;
                    ran.running = false;
                    if (ran.owner == nullptr) {
                        ran.reset();
                        q.release(ran.index);
                    }
                    --q.dispatching_;
                }
            } done{*this, s, running_order_};
            running_order_ = e.order;
            s.running = true;
            ++dispatching_;
            s.invoke(s.target());
        }
    }

    static constexpr std::uint32_t kNotQueued = UINT32_MAX;
    static constexpr std::uint32_t kFirst = UINT32_MAX - 1;  // heap_pos of first_
    static constexpr std::size_t kInline = 48;               // a Ds18b20 timer: reference + std::function
    static constexpr std::uint32_t kChunk = 64;

    struct Slot;
    /* A queued event: its key, and the slot that holds its callable (slots never move). */
    struct Entry {
        Nanos t;
        std::uint64_t order;
        Slot *slot;
    };
    struct Slot {
        std::uint32_t index = 0;  // its own number, for life
        std::uint32_t heap_pos = kNotQueued;
        std::uint32_t generation = 1;
        std::uint32_t next_free = 0;
        void (*invoke)(void *) = nullptr;
        void (*destroy)(void *) = nullptr;
        void *boxed = nullptr;
        Timer *owner = nullptr;  // the slot is this timer's for its life
        bool running = false;    // its callable runs: not to be destroyed under it
        alignas(std::max_align_t) unsigned char buffer[kInline];

        void *target() { return boxed != nullptr ? boxed : static_cast<void *>(buffer); }

        template <class F>
        void store(F &&fn) {
            using Fn = std::decay_t<F>;
            invoke = [](void *p) { (*static_cast<Fn *>(p))(); };
            if constexpr (sizeof(Fn) <= kInline && alignof(Fn) <= alignof(std::max_align_t)) {
                ::new (static_cast<void *>(buffer)) Fn(std::forward<F>(fn));
                destroy = [](void *p) { static_cast<Fn *>(p)->~Fn(); };
            } else {
                boxed = new Fn(std::forward<F>(fn));
                destroy = [](void *p) { delete static_cast<Fn *>(p); };
            }
        }
        void reset() {
            if (destroy != nullptr) destroy(target());
            destroy = nullptr;
            invoke = nullptr;
            boxed = nullptr;
            owner = nullptr;
            heap_pos = kNotQueued;
            ++generation;
            if (generation == 0) generation = 1;
        }
    };

    static EventId id_of(std::uint32_t index, std::uint32_t generation) {
        return (EventId{generation} << 32) | (EventId{index} + 1);
    }
    Slot &slot(std::uint32_t index) { return chunks_[index / kChunk][index % kChunk]; }
    const Slot &slot(std::uint32_t index) const { return chunks_[index / kChunk][index % kChunk]; }

    std::uint32_t take_slot() {
        if (free_ != kNotQueued) {
            const std::uint32_t index = free_;
            free_ = slot(index).next_free;
            return index;
        }
        if (slot_count_ % kChunk == 0) chunks_.push_back(std::make_unique<Slot[]>(kChunk));
        slot(slot_count_).index = slot_count_;
        return slot_count_++;
    }
    void release(std::uint32_t index) {
        slot(index).next_free = free_;
        free_ = index;
    }

    static bool before(const Entry &a, const Entry &b) { return a.t != b.t ? a.t < b.t : a.order < b.order; }
    void place(std::size_t pos, const Entry &e) {
        heap_[pos] = e;
        e.slot->heap_pos = static_cast<std::uint32_t>(pos);
    }
    // The entry being moved travels in registers: reading it back from the
    // heap just after storing it stalls on store forwarding.
    void sift_up(std::size_t pos, const Entry e) {
        while (pos > 0) {
            const std::size_t parent = (pos - 1) / 2;
            if (!before(e, heap_[parent])) break;
            place(pos, heap_[parent]);
            pos = parent;
        }
        place(pos, e);
    }
    void sift_down(std::size_t pos, const Entry e) {
        const std::size_t n = heap_.size();
        for (;;) {
            std::size_t child = 2 * pos + 1;
            if (child >= n) break;
            if (child + 1 < n && before(heap_[child + 1], heap_[child])) ++child;
            if (!before(heap_[child], e)) break;
            place(pos, heap_[child]);
            pos = child;
        }
        place(pos, e);
    }
    void push_heap(const Entry &e) {
        heap_.emplace_back();
        sift_up(heap_.size() - 1, e);
    }
    /* first_ is before every entry of the heap; an entry before them all
     * (first_ included) takes its place. */
    void push(const Entry &e) {
        if (first_.slot != nullptr) {
            if (!before(e, first_)) {
                push_heap(e);
                return;
            }
            push_heap(first_);
        } else if (!heap_.empty() && !before(e, heap_.front())) {
            push_heap(e);
            next_ = heap_.front().t;
            return;
        }
        first_ = e;
        e.slot->heap_pos = kFirst;
        next_ = e.t;
    }
    /* Takes a queued entry out (its slot is left to the caller); pos is its heap_pos. */
    void remove_at(std::size_t pos) {
        if (pos != kFirst) {
            remove_from_heap(pos);
            return;
        }
        first_.slot->heap_pos = kNotQueued;
        first_.slot = nullptr;
        next_ = heap_.empty() ? UINT64_MAX : heap_.front().t;
    }
    [[gnu::noinline]] void remove_from_heap(std::size_t pos) {
        heap_[pos].slot->heap_pos = kNotQueued;
        const Entry last = heap_.back();
        heap_.pop_back();
        if (pos < heap_.size()) {
            if (pos > 0 && before(last, heap_[(pos - 1) / 2])) {
                sift_up(pos, last);
            } else {
                sift_down(pos, last);
            }
        }
        if (first_.slot == nullptr) next_ = heap_.empty() ? UINT64_MAX : heap_.front().t;
    }
    void clear() {
        if (first_.slot != nullptr) first_.slot->reset();
        first_.slot = nullptr;
        for (const Entry &e : heap_) e.slot->reset();
        heap_.clear();
        next_ = UINT64_MAX;
    }

    void arm(Slot &s, Nanos t, std::uint64_t order) {
        if (s.heap_pos != kNotQueued) remove_at(s.heap_pos);
        if (t < now_) t = now_;
        push(Entry{t, order, &s});
    }
    void disarm(const Slot &s) {
        if (s.heap_pos != kNotQueued) remove_at(s.heap_pos);
    }

    Nanos now_ = 0;
    std::uint64_t last_order_ = 0;
    std::vector<std::unique_ptr<Slot[]>> chunks_;
    std::uint32_t slot_count_ = 0;
    std::uint32_t free_ = kNotQueued;
    Entry first_{0, 0, nullptr};  // slot null: none
    std::vector<Entry> heap_;
    Nanos next_ = UINT64_MAX;  // time of the first event, kept for advance_to's test
    unsigned dispatching_ = 0;
    std::uint64_t running_order_ = 0;
};

/* A re-armable event with a fixed action. Not copyable or movable: the
 * queue knows it by address. Either it or its queue may go first; a timer
 * whose queue went is never armed again. */
class Scheduler::Timer {
  public:
    template <class F>
    Timer(Scheduler &q, F &&fn) : q_(&q), slot_(&q.slot(q.take_slot())) {
        slot_->store(std::forward<F>(fn));
        slot_->owner = this;
    }
    ~Timer() {
        if (q_ == nullptr) return;
        Slot &s = *slot_;
        if (s.heap_pos != kNotQueued) q_->remove_at(s.heap_pos);
        if (s.running) {
            s.owner = nullptr;  // gone from its own action: the queue frees the slot after it
            return;
        }
        s.reset();
        q_->release(s.index);
    }
    Timer(const Timer &) = delete;
    Timer &operator=(const Timer &) = delete;

    /* Runs the action at t (not earlier than now); a pending one is moved there. */
    void arm_at(Nanos t) {
        if (q_ != nullptr) q_->arm(*slot_, t, ++q_->last_order_);
    }
    /* The same, in the place among equal times that take_order() gave. */
    void arm_at(Nanos t, std::uint64_t order) {
        if (q_ != nullptr) q_->arm(*slot_, t, order);
    }
    void disarm() {
        if (q_ != nullptr) q_->disarm(*slot_);
    }
    bool armed() const { return q_ != nullptr && slot_->heap_pos != kNotQueued; }

  private:
    friend class Scheduler;
    Scheduler *q_;
    Slot *slot_;  // its own, for life (the queue's slots never move)
};

inline Scheduler::~Scheduler() {
    for (std::uint32_t i = 0; i < slot_count_; ++i) {
        Slot &s = slot(i);
        if (s.owner == nullptr) continue;
        s.owner->q_ = nullptr;
        if (s.heap_pos == kNotQueued) s.reset();  // clear() resets the queued ones
    }
    clear();
}

}  // namespace kestrel::sim

#endif
