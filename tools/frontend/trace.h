/*
 * The decoded bus log of --trace: each 1-Wire transaction that the line's
 * recorder closes, in words, with virtual time stamps, and each timing window
 * the master broke.
 *
 *      1.204512  reset 490 us, presence: sensor 1, sensor 2
 *                MATCH ROM 28A1B2C3D4E5F6A7 (sensor 2)
 *                CONVERT T, busy for 748 polls, then done
 *
 * The decoding (which family and command a transaction is, what its data
 * say) is kept apart from the wording, for any writer to reuse; TraceFormatter
 * turns it into text (tests check it); BusTrace hangs it on a line and writes
 * as the run goes.
 */
#ifndef KESTREL_TOOLS_TRACE_H
#define KESTREL_TOOLS_TRACE_H

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "onewire/bus.h"
#include "onewire/protocol.h"
#include "onewire/recorder.h"

namespace kestrel::tools {

// --- decoding ---

/* The function command of a transaction as the command table knows it. */
struct FunctionRef {
    std::uint8_t code = 0;
    const sim::ow::Family *family = nullptr;  // by the addressed code; after SKIP ROM the one family with it
    const sim::ow::Command *command = nullptr;  // nullptr: the family has no such command (or no family)
    bool family_known() const { return family != nullptr; }
};
/* Empty when the transaction has no function command. */
std::optional<FunctionRef> function_of(const sim::Transaction &tx);

/* The status read slots after a command that makes the part busy. */
struct Polls {
    std::size_t count = 0;
    std::optional<std::size_t> busy;  // polls before the first "done"; empty if it never came
};
Polls polls_of(const std::vector<bool> &bits);

/* A DS18B20 scratchpad as read. */
struct Ds18b20Scratchpad {
    std::size_t bytes = 0;  // under 9: cut short, nothing below is known
    bool all_zero = false;  // the line was held low
    bool crc_ok = false;
    std::uint8_t crc = 0;  // of bytes 0-7
    std::int16_t raw = 0;
    double celsius = 0;
    int resolution = 0;
    int th = 0, tl = 0;
    bool power_on_value = false;  // 85 C: also what a part shows after losing power
};
Ds18b20Scratchpad ds18b20_scratchpad(const std::vector<std::uint8_t> &bytes);

/* A DS18S20 scratchpad as read: a 9-bit reading in half degrees, and with
 * COUNT_REMAIN and COUNT_PER_C the reading to 1/16 degree. */
struct Ds18s20Scratchpad {
    std::size_t bytes = 0;  // under 9: cut short, nothing below is known
    bool all_zero = false;
    bool crc_ok = false;
    std::uint8_t crc = 0;
    std::int16_t raw = 0;
    double celsius = 0;   // raw / 2
    double extended = 0;  // TEMP_READ - 0.25 + (COUNT_PER_C - COUNT_REMAIN) / COUNT_PER_C
    int th = 0, tl = 0;
    bool power_on_value = false;  // 85 C (0x00AA)
};
Ds18s20Scratchpad ds18s20_scratchpad(const std::vector<std::uint8_t> &bytes);

/* DS18B20 settings as written by WRITE SCRATCHPAD. */
struct Ds18b20Settings {
    std::size_t bytes = 0;  // under 3: cut short
    int th = 0, tl = 0;
    std::uint8_t config = 0;
    int resolution = 0;
};
Ds18b20Settings ds18b20_settings(const std::vector<std::uint8_t> &bytes);

// --- wording ---

/* How the log names devices: by driver id (presence pulses) and by ROM code. */
struct TraceNames {
    std::function<std::string(sim::DriverId)> device;      // empty result: "device <id>"
    std::function<std::string(const sim::RomCode &)> rom;  // empty result: not on this bus
};

class TraceFormatter {
  public:
    explicit TraceFormatter(TraceNames names = {});

    /* Several lines, each ending in '\n'; the first starts with the time stamp. */
    std::string transaction(const sim::Transaction &tx) const;
    /* One line with its time stamp. */
    std::string finding(const sim::Finding &f) const;
    /* "%12.6f" seconds: the column the log's lines start with. */
    static std::string stamp(sim::Nanos t);
    /* Names from the command table; nullptr if unknown. A function command
     * by its family's table: the transaction's (the addressed code's), or of
     * `family`; without a family, the name every family with the code gives it. */
    static const char *rom_command_name(std::uint8_t cmd);
    static const char *function_command_name(const sim::Transaction &tx);
    static const char *function_command_name(std::uint8_t cmd,
                                             std::optional<std::uint8_t> family = std::nullopt);
    /* The function command named `name` in any family's table (upper case, as the table spells it). */
    static std::optional<std::uint8_t> function_command_code(std::string_view name);

  private:
    std::string device(sim::DriverId id) const;
    std::string rom(const sim::RomCode &code) const;
    TraceNames names_;
};

class BusTrace {
  public:
    /* Takes over the line's recorder and checker callbacks. */
    BusTrace(sim::OneWireLine &line, std::FILE *out, TraceNames names = {});
    ~BusTrace();
    BusTrace(const BusTrace &) = delete;
    BusTrace &operator=(const BusTrace &) = delete;

    /* Closes the open transaction and writes what is left and a summary line. */
    void finish();
    /* The errno of the first write that failed, or 0; nothing more is written after it. */
    int write_error() const { return write_error_; }

  private:
    void on_transaction(const sim::Transaction &tx);
    void on_finding(const sim::Finding &f);
    void emit_findings(sim::Nanos up_to);
    void write(const std::string &text);

    sim::OneWireLine &line_;
    std::FILE *out_;
    bool tty_;
    TraceFormatter fmt_;
    std::vector<sim::Finding> pending_;
    std::map<sim::Window, unsigned> margins_;
    unsigned transactions_ = 0, violations_ = 0;
    bool finished_ = false;
    int write_error_ = 0;
};

}  // namespace kestrel::tools

#endif
