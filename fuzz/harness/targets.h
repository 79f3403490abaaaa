/*
 * The fuzz targets: each runs one input on the host build of the firmware and
 * returns "" or the first invariant the firmware broke. The libFuzzer programs
 * (fuzz/fuzzer_main.cpp) abort on a non-empty answer; the corpus replay test
 * (tests/fuzz) reports it.
 */
#ifndef KESTREL_FUZZ_TARGETS_H
#define KESTREL_FUZZ_TARGETS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrel::fuzz {

/* The console: sensors chosen by the first bytes, then keys with the virtual
 * time before each, on a fresh board with the firmware started from reset. */
std::string run_console(const std::uint8_t *data, std::size_t size);
/* The same with the repeated mode's proven periods left out or not (they are
 * by default); with keep_sent, every byte the run sent and when its frame
 * ended in virtual time (the periods left out included); and the virtual
 * time left out. */
struct ConsoleRun {
    bool skip_periods = true;
    bool keep_sent = false;
    std::string sent;
    std::vector<std::uint64_t> sent_at;
    std::uint64_t skipped_ns = 0;
};
std::string run_console(const std::uint8_t *data, std::size_t size, ConsoleRun &run);

/* The bus driver called directly against a device that answers from the
 * input, DS18B20 models beside it. */
std::string run_bus(const std::uint8_t *data, std::size_t size);

/* WIRE_Check_CRC against the reference. */
std::string run_crc(const std::uint8_t *data, std::size_t size);

/* DS18B20_Read_Temperature and Print_Tempr on nine scratchpad bytes from the input. */
std::string run_decode(const std::uint8_t *data, std::size_t size);

}  // namespace kestrel::fuzz

#endif
