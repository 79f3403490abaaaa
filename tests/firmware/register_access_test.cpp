// A read-modify-write of a register from the firmware's objects (|=, &=, ^=)
// is a read and then a write, one access time apart: an event of the board
// runs before the read, between the two, or after the write, by its time.
#include "support/bus_fixture.h"

namespace kestrel::test {
namespace {

constexpr uint32_t kPddr = 0x400FF0D4u;

class RegisterAccessTest : public BusFixture {
  protected:
    /* One access of the core at its clock, as the glue charges it. */
    sim::Nanos access_ns() const {
        return (sim::Nanos{host::kAccessCycles} * 1000000000u + board.core_hz() - 1) / board.core_hz();
    }
};

TEST_F(RegisterAccessTest, AnEventBetweenTheReadAndTheWriteOfASetBitIsOverwritten) {
    check_timing = false;  // the line is pulled low for a few nanoseconds only
    const sim::Nanos access = access_ns();
    struct Case {
        const char *when;
        sim::Nanos after_read;  // the event's time, from the read's
        std::uint32_t pddr;     // after the access and the event
    };
    const Case cases[] = {
        {"before the read", 0 - sim::Nanos{1}, 3u},
        {"with the read", 0, 3u},
        {"between", 1, 1u},
        {"with the write", access, 1u},
        {"after the write", access + 1, 3u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.when);
        host::flush_nops();
        board.write(kPddr, 4, 0);
        const sim::Nanos read_at = board.now() + access;
        sim::Nanos ran_at = 0;
        board.clock().at(read_at + c.after_read, [&] {
            ran_at = board.now();
            board.write(kPddr, 4, board.peek(kPddr, 4) | 2u);  // as another master of the register would
        });
        GPIOD->PDDR |= 1u;
        EXPECT_EQ(board.now(), read_at + access);
        EXPECT_EQ(line().last_event_at(), read_at + access) << "the line pulled low by the write";
        board.advance_to(read_at + 2 * access);
        EXPECT_EQ(ran_at, read_at + c.after_read);
        EXPECT_EQ(board.peek(kPddr, 4), c.pddr);
    }
}

TEST_F(RegisterAccessTest, NoOpsBeforeAReadModifyWriteMoveBothAccesses) {
    check_timing = false;
    host::flush_nops();
    board.write(kPddr, 4, 0);
    const sim::Nanos start = board.now();
    for (unsigned i = 0; i < WIRE_WAIT1US_NOPS; i++) host::nop();  // one microsecond
    GPIOD->PDDR |= 1u;
    EXPECT_EQ(line().last_event_at(), start + 1000 + 2 * access_ns());
    EXPECT_EQ(board.peek(kPddr, 4), 1u);
}

}  // namespace
}  // namespace kestrel::test
