// Listeners of the recorder and the timing checker hear for as long as their
// handle holds them: the same table for both, and a handle that outlives its
// owner goes inert.
#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "onewire/bus.h"
#include "test_master.h"
#include "time/watchers.h"

namespace kestrel::sim {
namespace {

using test::TestMaster;

/* A line whose recorder closes a transaction at each fire(). */
struct RecorderOwner {
    using Watch = Recorder::Watch;
    Scheduler clock;
    std::unique_ptr<OneWireLine> line = std::make_unique<OneWireLine>(clock);
    TestMaster m{clock, *line};
    RecorderOwner() { m.reset(); }
    Watch watch(std::function<void()> fn) {
        return line->recorder().watch([fn](const Transaction &) { fn(); });
    }
    void fire() { m.reset(); }
    void go() { line.reset(); }
};

/* A checker that records a finding at each fire(). */
struct CheckerOwner {
    using Watch = TimingChecker::Watch;
    std::unique_ptr<TimingChecker> checker = std::make_unique<TimingChecker>();
    Watch watch(std::function<void()> fn) {
        return checker->watch([fn](const Finding &) { fn(); });
    }
    void fire() { checker->add(Finding{Window::Write1Low, 0, 20 * kUs, kUs, 15 * kUs}); }
    void go() { checker.reset(); }
};

template <class Owner>
struct Watches : ::testing::Test {};
using Owners = ::testing::Types<RecorderOwner, CheckerOwner>;
TYPED_TEST_SUITE(Watches, Owners);

// A handle that goes, is reset or is overwritten ends its calls; one moved on
// keeps them and the one it left is inactive.
TYPED_TEST(Watches, ListenersHearUntilTheirHandleLetsGo) {
    using Watch = typename TypeParam::Watch;
    TypeParam owner;
    struct Heard {
        const char *what;
        int calls;
        Watch hold;
    };
    Heard heard[] = {
        {"kept", 0, {}}, {"reset", 0, {}}, {"overwritten", 0, {}}, {"moved on", 0, {}}, {"gone", 0, {}}};
    for (Heard &h : heard) h.hold = owner.watch([&h] { ++h.calls; });
    Watch moved_to;

    owner.fire();
    heard[1].hold.reset();
    heard[2].hold = owner.watch([] {});
    heard[2].hold = Watch();
    moved_to = std::move(heard[3].hold);
    { Watch gone = std::move(heard[4].hold); }
    owner.fire();
    owner.fire();

    const int expected[] = {3, 1, 1, 3, 1};
    for (std::size_t i = 0; i < std::size(heard); ++i)
        EXPECT_EQ(heard[i].calls, expected[i]) << heard[i].what;
    EXPECT_TRUE(heard[0].hold.active());
    EXPECT_TRUE(moved_to.active());
    for (std::size_t i = 1; i < std::size(heard); ++i) EXPECT_FALSE(heard[i].hold.active()) << heard[i].what;
}

// A handle may outlive its owner: it goes inert and letting go of it touches nothing.
TYPED_TEST(Watches, HandleOutlivesItsOwner) {
    using Watch = typename TypeParam::Watch;
    TypeParam owner;
    int calls = 0;
    Watch hold = owner.watch([&calls] { ++calls; });
    owner.fire();
    EXPECT_EQ(calls, 1);
    owner.go();
    EXPECT_FALSE(hold.active());
    hold.reset();
    Watch moved = std::move(hold);
    EXPECT_FALSE(moved.active());
}

// Listeners that change the list while they are called: one drops its own
// handle and goes on using what it captured (its function is not destroyed
// under it: ASan would see that), one drops a later listener (not called
// again), one adds a listener (called in the same round, as before).
TEST(WatchersDuringACall, DropsAndAddsTakeEffectWithoutPullingTheRunningFunction) {
    Watchers<int> list;
    std::vector<std::string> heard;
    Watch self, later, added;
    const std::string name(64, 's');  // on the heap: a destroyed capture is a use after free
    self = list.add([&, name](const int &v) {
        self.reset();
        heard.push_back(name.substr(0, 4) + std::to_string(v));
    });
    Watch dropper = list.add([&](const int &v) {
        later.reset();
        if (v == 1) added = list.add([&](const int &w) { heard.push_back("added" + std::to_string(w)); });
    });
    later = list.add([&](const int &v) { heard.push_back("later" + std::to_string(v)); });
    list(1);
    list(2);
    const std::vector<std::string> expected{"ssss1", "added1", "added2"};
    EXPECT_EQ(heard, expected);
    EXPECT_FALSE(self.active());
    EXPECT_TRUE(added.active());
}

// More listeners than a list holds in place: drops on both sides of that
// boundary, in a call and outside one, keep the others in the order they came,
// and an addition made in a call is heard in it, last.
TEST(WatchersDuringACall, ManyListenersKeepTheirOrderAcrossDropsAndAdditions) {
    Watchers<int> list;
    std::vector<std::string> heard;
    std::vector<Watch> w(8);
    for (int i = 0; i < 7; i++) {
        w[std::size_t(i)] = list.add([&, i](const int &v) {
            heard.push_back(std::to_string(i) + ":" + std::to_string(v));
            if (i == 2 && v == 1) {
                w[5].reset();
                w[7] = list.add([&](const int &u) { heard.push_back("7:" + std::to_string(u)); });
            }
        });
    }
    list(1);
    w[0].reset();
    w[6].reset();
    list(2);
    w[1].reset();
    w[7].reset();
    list(3);
    const std::vector<std::string> expected{"0:1", "1:1", "2:1", "3:1", "4:1", "6:1", "7:1", "1:2",
                                            "2:2", "3:2", "4:2", "7:2", "2:3", "3:3", "4:3"};
    EXPECT_EQ(heard, expected);
    EXPECT_FALSE(list.empty());
    for (auto &h : w) h.reset();
    EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace kestrel::sim
