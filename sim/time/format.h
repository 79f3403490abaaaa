/*
 * The few ways a time or an address is written in the project's outputs
 * (transcripts, traces, JSON, logs, timing tables, error messages), each
 * defined once. Where one quantity is written two ways the name says which;
 * the outputs are compared byte for byte, so a format here never changes
 * quietly.
 */
#ifndef KESTREL_SIM_TIME_FORMAT_H
#define KESTREL_SIM_TIME_FORMAT_H

#include <cinttypes>
#include <cstdio>
#include <string>

#include "time/scheduler.h"

namespace kestrel::sim {

/* "0x4006A004": a bus address or register value, as the board reports it. */
inline std::string hex32_upper(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08" PRIX32, v);
    return buf;
}

/* "0x4006a004": an address or word, as the emulator's reports and gdb write it. */
inline std::string hex32_lower(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08" PRIx32, v);
    return buf;
}

/* "12.345678": seconds to the microsecond, without a unit (logs, JSON). */
inline std::string seconds_6dp(Nanos t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6f", static_cast<double>(t) / 1e9);
    return buf;
}

/* "12.345678901 s": seconds to the nanosecond, exact at any length of run. */
inline std::string seconds_9dp_unit(Nanos t) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%" PRIu64 ".%09" PRIu64 " s", t / kSec, t % kSec);
    return buf;
}

/* "480.000": microseconds to the nanosecond, without a unit (timing tables). */
inline std::string us_3dp(Nanos t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(t) / 1000.0);
    return buf;
}

/* "480", "15.5", "10000.001", "2000000": microseconds exactly, in the shortest
 * form, without a unit (error messages: a value just outside a window must not
 * read as its edge). */
inline std::string us_g(Nanos t) {
    char buf[40];
    const Nanos frac = t % 1000;
    if (frac == 0) {
        std::snprintf(buf, sizeof buf, "%" PRIu64, t / 1000);
        return buf;
    }
    std::snprintf(buf, sizeof buf, "%" PRIu64 ".%03" PRIu64, t / 1000, frac);
    std::string s = buf;
    s.erase(s.find_last_not_of('0') + 1);
    return s;
}

/* "480 us", "15.500 us": whole microseconds bare, others to the nanosecond. */
inline std::string us_trim_unit(Nanos t) {
    const double v = static_cast<double>(t) / 1e3;
    char buf[40];
    std::snprintf(buf, sizeof buf,
                  v == static_cast<double>(static_cast<long long>(v)) ? "%.0f us" : "%.3f us", v);
    return buf;
}

}  // namespace kestrel::sim

#endif
