/*
 * Catches the address list on its way into Init_List, passes the call on to the real function, and
 * checks the bookkeeping of such a list for the harnesses. The pointer is stored before the real
 * call, and it is only borrowed: it stays set until the next Init_List or forget_firmware_list,
 * whatever becomes of the list.
 */
#include "firmware_hooks.h"

namespace {
AddressList *g_list = nullptr;
}

// Init_List, wrapped by the link: the real one under __real_, this in its place.
extern "C" bool __real__Z9Init_ListP11AddressList(AddressList *list);
extern "C" bool __wrap__Z9Init_ListP11AddressList(AddressList *list) {
    g_list = list;
    return __real__Z9Init_ListP11AddressList(list);
}

namespace kestrel::fuzz {

AddressList *firmware_list() {
    return g_list;
}

void forget_firmware_list() {
    g_list = nullptr;
}

std::string list_invariant_error(const AddressList &l, const void *storage) {
    const auto n = [](unsigned v) { return std::to_string(v); };
    if (l.maxItems != MAX_ITEMS) return "maxItems " + n(l.maxItems);
    if (l.adr64 == nullptr) return "no storage";
    if (storage != nullptr && static_cast<const void *>(l.adr64) != storage) return "storage moved";
    if (l.items > l.maxItems) return "items " + n(l.items) + " above maxItems";
    if (l.possition > l.maxItems) return "possition " + n(l.possition) + " above maxItems";
    if (!l.full && l.items != l.possition)
        return "items " + n(l.items) + " and possition " + n(l.possition) + " differ before the ring is full";
    if (l.full && l.items != l.maxItems) return "full ring with items " + n(l.items);
    if (l.full && l.possition == 0) return "full ring with possition 0";
    // Index 0 passes even with no items, so an empty list is valid; with items 2, selected may be
    // 0 or 1.
    if (!(l.selected < l.items || l.selected == 0))
        return "selected " + n(l.selected) + " with items " + n(l.items);
    return "";
}

}  // namespace kestrel::fuzz
