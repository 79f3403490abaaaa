/*
 * Intercepts two firmware calls at link time, so the harness learns where the address list lives
 * and gets a callback when the firmware polls for a key. Both wrappers still call the real
 * function. The pointer and the hook are globals that outlast a run until cleared.
 */
#include "firmware_hooks.h"

#include "drv_uart.h"

namespace {
AddressList *g_list = nullptr;
kestrel::fuzz::LoopHook g_loop_hook = nullptr;
void *g_loop_arg = nullptr;
}  // namespace

// Init_List, wrapped by the link: the real one under __real_, this in its place.
extern "C" bool __real__Z9Init_ListP11AddressList(AddressList *list);
extern "C" bool __wrap__Z9Init_ListP11AddressList(AddressList *list) {
    g_list = list;
    return __real__Z9Init_ListP11AddressList(list);
}

// UART0_Data_Available, wrapped the same way: main's loop calls it once a pass.
extern "C" uint8_t __real__Z20UART0_Data_Availablev();
extern "C" uint8_t __wrap__Z20UART0_Data_Availablev() {
    // Called first, so the hook sees the state before this poll's answer.
    if (g_loop_hook != nullptr) g_loop_hook(g_loop_arg);
    return __real__Z20UART0_Data_Availablev();
}

namespace kestrel::fuzz {

void set_loop_hook(LoopHook hook, void *arg) {
    g_loop_hook = hook;
    g_loop_arg = arg;
}

AddressList *firmware_list() {
    return g_list;
}

void forget_firmware_list() {
    // Callers then get null until the next Init_List.
    g_list = nullptr;
}

std::string list_invariant_error(const AddressList &l, const void *storage) {
    const auto n = [](unsigned v) { return std::to_string(v); };
    if (l.maxItems != MAX_ITEMS) return "maxItems " + n(l.maxItems);
    if (l.adr64 == nullptr) return "no storage";
    if (storage != nullptr && static_cast<const void *>(l.adr64) != storage) return "storage moved";
    if (l.items > l.maxItems) return "items " + n(l.items) + " above maxItems";
    if (l.possition > l.maxItems) return "possition " + n(l.possition) + " above maxItems";
    // With maxItems 5, three rows need items 3 and possition 3; a full ring needs items 5 and
    // possition 1 to 5.
    if (!l.full && l.items != l.possition)
        return "items " + n(l.items) + " and possition " + n(l.possition) + " differ before the ring is full";
    if (l.full && l.items != l.maxItems) return "full ring with items " + n(l.items);
    if (l.full && l.possition == 0) return "full ring with possition 0";
    // An empty list passes with selected 0.
    if (!(l.selected < l.items || l.selected == 0))
        return "selected " + n(l.selected) + " with items " + n(l.items);
    return "";
}

}  // namespace kestrel::fuzz
