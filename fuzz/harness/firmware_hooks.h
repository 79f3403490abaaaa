/*
 * What the harnesses see of the firmware besides its registers: the address
 * list that main set up. main keeps it as a local, so its address is taken
 * where main hands it over: the link wraps Init_List (-Wl,--wrap, see
 * fuzz/CMakeLists.txt) and this records the argument.
 */
#ifndef KESTREL_FUZZ_FIRMWARE_HOOKS_H
#define KESTREL_FUZZ_FIRMWARE_HOOKS_H

#include <string>

#include "sensbus.h"

namespace kestrel::fuzz {

/* Called on the firmware's context each time main's loop asks whether a key
 * came, before UART0 is read: there main is between commands, and what it
 * does next depends on its list, its statics and the board alone (its other
 * locals are set before they are read). Null: nothing is called. */
using LoopHook = void (*)(void *arg);
void set_loop_hook(LoopHook hook, void *arg);

/* The list of the last Init_List call, or null. */
AddressList *firmware_list();
void forget_firmware_list();

/* "" when the list keeps the invariants of an address list; else the first
 * one broken. `storage` is where its rows must be (null: anywhere). */
std::string list_invariant_error(const AddressList &list, const void *storage = nullptr);

}  // namespace kestrel::fuzz

#endif
