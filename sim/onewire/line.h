/*
 * The open-drain 1-Wire line on PTD0 with its external pull-up: the types that
 * the board's GPIO model, the line (bus.h), its recorder (recorder.h) and the
 * device models share.
 *
 * Level = AND of the master's pin and every attached device: nothing but the
 * pull-up ever makes it high.
 */
#ifndef KESTREL_SIM_ONEWIRE_LINE_H
#define KESTREL_SIM_ONEWIRE_LINE_H

#include <cstdint>

#include "../time/scheduler.h"

namespace kestrel::sim {

/* What the master's pin does to the line. High is a push-pull high, which an
 * open-drain bus must never see: the line accepts it and records a violation. */
enum class PinDrive : std::uint8_t { Released, Low, High };

const char *to_string(PinDrive drive);

/* Who drives the line: the master, the ground-short fault, then the devices in
 * the order they were first attached (a device keeps its id across replugs). */
using DriverId = int;
constexpr DriverId kMasterId = 0;
constexpr DriverId kShortId = 1;
constexpr DriverId kFirstDeviceId = 2;
/* A capture of the line alone (a logic analyser's): who pulled it low is not known. */
constexpr DriverId kUnknownDriver = -1;

/* Why a device pulls low; lets the recorder tell a presence pulse from a read-0
 * answer without guessing, and a waveform viewer label it. */
enum class DriveCause : std::uint8_t { None, Presence, ReadZero, Fault };

/* One thing that happened on the line, in time order. */
struct LineEvent {
    enum class Kind : std::uint8_t {
        Drive,   // `who` changed its drive to `drive`; `level` is the line afterwards
        Level,   // the line changed to `level`; `who` made it change
        Sample,  // the master read the line and saw `level`
        Attach,  // device `who` was plugged in (power-on)
        Detach,  // device `who` was unplugged
    };
    Kind kind;
    Nanos t;
    DriverId who;
    PinDrive drive;
    DriveCause cause;
    bool level;
};

class OneWireLine;    // onewire/bus.h
class OneWireDevice;  // onewire/bus.h

}  // namespace kestrel::sim

#endif
