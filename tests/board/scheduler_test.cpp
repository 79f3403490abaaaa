// The event queue under the board and the 1-Wire line: order, cancel, and a
// pool that stops growing once it holds the most events pending at once.
#include "time/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrel::sim {
namespace {

TEST(Scheduler, RunsInTimeOrderAndEqualTimesInTheOrderScheduled) {
    Scheduler q;
    std::string log;
    q.at(30, [&] { log += "c"; });
    q.at(10, [&] { log += "a"; });
    q.at(20, [&] { log += "b1"; });
    q.at(20, [&] { log += "b2"; });
    q.at(20, [&] { log += "b3"; });
    q.advance_to(25);
    EXPECT_EQ(log, "ab1b2b3");
    EXPECT_EQ(q.now(), 25u);
    EXPECT_EQ(q.next_event(), 30u);
    q.advance_to(30);
    EXPECT_EQ(log, "ab1b2b3c");
    EXPECT_TRUE(q.idle());
    EXPECT_EQ(q.next_event(), UINT64_MAX);
}

TEST(Scheduler, EventsScheduledWhileRunningRunInTheSameAdvanceWhenDue) {
    Scheduler q;
    std::vector<Nanos> seen;
    q.at(10, [&] {
        seen.push_back(q.now());
        q.at(5, [&] { seen.push_back(q.now()); });  // in the past: runs now, after this one
        q.after(3, [&] { seen.push_back(q.now()); });
        q.after(100, [&] { seen.push_back(q.now()); });
    });
    q.advance_to(50);
    EXPECT_EQ(seen, (std::vector<Nanos>{10, 10, 13}));
    EXPECT_EQ(q.next_event(), 110u);
}

TEST(Scheduler, CancelRemovesOnlyAPendingEvent) {
    Scheduler q;
    std::string log;
    const auto a = q.at(10, [&] { log += "a"; });
    const auto b = q.at(10, [&] { log += "b"; });
    Scheduler::EventId self = 0;
    self = q.at(20, [&] {
        log += "s";
        q.cancel(self);  // itself, while it runs: nothing
    });
    const auto d = q.at(30, [&] { log += "d"; });
    q.cancel(b);
    q.cancel(b);  // twice
    q.cancel(0);  // "none"
    q.advance_to(20);
    EXPECT_EQ(log, "as");
    q.cancel(a);  // ran already; its slot may hold a new event by now
    const auto e = q.at(25, [&] { log += "e"; });
    q.cancel(a);
    q.cancel(self);
    q.advance_to(40);
    EXPECT_EQ(log, "ased");
    EXPECT_NE(e, a);
    q.cancel(d);
    EXPECT_TRUE(q.idle());
}

TEST(Scheduler, CancelKeepsTheHeapOrdered) {
    // Random times, random cancels: what runs is the rest, in (time, order) order.
    Scheduler q;
    std::mt19937 rng(7);
    struct Ev {
        Nanos t;
        int n;
        Scheduler::EventId id;
        bool cancelled;
    };
    std::vector<Ev> evs;
    std::vector<int> ran;
    for (int n = 0; n < 500; n++) {
        const Nanos t = rng() % 50;
        evs.push_back({t, n, q.at(t, [&ran, n] { ran.push_back(n); }), false});
    }
    for (auto &e : evs) {
        if (rng() % 3 == 0) {
            q.cancel(e.id);
            e.cancelled = true;
        }
    }
    q.advance_to(100);
    std::vector<int> want;
    for (Nanos t = 0; t < 50; t++) {
        for (const auto &e : evs) {
            if (e.t == t && !e.cancelled) want.push_back(e.n);
        }
    }
    EXPECT_EQ(ran, want);
}

TEST(Scheduler, MixedArmsCancelsAndAdvancesRunAsAnOrderedListWould) {
    // Events, cancels and timers re-armed in random order, with small advances,
    // against a plain list sorted by (time, order): the same runs, in the same
    // order, and the same next_event() and pending() after every step. Small
    // times make events that come in ahead of all others and ties with them.
    struct Want {
        Nanos t;
        std::uint64_t order;
        int n;
    };
    for (unsigned seed = 1; seed <= 20; seed++) {
        Scheduler q;
        std::mt19937 rng(seed);
        std::vector<int> ran;
        std::vector<Want> want;  // pending, in the reference's order
        std::uint64_t order = 0;
        std::vector<std::pair<Scheduler::EventId, int>> ids;
        constexpr int kTimers = 3;
        std::vector<std::unique_ptr<Scheduler::Timer>> timers;
        for (int i = 0; i < kTimers; i++)
            timers.push_back(std::make_unique<Scheduler::Timer>(q, [&ran, i] { ran.push_back(-1 - i); }));
        std::vector<int> expected;
        const auto drop = [&](int n) {
            for (auto it = want.begin(); it != want.end(); ++it) {
                if (it->n == n) {
                    want.erase(it);
                    return;
                }
            }
        };
        const auto insert = [&](Nanos t, int n) {
            const Want w{std::max(t, q.now()), ++order, n};
            auto it = want.begin();
            while (it != want.end() && (it->t < w.t || (it->t == w.t && it->order < w.order))) ++it;
            want.insert(it, w);
        };
        for (int step = 0; step < 2000; step++) {
            const unsigned op = rng() % 6;
            const Nanos t = q.now() + rng() % 8;
            if (op <= 1) {
                const int n = step;
                ids.emplace_back(q.at(t, [&ran, n] { ran.push_back(n); }), n);
                insert(t, n);
            } else if (op == 2 && !ids.empty()) {
                const auto [id, n] = ids[rng() % ids.size()];
                q.cancel(id);
                drop(n);
            } else if (op == 3) {
                const int i = static_cast<int>(rng() % kTimers);
                timers[i]->arm_at(t);
                drop(-1 - i);
                insert(t, -1 - i);
            } else if (op == 4) {
                const int i = static_cast<int>(rng() % kTimers);
                timers[i]->disarm();
                drop(-1 - i);
            } else {
                q.advance_to(t);
                while (!want.empty() && want.front().t <= t) {
                    expected.push_back(want.front().n);
                    want.erase(want.begin());
                }
            }
            ASSERT_EQ(ran, expected) << "seed " << seed << " step " << step;
            ASSERT_EQ(q.pending(), want.size()) << "seed " << seed << " step " << step;
            ASSERT_EQ(q.next_event(), want.empty() ? UINT64_MAX : want.front().t)
                << "seed " << seed << " step " << step;
        }
    }
}

TEST(Scheduler, AnExceptionFromAnEventLeavesTheQueueWhole) {
    Scheduler q;
    std::string log;
    q.at(10, [] { throw std::runtime_error("callback"); });
    q.at(10, [&] { log += "b"; });
    q.at(20, [&] { log += "c"; });
    EXPECT_THROW(q.advance_to(30), std::runtime_error);
    EXPECT_EQ(q.now(), 10u);
    EXPECT_FALSE(q.dispatching());
    q.advance_to(30);
    EXPECT_EQ(log, "bc");
}

TEST(Scheduler, ThePoolStopsGrowingAtTheMostEventsPendingAtOnce) {
    // A timer that re-arms itself, as a device's slot timer does, with three
    // more pending: a million events later, no slot was added.
    Scheduler q;
    int fired = 0;
    std::function<void()> tick = [&] {
        ++fired;
        q.after(7, [&] { tick(); });
    };
    q.at(0, [&] { tick(); });
    for (int i = 0; i < 3; i++) q.at(UINT64_MAX / 2 + i, [] {});
    q.advance_to(1000);
    const std::size_t capacity = q.capacity();
    q.advance_to(7'000'000);
    EXPECT_EQ(q.capacity(), capacity);
    EXPECT_GT(fired, 1'000'000);
    EXPECT_EQ(q.pending(), 4u);
}

TEST(SchedulerTimer, TakesItsPlaceAmongEqualTimesAsAtWouldWhenArmed) {
    // Armed, re-armed (moved), disarmed, re-armed from its own action: the
    // order of what runs is that of the same events scheduled with at().
    for (const bool timers : {false, true}) {
        SCOPED_TRACE(timers);
        Scheduler q;
        std::string log;
        int ticks = 0;
        Scheduler::EventId tick_id = 0;
        std::function<void()> tick;
        Scheduler::Timer timer(q, [&] { tick(); });
        auto arm = [&](Nanos t) {
            if (timers) {
                timer.arm_at(t);
            } else {
                q.cancel(tick_id);
                tick_id = q.at(t, [&] { tick(); });
            }
        };
        tick = [&] {
            log += "T";
            if (++ticks < 3) arm(q.now() + 10);  // 20, 30
        };
        q.at(10, [&] { log += "a"; });
        arm(10);  // after a
        q.at(10, [&] { log += "b"; });
        arm(5);  // moved before a and b
        q.at(20, [&] { log += "c"; });
        q.at(30, [&] { log += "d"; });
        q.advance_to(7);
        EXPECT_EQ(log, "T");
        arm(20);  // after c
        q.advance_to(100);
        EXPECT_EQ(log, "TabcTdT");
        EXPECT_FALSE(timer.armed());
        arm(200);
        EXPECT_EQ(timer.armed(), timers);
        timers ? timer.disarm() : q.cancel(tick_id);
        EXPECT_TRUE(q.idle());
        q.advance_to(300);
        EXPECT_EQ(log, "TabcTdT");
    }
}

TEST(Scheduler, EachPendingTellsEveryEventOnceWithItsTimerOrItsKind) {
    // The earliest event is held apart from the heap: it must be told too.
    Scheduler q;
    Scheduler::Timer timer(q, [] {});
    const auto noop = [] {};
    q.at(50, noop);
    q.at(30, noop);
    timer.arm_at(40);
    q.at(60, [] {});
    q.advance_to(35);  // the event at 30 ran
    q.at(36, noop);    // ahead of all: held apart
    std::vector<std::pair<Nanos, const void *>> told;
    q.each_pending([&](Nanos t, std::uint64_t, const void *what) { told.emplace_back(t, what); });
    std::sort(told.begin(), told.end());
    ASSERT_EQ(told.size(), 4u);
    EXPECT_EQ(told[0].first, 36u);
    EXPECT_EQ(told[1], std::make_pair(Nanos{40}, static_cast<const void *>(&timer)));
    EXPECT_EQ(told[2].first, 50u);
    EXPECT_EQ(told[3].first, 60u);
    EXPECT_EQ(told[0].second, told[2].second) << "one kind of callable";
    EXPECT_NE(told[2].second, told[3].second) << "two kinds of callable, told apart";
    EXPECT_NE(told[2].second, static_cast<const void *>(&timer));
}

TEST(SchedulerTimer, KeepsItsSlotAndOutlivesOrPrecedesItsQueue) {
    auto token = std::make_shared<int>(0);
    {
        Scheduler q;
        Scheduler::Timer t(q, [token] {});
        const std::size_t capacity = q.capacity();
        for (Nanos i = 1; i <= 200; ++i) {
            t.arm_at(i);
            q.advance_to(i);
        }
        EXPECT_EQ(q.capacity(), capacity);
        EXPECT_EQ(token.use_count(), 2);
        // A timer that goes from its own action: the queue frees its slot after it.
        std::unique_ptr<Scheduler::Timer> self;
        self = std::make_unique<Scheduler::Timer>(q, [&self] { self.reset(); });
        self->arm_at(300);
        q.advance_to(300);
        EXPECT_FALSE(self);
        EXPECT_TRUE(q.idle());
    }
    EXPECT_EQ(token.use_count(), 1);
    // The queue first: the timer, armed or not, is left inert.
    auto q = std::make_unique<Scheduler>();
    Scheduler::Timer armed(*q, [token] {}), idle(*q, [token] {});
    armed.arm_at(10);
    q.reset();
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_FALSE(armed.armed());
    armed.arm_at(20);
    idle.disarm();
}

TEST(Scheduler, DestroysCallablesItDidNotRun) {
    auto token = std::make_shared<int>(0);
    {
        Scheduler q;
        q.at(10, [token] {});
        const auto id = q.at(20, [token] {});
        EXPECT_EQ(token.use_count(), 3);
        q.cancel(id);
        EXPECT_EQ(token.use_count(), 2);
        struct Big {
            std::shared_ptr<int> p;
            char pad[200];
        };
        q.at(30, [big = Big{token, {}}] {});  // larger than a slot's buffer
        EXPECT_EQ(token.use_count(), 3);
    }
    EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
}  // namespace kestrel::sim
