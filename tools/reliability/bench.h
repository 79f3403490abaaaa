/*
 * What the fault campaign and the soak run on: the test bench
 * (tools/testbench), a board with DS18B20s and the firmware on the host build
 * or as the real image in the emulator, with the console as the terminal sees
 * it. No test framework inside, so the same code runs in the tests and in the
 * kestrel-reliability program.
 */
#ifndef KESTREL_RELIABILITY_BENCH_H
#define KESTREL_RELIABILITY_BENCH_H

#include "testbench/testbench.h"

namespace kestrel::reliability {

using sim::console_hex;
using testbench::Bench;
using testbench::emu_available;
using testbench::image_path;
using testbench::Memory;
using testbench::Platform;
using testbench::to_string;

}  // namespace kestrel::reliability

#endif
