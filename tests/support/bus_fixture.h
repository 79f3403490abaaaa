// A board with DS18B20s on its line and the firmware's bus driver called directly.
#ifndef KESTREL_TEST_BUS_FIXTURE_H
#define KESTREL_TEST_BUS_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/uart0.h"
#include "host/host_target.h"
#include "onewire/bus.h"
#include "onewire/ds18b20.h"
#include "sensbus.h"
#include "system_MKL25Z4.h"

namespace kestrel::test {

class BusFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        host::attach(board);
        host::FirmwareHeap::reset();
        SystemInit();
        WIRE_Init();
        ASSERT_TRUE(Init_List(&list));
    }
    void TearDown() override {
        if (check_timing) {
            const auto &v = line().checker().violations();
            EXPECT_TRUE(v.empty()) << v.size() << " timing violations, first: " << v.front().describe();
        }
        host::detach();
        sensors.clear();  // they unplug from the board, which goes after this
    }

    sim::Ds18b20 &add(sim::Ds18b20Config cfg = {}) {
        sensors.push_back(std::make_unique<sim::Ds18b20>(board.clock(), cfg));
        line().attach(*sensors.back());
        return *sensors.back();
    }
    sim::Ds18b20 &add_rom(const sim::RomCode &rom, double celsius = 25.0) {
        sim::Ds18b20Config cfg;
        cfg.rom = rom;
        cfg.temperature = celsius;
        return add(cfg);
    }
    sim::Ds18b20 &add_seed(std::uint64_t seed, double celsius = 25.0) {
        sim::Ds18b20Config cfg;
        cfg.seed = seed;
        cfg.temperature = celsius;
        return add(cfg);
    }
    sim::OneWireLine &line() { return board.onewire(); }
    const sim::History<sim::Transaction> &transactions() {
        line().recorder().flush();
        return line().recorder().transactions();
    }
    std::size_t transaction_count() { return transactions().size(); }
    sim::RomCode row(uint8_t r) const {
        sim::RomCode c;
        std::copy(list.adr64[r], list.adr64[r] + 8, c.begin());
        return c;
    }
    /* Lets the board run on (conversions end, UART frames finish) without firmware activity. */
    void idle(sim::Nanos dt) { board.advance_to(now() + dt); }
    /* Board time including the no-ops the firmware made since its last register access. */
    sim::Nanos now() {
        host::flush_nops();
        return board.now();
    }

    sim::Board board;
    std::vector<std::unique_ptr<sim::Ds18b20>> sensors;
    AddressList list{};
    bool check_timing = true;
};

/* A ROM code with the given first seven bytes and its correct CRC. */
inline sim::RomCode rom_with_crc(std::initializer_list<uint8_t> first7) {
    sim::RomCode c{};
    std::copy(first7.begin(), first7.end(), c.begin());
    c[7] = sim::crc8(c.data(), 7);
    return c;
}

/* Search order: bit strings from bit 0 upwards, 0 before 1. */
inline bool search_before(const sim::RomCode &a, const sim::RomCode &b) {
    for (unsigned i = 0; i < 64; i++) {
        if (sim::rom_bit(a, i) != sim::rom_bit(b, i)) return !sim::rom_bit(a, i);
    }
    return false;
}

}  // namespace kestrel::test

#endif
