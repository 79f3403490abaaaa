/*
 * Follows the firmware's console output byte by byte to learn which sensor code is printed in
 * which row. feed() passes bytes to the recogniser and hands each finished message to message(),
 * which fills rows_ and sets known_; row_of() and describe_sensor() answer from these two. rows_
 * may hold stale codes while known_ is false, so lookups test known_ first.
 */
#include "console_rows.h"

namespace kestrel::tools {

using oracle::Message;
using oracle::MsgKind;

ConsoleRows::ConsoleRows(sim::Uart0 &uart) {
    // The callback captures `this`, so the object must stay at its address while the subscription
    // lives.
    tx_ = uart.on_tx_byte([this](const sim::UartFrame &f) { feed(f.data, f.end); });
}

void ConsoleRows::feed(std::uint8_t byte, sim::Nanos at) {
    reader_.feed(byte, at);
    if (!reader_.ok()) {
        // Output the oracle cannot follow (a reset mid-line): nothing shown is sure any more.
        known_ = false;
        reader_ = oracle::ConsoleRecogniser{};
        return;
    }
    if (reader_.messages().empty()) return;
    for (const Message &m : reader_.messages()) message(m);
    // Without this the next byte would handle the same messages again and add their rows twice.
    reader_.clear_messages();
}

void ConsoleRows::message(const Message &m) {
    switch (m.kind) {
        case MsgKind::Searching:
            // The list changes under the search: until its listing ends, no row is sure.
            searching_ = true;
            known_ = false;
            listing_.clear();
            break;
        case MsgKind::ListHeader:
            searching_ = false;
            listing_.clear();
            rows_.clear();
            known_ = true;
            break;
        case MsgKind::ListLine:
            // Lines of a search wait in listing_ until Hotovo, so a search that fails part-way
            // does not publish a partial list.
            if (searching_) {
                listing_.push_back(m.hex);
            } else {
                rows_.push_back(m.hex);
            }
            break;
        case MsgKind::Hotovo:
            if (searching_) {
                rows_ = listing_;
                known_ = true;
                searching_ = false;
            }
            break;
        case MsgKind::Chyba:
            searching_ = false;  // a failed search shows no list: rows stay unknown
            break;
        default:
            break;
    }
}

std::optional<unsigned> ConsoleRows::row_of(const sim::RomCode &rom) const {
    if (!known_) return std::nullopt;
    // Codes are compared as printed text, and index 0 becomes row 1.
    const std::string text = sim::console_hex(rom);
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i] == text) return static_cast<unsigned>(i + 1);
    }
    return std::nullopt;
}

std::string describe_sensor(unsigned n, const sim::RomCode &rom, const ConsoleRows *rows) {
    std::string s = "sensor " + std::to_string(n) + " (" + sim::to_hex(rom);
    if (rows && rows->known()) {
        const auto row = rows->row_of(rom);
        s += row ? ", console row " + std::to_string(*row) : ", not in the console's list";
    }
    return s + ")";
}

}  // namespace kestrel::tools
