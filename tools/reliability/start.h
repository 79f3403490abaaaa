/*
 * The start the campaign and the soak make on a fresh rig, in the console's
 * own messages (the console oracle reads them): the menu after reset, key 6
 * (all sensors), and the first search, which must list all five sensors.
 * Each throws std::runtime_error("<who>: ...") when the firmware does not
 * answer in time.
 */
#ifndef KESTREL_RELIABILITY_START_H
#define KESTREL_RELIABILITY_START_H

#include <cstddef>
#include <string>
#include <vector>

#include "bench.h"
#include "oracles/console_grammar.h"

namespace kestrel::reliability {

/* The console's messages from the line of byte `from` on (times as the terminal received them). */
std::vector<oracle::Message> messages_since(const Bench &rig, std::size_t from);
/* Runs until a message of `kind` has come after byte `from`; false after `limit`. */
bool wait_message(Bench &rig, std::size_t from, oracle::MsgKind kind, sim::Nanos limit);

/* The menu the firmware prints after reset. */
void await_menu(Bench &rig, const char *who);
/* Key 6: the repeated mode over all sensors. */
void all_sensors(Bench &rig, const char *who);
/* Key 4, which must list five sensors: the sensor of each list row. */
std::vector<std::size_t> search_five(Bench &rig, const char *who);

}  // namespace kestrel::reliability

#endif
