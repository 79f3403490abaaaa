// GPIO and PORTD: PTD0 drives the 1-Wire line and reads it back.
#include <ostream>
#include <random>
#include <vector>

#include "board_fixture.h"
#include "onewire/bus.h"
#include "support/test_name.h"

namespace kestrel::sim::testing {
namespace {

class Ptd0Test : public BoardTest {
  protected:
    void SetUp() override { set32(kScgc5, kGatePortD); }
    std::uint32_t pdir() { return r32(kGpioD + kPdir); }
};

struct DriveCase {
    std::uint32_t pcr;
    std::uint32_t pddr;
    std::uint32_t pdor;
    PinDrive drive;
};
void PrintTo(const DriveCase &c, std::ostream *os) {
    *os << "PCR " << std::hex << c.pcr << " PDDR " << c.pddr << " PDOR " << c.pdor << " -> "
        << to_string(c.drive);
}

class Ptd0Drive : public Ptd0Test, public ::testing::WithParamInterface<DriveCase> {};

TEST_P(Ptd0Drive, MapsMuxDirectionAndLatchToTheLine) {
    const auto &c = GetParam();
    w32(kGpioD + kPdor, c.pdor);
    w32(kGpioD + kPddr, c.pddr);
    w32(kPortD, c.pcr);
    EXPECT_EQ(b.ptd0_drive(), c.drive);
    EXPECT_EQ(b.onewire().master_drive(), c.drive);
    EXPECT_EQ(b.onewire().level(), c.drive != PinDrive::Low);
    EXPECT_EQ(pdir() & 1u, (c.drive != PinDrive::Low && (c.pcr & 0x700u)) ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Ptd0Drive,
    ::testing::Values(DriveCase{0x100, 0, 0, PinDrive::Released},           // input: released
                      DriveCase{0x100, 1, 0, PinDrive::Low},                // output low
                      DriveCase{0x100, 1, 1, PinDrive::High},               // push-pull high
                      DriveCase{0x100, 0, 1, PinDrive::Released},           // latch 1, input
                      DriveCase{0x100, 0xFFFFFFFE, 0, PinDrive::Released},  // other pins only
                      DriveCase{0x000, 1, 0, PinDrive::Released},           // MUX 0: no digital function
                      DriveCase{0x400, 1, 0, PinDrive::Released}  // MUX 4: another function owns the pin
                      ),
    ::kestrel::test::PrintedName());

TEST_F(Ptd0Test, EveryWayOfChangingTheLatchOrDirectionReachesTheLine) {
    std::vector<PinDrive> drives;
    const auto watch = b.onewire().subscribe([&](const LineEvent &e) {
        if (e.kind == LineEvent::Kind::Drive && e.who == kMasterId) drives.push_back(e.drive);
    });
    w32(kPortD, 0x100);
    w32(kGpioD + kPdor, r32(kGpioD + kPdor) & ~1u);
    w32(kGpioD + kPddr, 1);         // low
    w32(kGpioD + kPsor, 1);         // high
    w32(kGpioD + kPcor, 1);         // low
    w32(kGpioD + kPtor, 1);         // high
    w32(kGpioD + kPtor, 1);         // low
    w32(kGpioD + kPsor, 2);         // another pin: no change
    w32(kGpioD + kPddr, 0);         // released
    b.write(kGpioD + kPddr, 1, 1);  // byte access: low
    w32(kPortD, 0);                 // MUX 0: released
    using D = PinDrive;
    EXPECT_EQ(drives,
              (std::vector<D>{D::Low, D::High, D::Low, D::High, D::Low, D::Released, D::Low, D::Released}));
    EXPECT_EQ(r32(kGpioD + kPdor), 2u);
    EXPECT_EQ(r32(kGpioD + kPsor), 0u);  // write-only registers read 0
    EXPECT_EQ(r32(kGpioD + kPtor), 0u);
}

TEST_F(Ptd0Test, WritesReachTheLineAsOftenAsTheyAreMade) {
    // A random run of writes to every register that changes PTD0, each of
    // them many times (the board decodes an access once and routes it after),
    // against a model of the latch, the direction and the pins' functions:
    // the line's drive, and what PDIR reads back after each write.
    std::vector<PinDrive> drives;
    const auto watch = b.onewire().subscribe([&](const LineEvent &e) {
        if (e.kind == LineEvent::Kind::Drive && e.who == kMasterId) drives.push_back(e.drive);
    });
    std::mt19937 rng(3);
    std::uint32_t pdor = 0, pddr = 0, pcr = 0, pcr1 = 0;
    std::vector<PinDrive> want;
    PinDrive last = PinDrive::Released;
    for (int i = 0; i < 400; i++) {
        const std::uint32_t v = rng() & 3u;  // PTD0 and a pin beside it
        switch (rng() % 8) {
            case 0:
                w32(kGpioD + kPdor, v), pdor = v;
                break;
            case 1:
                w32(kGpioD + kPsor, v), pdor |= v;
                break;
            case 2:
                w32(kGpioD + kPcor, v), pdor &= ~v;
                break;
            case 3:
                w32(kGpioD + kPtor, v), pdor ^= v;
                break;
            case 4:
                w32(kGpioD + kPddr, v), pddr = v;
                break;
            case 5:
                b.write(kGpioD + kPddr, 1, v), pddr = v;
                break;
            case 6:
                pcr1 = (rng() % 2 == 0 ? 0x000u : 0x100u), w32(kPortD + 4, pcr1);  // PTD1
                break;
            default:
                pcr = (rng() % 3 == 0 ? 0x000u : 0x100u), w32(kPortD, pcr);
                break;
        }
        PinDrive d = PinDrive::Released;
        if (pcr == 0x100u && (pddr & 1u)) d = (pdor & 1u) ? PinDrive::High : PinDrive::Low;
        if (d != last) want.push_back(d);
        last = d;
        ASSERT_EQ(b.ptd0_drive(), d) << "write " << i;
        const std::uint32_t ptd1 = pcr1 == 0x100u ? pdor & pddr & 2u : 0u;  // an output reads itself back
        const std::uint32_t ptd0 = pcr == 0x100u && d != PinDrive::Low ? 1u : 0u;
        ASSERT_EQ(pdir(), ptd1 | ptd0) << "write " << i;
    }
    EXPECT_EQ(drives, want);
}

TEST_F(Ptd0Test, ReadingPdirSamplesTheLine) {
    w32(kPortD, 0x100);
    int samples = 0;
    const auto watch = b.onewire().subscribe([&](const LineEvent &e) {
        if (e.kind == LineEvent::Kind::Sample) {
            samples++;
            EXPECT_EQ(e.t, 7 * kUs);
        }
    });
    b.advance_to(7 * kUs);
    EXPECT_EQ(pdir(), 1u);  // released: the pull-up
    EXPECT_EQ(samples, 1);
    EXPECT_EQ(b.peek(kGpioD + kPdir, 4), 1u);  // no sample
    EXPECT_EQ(r32(kGpioD + kPdor), 0u);        // nor from other registers
    EXPECT_EQ(samples, 1);
    b.onewire().set_short(true);
    EXPECT_EQ(b.peek(kGpioD + kPdir, 4), 0u);
}

TEST_F(Ptd0Test, PdirIsReadOnlyAndShowsDrivenPinsOfOtherPorts) {
    w32(kGpioD + kPdir, 0xFFFFFFFFu);
    EXPECT_EQ(pdir(), 0u);  // MUX 0: the pin has no digital function
    w32(kPortD, 0x100);
    EXPECT_EQ(pdir(), 1u);
    set32(kScgc5, kGatePortA);
    w32(kPortA + 0x10, 0x100);  // PTA4 as GPIO output, latch 1
    w32(0x400FF000u + kPdor, 0x10);
    w32(0x400FF000u + kPddr, 0x10);
    EXPECT_EQ(r32(0x400FF000u + kPdir), 0x10u);
}

TEST_F(Ptd0Test, PdirHoldsItsLastValueWhileThePortIsNotClocked) {
    w32(kPortD, 0x100);
    EXPECT_EQ(pdir(), 1u);
    w32(kScgc5, r32(kScgc5) & ~kGatePortD);
    b.onewire().set_short(true);
    EXPECT_EQ(pdir(), 1u);
    EXPECT_TRUE(b.faults().empty());  // GPIO itself has no gate
}

TEST_F(Ptd0Test, PdirSamplesOnlyWhileThePortIsClockedWhateverReadCameBefore) {
    // The gate switched both ways between reads of each width: a read samples
    // the line (and the line is told) exactly while the port is clocked.
    w32(kPortD, 0x100);
    int samples = 0;
    const auto watch =
        b.onewire().subscribe([&](const LineEvent &e) { samples += e.kind == LineEvent::Kind::Sample; });
    struct Step {
        bool clocked;
        bool shorted;
        std::uint32_t want;
        int samples;
    };
    const Step steps[] = {{true, false, 1, 1}, {true, true, 0, 3},  {false, false, 0, 4},
                          {true, false, 1, 5}, {false, true, 1, 6}, {true, true, 0, 7}};
    for (unsigned size : {4u, 2u, 1u}) {
        samples = 0;
        for (const Step &st : steps) {
            w32(kScgc5, st.clocked ? r32(kScgc5) | kGatePortD : r32(kScgc5) & ~kGatePortD);
            b.onewire().set_short(st.shorted);
            for (int read = 0; read < 2;
                 read++) {  // the first decodes the access, the second takes its route
                const std::uint32_t v = b.read(kGpioD + kPdir, size);
                EXPECT_EQ(v & 1u, st.want) << "size " << size << " step " << &st - steps;
                EXPECT_EQ(samples, st.samples + (st.clocked ? read : 0))
                    << "size " << size << " step " << &st - steps;
            }
        }
        b.onewire().set_short(false);
    }
}

}  // namespace
}  // namespace kestrel::sim::testing
