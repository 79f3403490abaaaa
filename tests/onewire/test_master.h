/*
 * A bus master for the tests of the line and device models: it makes resets
 * and slots by driving the line and moving virtual time, with the firmware's
 * nominal slot timing by default and any other timing a test asks for.
 */
#ifndef KESTREL_TESTS_ONEWIRE_TEST_MASTER_H
#define KESTREL_TESTS_ONEWIRE_TEST_MASTER_H

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "onewire/bus.h"
#include "onewire/protocol.h"
#include "onewire/rom.h"

namespace kestrel::sim::test {

struct MasterTiming {
    Nanos reset_low = 500 * kUs;
    Nanos reset_wait = 15 * kUs;  // release to the first presence sample
    unsigned poll_max = 501;      // presence samples, 1 us apart
    Nanos reset_rest = 400 * kUs;
    Nanos low0 = 100 * kUs, rest0 = 2 * kUs;
    Nanos low1 = 2 * kUs, rest1 = 100 * kUs;
    Nanos read_low = 2 * kUs, read_wait = 8 * kUs, read_rest = 100 * kUs;
};

class TestMaster {
  public:
    TestMaster(Scheduler &clock, OneWireLine &line, MasterTiming timing = {})
        : t(timing), clock_(clock), line_(line) {}

    MasterTiming t;

    void wait(Nanos dt) { clock_.advance_to(clock_.now() + dt); }
    void low() { line_.set_master_drive(PinDrive::Low); }
    void release() { line_.set_master_drive(PinDrive::Released); }
    bool sample() {
        line_.master_sampled();
        return line_.level();
    }

    /* true when a presence pulse was seen. */
    bool reset() {
        low();
        wait(t.reset_low);
        release();
        wait(t.reset_wait);
        bool seen = false;
        for (unsigned i = 0; i < t.poll_max && !seen; ++i) {
            seen = !sample();
            if (!seen) wait(1 * kUs);
        }
        wait(t.reset_rest);
        return seen;
    }
    void write_bit(bool bit) {
        low();
        wait(bit ? t.low1 : t.low0);
        release();
        wait(bit ? t.rest1 : t.rest0);
    }
    bool read_bit() {
        low();
        wait(t.read_low);
        release();
        wait(t.read_wait);
        const bool v = sample();
        wait(t.read_rest);
        return v;
    }
    void write_byte(std::uint8_t v) {
        for (int i = 0; i < 8; ++i) write_bit((v >> i) & 1u);
    }
    std::uint8_t read_byte() {
        std::uint8_t v = 0;
        for (int i = 0; i < 8; ++i) v = static_cast<std::uint8_t>(v | (read_bit() ? 1u : 0u) << i);
        return v;
    }
    void write(std::initializer_list<std::uint8_t> bytes) {
        for (auto b : bytes) write_byte(b);
    }
    void write(const RomCode &rom) {
        for (auto b : rom) write_byte(b);
    }
    std::vector<std::uint8_t> read(unsigned n) {
        std::vector<std::uint8_t> out;
        for (unsigned i = 0; i < n; ++i) out.push_back(read_byte());
        return out;
    }
    /* reset + MATCH ROM; false when nobody answered the reset */
    bool select(const RomCode &rom) {
        if (!reset()) return false;
        write_byte(ow::kMatchRom);
        write(rom);
        return true;
    }
    /* The usual last-discrepancy search; stops at the first failure. */
    std::vector<RomCode> search(std::uint8_t command = ow::kSearchRom) {
        std::vector<RomCode> found;
        int last_discrepancy = -1;
        RomCode previous{};
        for (;;) {
            if (!reset()) return found;
            write_byte(command);
            RomCode rom{};
            int last_zero = -1;
            for (int i = 0; i < 64; ++i) {
                const bool b = read_bit();
                const bool c = read_bit();
                if (b && c) return found;
                bool dir = b;
                if (b == c) {
                    dir = i < last_discrepancy ? rom_bit(previous, static_cast<unsigned>(i))
                                               : i == last_discrepancy;
                    if (!dir) last_zero = i;
                }
                if (dir) rom[i / 8] = static_cast<std::uint8_t>(rom[i / 8] | 1u << (i % 8));
                write_bit(dir);
            }
            found.push_back(rom);
            previous = rom;
            last_discrepancy = last_zero;
            if (last_discrepancy < 0) return found;
        }
    }

  private:
    Scheduler &clock_;
    OneWireLine &line_;
};

/* A code with chosen bits on top of a family and a base serial, with a valid CRC. */
inline RomCode rom_with(std::uint64_t serial, std::uint8_t family = ow::kFamilyDs18b20) {
    RomCode r{};
    r[0] = family;
    for (int i = 1; i <= 6; ++i) r[i] = static_cast<std::uint8_t>(serial >> (8 * (i - 1)));
    r[7] = crc8(r.data(), 7);
    return r;
}

}  // namespace kestrel::sim::test

#endif
