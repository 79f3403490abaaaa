/*
 * Turns bus activity into JSON lines: two functions each build one complete line, from a
 * transaction or from a timing finding, and a listener feeds them. The listener registers with the
 * line's recorder and checker, so records go to the output as events arrive, and it counts them as
 * it writes. Its summary line comes from those counters, so it has to be written after the last
 * event.
 */
#include "trace_json.h"

#include <cstdio>

#include "onewire/rom.h"
#include "time/format.h"

namespace kestrel::tools {

namespace {

std::string hex(const std::vector<std::uint8_t> &bytes) {
    std::string s;
    char buf[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        s += buf;
    }
    return s;
}

}  // namespace

// Reset, ROM and function fields are left out when the transaction has none, while written, read
// and violations are present even if empty or zero. A consumer must test for a key before using
// it.
std::string json_transaction(const sim::Transaction &tx, const TraceNames &names) {
    std::string j = "{\"kind\":\"transaction\",\"start_s\":" + sim::seconds_6dp(tx.start) +
                    ",\"end_s\":" + sim::seconds_6dp(tx.end);
    if (tx.reset) {
        j += ",\"reset_low_us\":" + sim::us_3dp(tx.reset->low) + ",\"presence\":[";
        for (std::size_t i = 0; i < tx.reset->presences.size(); ++i) {
            const sim::DriverId id = tx.reset->presences[i].who;
            std::string who = names.device ? names.device(id) : std::string();
            // Covers both a missing name callback and one that returns an empty name: driver 3
            // then appears as "device 3".
            if (who.empty()) who = "device " + std::to_string(id);
            j += (i ? "," : "") + json_string(who);
        }
        j += "]";
    }
    if (tx.rom_command) {
        const char *n = TraceFormatter::rom_command_name(*tx.rom_command);
        // A command without a name falls back to its byte in hex, so 0x1F would give "0x1F".
        j += ",\"rom_command\":" + json_string(n ? n : "0x" + hex({*tx.rom_command}));
    }
    if (tx.rom) {
        j += ",\"rom\":" + json_string(sim::to_hex(*tx.rom));
        const std::string who = names.rom ? names.rom(*tx.rom) : std::string();
        if (!who.empty()) j += ",\"rom_name\":" + json_string(who);
    }
    if (tx.function_command) {
        const char *n = TraceFormatter::function_command_name(tx);
        j += ",\"function\":" + json_string(n ? n : "0x" + hex({*tx.function_command}));
    }
    j += ",\"written\":" + json_string(hex(tx.data_written)) + ",\"read\":" + json_string(hex(tx.data_read));
    if (!tx.data_read_bits.empty()) j += ",\"read_slots\":" + std::to_string(tx.data_read_bits.size());
    j += ",\"violations\":" + std::to_string(tx.violations) + "}\n";
    return j;
}

std::string json_finding(const sim::Finding &f) {
    // A bound of 0 is no bound (nothing is shorter than 0; the checker's "no maximum"):
    // null, as in the timing table.
    auto bound = [](sim::Nanos v) { return v == 0 ? std::string("null") : std::to_string(v); };
    // The window itself decides the kind, not the measured figure.
    return std::string("{\"kind\":\"") + (sim::is_margin(f.window) ? "margin" : "violation") +
           "\",\"start_s\":" + sim::seconds_6dp(f.when) +
           ",\"window\":" + json_string(sim::to_string(f.window)) +
           ",\"measured_ns\":" + std::to_string(f.figure) + ",\"window_min_ns\":" + bound(f.min) +
           ",\"window_max_ns\":" + bound(f.max) + "}\n";
}

JsonTrace::JsonTrace(sim::OneWireLine &line, CheckedFile &out, TraceNames names)
    : line_(line), out_(out), names_(std::move(names)) {
    // Both callbacks capture this, so the object has to stay where it is while the watches live;
    // copying is deleted for that reason.
    tx_watch_ = line_.recorder().watch([this](const sim::Transaction &tx) {
        ++transactions_;
        out_.write(json_transaction(tx, names_));
    });
    finding_watch_ = line_.checker().watch([this](const sim::Finding &f) {
        (sim::is_margin(f.window) ? margins_ : violations_)++;
        out_.write(json_finding(f));
    });
}

void JsonTrace::finish() {
    if (finished_) return;
    finished_ = true;
    // Closing comes before the summary is built, so that a transaction still open is written and
    // counted first.
    line_.recorder().finish();
    out_.write("{\"kind\":\"summary\",\"transactions\":" + std::to_string(transactions_) +
               ",\"violations\":" + std::to_string(violations_) + ",\"margins\":" + std::to_string(margins_) +
               "}\n");
}

}  // namespace kestrel::tools
