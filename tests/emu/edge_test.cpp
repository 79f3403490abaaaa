// A pin edge reaches the board at the cycle of its own store, not at the start
// of the block the store belongs to.
#include <gtest/gtest.h>

#include <vector>

#include "onewire/bus.h"
#include "support.h"

namespace kestrel::emu::test {
namespace {

struct Edge {
    sim::Nanos t;
    sim::PinDrive drive;
};

TEST(Edge, EachStoreLandsOnItsCycle) {
    EmulatedImage em("edge");
    std::vector<Edge> edges;
    const auto watch = em.board->onewire().subscribe([&](const sim::LineEvent &e) {
        if (e.kind == sim::LineEvent::Kind::Drive && e.who == sim::kMasterId) edges.push_back({e.t, e.drive});
    });
    const std::uint32_t hz = em.emu->core_hz();  // the reset clock; the image does not change it
    ASSERT_TRUE(em.run_to("edge_end")) << em.emu->report();
    EXPECT_EQ(em.emu->core_hz(), hz);

    // Cycle at which each store completes, counted in the image's comments:
    // four edges in the first block, two after a taken branch, then three
    // passes of a loop whose store has an ambiguous base.
    const std::uint64_t expected[] = {18, 27, 77, 79, 84, 87, 104, 107, 118, 121, 132, 135};
    ASSERT_EQ(edges.size(), std::size(expected));
    auto at = [hz](std::uint64_t cycle) { return static_cast<sim::Nanos>(cycle * 1'000'000'000ull / hz); };
    for (std::size_t i = 0; i < edges.size(); ++i) {
        EXPECT_EQ(edges[i].drive, i % 2 == 0 ? sim::PinDrive::Low : sim::PinDrive::Released) << "edge " << i;
        if (i >= 6 && i < 10) {
            // The first pass through each of the loop's two blocks cannot tell the
            // RAM store from the GPIO store by address; it is counted and the
            // block timed exactly from then on. The edge stays inside its pass.
            EXPECT_GE(edges[i].t, at(expected[i] - 8)) << "edge " << i;
            EXPECT_LE(edges[i].t, at(expected[i])) << "edge " << i;
        } else {
            EXPECT_EQ(edges[i].t, at(expected[i])) << "edge " << i << ": cycle " << expected[i];
        }
    }
    EXPECT_GE(em.emu->stats().ambiguous_accesses, 1u);
    EXPECT_EQ(em.emu->stats().unmatched_accesses, 0u);
    // Up to edge_end: 96 + 14 + 14 + 13 (the last pass falls through).
    EXPECT_EQ(em.emu->cycles(), 96u + 14 + 14 + 13);
}

}  // namespace
}  // namespace kestrel::emu::test
