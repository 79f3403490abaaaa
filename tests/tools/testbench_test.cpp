// The test bench as the front-ends take it: a bench started later, by a
// program's own factory, and a console that forgets what it has handed on.
#include "testbench/testbench.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "frontend/rig.h"
#include "host/host_target.h"
#include "onewire/rom.h"
#include "support/session.h"

namespace kestrel::testbench {
namespace {

using sim::kMs;
using sim::kSec;

// The same boot seen through either history: the bytes, their count and the
// last byte's time agree; only what stays behind differs.
TEST(BenchConsole, KeepHoldsEverythingForgetOnlyWhatIsNotTaken) {
    const std::string menu = test::menu_text();
    struct Case {
        Console::History history;
        bool keeps;
    };
    sim::Nanos last_at[2] = {};
    const Case cases[] = {{Console::History::Keep, true}, {Console::History::Forget, false}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        Bench bench(Platform::Host, c.history);
        bench.start();
        bench.run_for(1 * kSec);
        Console &console = bench.console();
        EXPECT_EQ(console.received(), menu.size()) << i;
        last_at[i] = console.last_byte_at();
        EXPECT_EQ(console.take(), menu) << i;
        EXPECT_EQ(console.take(), "") << i;
        EXPECT_EQ(console.all(), c.keeps ? menu : "") << i;
        EXPECT_EQ(console.times().size(), c.keeps ? menu.size() : 0u) << i;
        if (c.keeps) {
            EXPECT_EQ(console.times().back(), console.last_byte_at());
        }

        bench.type("m");  // the menu again: counted on, taken on
        bench.run_for(1 * kSec);
        EXPECT_EQ(console.received(), 2 * menu.size()) << i;
        EXPECT_EQ(console.take(), menu) << i;
        EXPECT_EQ(console.all(), c.keeps ? menu + menu : "") << i;
    }
    EXPECT_GT(last_at[0], 0u);
    EXPECT_EQ(last_at[0], last_at[1]);
}

// Nothing runs before start(); a program's own factory makes the firmware on
// the bench's board with what was set up before; a bench starts once.
TEST(BenchStart, LaterByAFactoryOnceAndNeverWithoutAFirmware) {
    Bench bench(Platform::Host);
    EXPECT_FALSE(bench.started());
    EXPECT_TRUE(bench.halted());
    EXPECT_THROW(bench.target(), std::logic_error);
    EXPECT_NE(bench.halt_reason().find("not running"), std::string::npos);

    EXPECT_THROW(bench.start([](sim::Board &) { return std::unique_ptr<sim::Target>(); }),
                 std::runtime_error);
    EXPECT_FALSE(bench.started());

    bench.add_sensor(test::sensor_config(7, 21.5));
    sim::Board *made_on = nullptr;
    bench.start([&made_on](sim::Board &board) {
        made_on = &board;
        return std::make_unique<host::HostRunner>(board);
    });
    EXPECT_EQ(made_on, &bench.board());
    ASSERT_TRUE(bench.started());
    EXPECT_THROW(bench.start(), std::logic_error);

    bench.run_for(1 * kSec);
    bench.console().take();
    bench.type("4");
    ASSERT_TRUE(bench.run_while_not([&] { return bench.console().all().find("Hotovo") != std::string::npos; },
                                    5 * kSec));
    EXPECT_NE(bench.console().all().find(sim::console_hex(bench.sensor(0).rom())), std::string::npos)
        << bench.console().all();

    bench.stop();
    EXPECT_TRUE(bench.halted());
    EXPECT_THROW(bench.target(), std::logic_error);
    EXPECT_THROW(bench.start(), std::logic_error);
}

// A rig's sensors are the bench's (after any it had), its faults go with it,
// its sensors stay with the bench.
TEST(BenchRig, SensorsAfterTheBenchsOwnFaultsGoWithTheRig) {
    Bench bench(Platform::Host);
    bench.add_sensor(test::sensor_config(1, 20.0));
    tools::RigSpec spec = tools::default_rig(2);
    spec.faults = {{sim::FaultKind::Unplug, 5 * kSec, 1, 0}, {sim::FaultKind::Unplug, 8 * kSec, 2, 0}};
    auto rig = std::make_unique<tools::Rig>(bench, spec);
    ASSERT_EQ(bench.sensor_count(), 3u);
    EXPECT_EQ(&rig->sensor(0), &bench.sensor(1));
    EXPECT_EQ(&rig->sensor(1), &bench.sensor(2));
    EXPECT_EQ(bench.sensor(1).rom(), sim::rom_from_seed(spec.sensors[0].config.seed));

    bench.board().advance_to(5 * kSec);
    EXPECT_TRUE(bench.sensor(0).attached());  // the bench's own: no fault names it
    EXPECT_FALSE(bench.sensor(1).attached());
    EXPECT_TRUE(bench.sensor(2).attached());
    rig.reset();
    bench.board().advance_to(10 * kSec);
    EXPECT_TRUE(bench.sensor(2).attached());  // its unplug went with the rig
    EXPECT_EQ(bench.sensor_count(), 3u);
    EXPECT_EQ(bench.board().onewire().attached_count(), 2u);
}

}  // namespace
}  // namespace kestrel::testbench
