/*
 * The decoded bus log of --trace: each 1-Wire transaction that the line's
 * recorder closes, in words, with virtual time stamps, and each timing window
 * the master broke.
 *
 *      1.204512  reset 490 us, presence: sensor 1, sensor 2
 *                MATCH ROM 28A1B2C3D4E5F6A7 (sensor 2)
 *                CONVERT T, busy for 748 polls, then done
 *
 * TraceFormatter turns the recorder's records into text (tests check it);
 * BusTrace hangs it on a line and writes as the run goes.
 */
#ifndef KESTREL_TOOLS_TRACE_H
#define KESTREL_TOOLS_TRACE_H

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "onewire/bus.h"
#include "onewire/recorder.h"

namespace kestrel::tools {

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
    static const char *rom_command_name(std::uint8_t cmd);       // nullptr if unknown
    static const char *function_command_name(std::uint8_t cmd);  // nullptr if unknown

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
