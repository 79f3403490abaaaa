/*
 * Works the firmware's console as a user would: type a key, then let virtual time run until the
 * answering message is parsed or the limit passes. Each step notes the output's length before its
 * key, so an older message of the same kind cannot pass for the answer.
 */
#include "start.h"

#include <stdexcept>

namespace kestrel::reliability {

using oracle::Message;
using oracle::MsgKind;

std::vector<Message> messages_since(const Bench &rig, std::size_t from) {
    oracle::ConsoleRecogniser r;
    const std::string &out = rig.output();
    while (from > 0 && out[from - 1] != '\n') from--;  // a line the repeated mode was printing
    // A new recogniser parses the stretch afresh on each call, so repeated checks share no state.
    for (std::size_t i = from; i < out.size(); i++) r.feed(std::uint8_t(out[i]), rig.output_times()[i]);
    return r.messages();
}

bool wait_message(Bench &rig, std::size_t from, MsgKind kind, sim::Nanos limit) {
    return rig.run_while_not(
        [&] {
            for (const Message &m : messages_since(rig, from))
                if (m.kind == kind) return true;
            return false;
        },
        limit);
}

namespace {

[[noreturn]] void fail(const char *who, const char *what) {
    throw std::runtime_error(std::string(who) + ": " + what);
}

}  // namespace

void await_menu(Bench &rig, const char *who) {
    if (!wait_message(rig, 0, MsgKind::Menu, 3 * sim::kSec)) fail(who, "the firmware did not print its menu");
}

void all_sensors(Bench &rig, const char *who) {
    const std::size_t from = rig.output().size();
    rig.type("6");
    if (!wait_message(rig, from, MsgKind::ModeAll, 200 * sim::kMs)) fail(who, "no answer to key 6");
}

std::vector<std::size_t> search_five(Bench &rig, const char *who) {
    const std::size_t from = rig.output().size();
    rig.type("4");
    if (!wait_message(rig, from, MsgKind::Hotovo, 2 * sim::kSec)) fail(who, "the first search did not end");
    std::vector<std::size_t> rows;
    for (const Message &m : messages_since(rig, from)) {
        // The list's own order is kept: rows[0] is the bench index of the sensor on the first
        // line, whatever order the parts were attached in.
        if (m.kind == MsgKind::ListLine) rows.push_back(std::size_t(rig.sensor_of(m.hex)));
    }
    if (rows.size() != 5) fail(who, "the first search did not find five sensors");
    return rows;
}

}  // namespace kestrel::reliability
