/*
 * The open-drain 1-Wire line on PTD0 with its external pull-up.
 *
 * Level = AND of the master's pin and every attached device: nothing but the
 * pull-up ever makes it high. The board's GPIO model tells the line what the
 * master's pin does; the device models (ds18b20.h) attach to it.
 *
 * This is the interface the board relies on; the line keeps its own recorder
 * of edges and decoded traffic and a checker of the data-sheet timing windows.
 */
#ifndef KESTREL_SIM_ONEWIRE_LINE_H
#define KESTREL_SIM_ONEWIRE_LINE_H

#include "../board/scheduler.h"

namespace kestrel::sim {

/* What the master's pin does to the line. */
enum class PinDrive { Released, Low, High };

class OneWireLine;  // defined in onewire/bus.h

}  // namespace kestrel::sim

#endif
