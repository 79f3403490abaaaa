/*
 * The --log file: what the firmware reported, a row per event, for scripts
 * and plots.
 *
 *   time_s,kind,sensor,rom,bus_sensor,name,true_c,printed,resolution,conversion_end_s,codes,fault
 *   3.912,reading,1,28F3D1E10E000093,2,door,2.5,2.50,12,3.148,,
 *   1.204,search,,,,,,Hotovo,,,28F3D1E10E000093 28...,
 *   25.000,fault,,,5,shelf,,,,,,unplug
 *
 * The log follows the console in the console oracle's messages: it learns the
 * list from the search and list output, the selection from key 3's reply, and
 * turns each reading and each failed measurement (the Chyba of key 1) into a
 * row; another key's Chyba is no reading. `sensor` is the
 * console's number, `bus_sensor` the scenario's; `true_c` is the model's
 * temperature when that sensor's conversion ended, `conversion_end_s` when
 * that was, and `resolution` the conversion's. Every field is documented in
 * docs/outputs.md, under the same name in CSV and JSON. The console prints a code's bytes in hex without
 * leading zeros, so a listed code is known by comparing it with the bus's codes; a code no sensor has stays
 * as printed.
 *
 * Every write is checked: the first failure is kept (error()) and nothing more
 * is written.
 */
#ifndef KESTREL_TOOLS_READINGS_LOG_H
#define KESTREL_TOOLS_READINGS_LOG_H

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "onewire/rom.h"
#include "oracles/console_grammar.h"
#include "time/scheduler.h"

namespace kestrel::tools {

enum class LogFormat : std::uint8_t { Csv, Json };

/* JSON string literal of s (quotes included); bytes over 0x7F pass as they are. */
std::string json_string(const std::string &s);

/* A file written with every failure noticed (the first one is kept). */
class CheckedFile {
  public:
    /* `what` names the file in messages ("--log: out.csv"). Throws
     * std::runtime_error if it cannot be opened. "-" is stdout. `once`: a
     * write-once stream (write_once.h), for a file written during the run. */
    CheckedFile(const std::string &path, std::string what, bool once = false);
    /* An open stream the caller keeps (stderr): flushed at close(), not closed. */
    CheckedFile(std::FILE *stream, std::string what) : f_(stream), what_(std::move(what)) {}
    ~CheckedFile();
    CheckedFile(const CheckedFile &) = delete;
    CheckedFile &operator=(const CheckedFile &) = delete;
    void write(const std::string &text);
    /* Flushes and closes; false (and error()) if anything failed. */
    bool close();
    const std::string &error() const { return error_; }

  private:
    void failed(const char *doing);
    std::FILE *f_ = nullptr;
    bool own_ = false;
    std::string what_;
    std::string error_;
};

struct LogSensor {
    sim::RomCode rom{};
    std::string name;
};

class ReadingsLog {
  public:
    ReadingsLog(CheckedFile &out, LogFormat format, std::vector<LogSensor> bus);

    /* A whole console line (without CR LF) that ended at `at`. */
    void on_line(const std::string &text, sim::Nanos at);
    /* Bus sensor `index` (0-based) finished a conversion. */
    void on_conversion(std::size_t index, sim::Nanos at, double celsius, int resolution);
    /* A fault struck bus sensor `sensor` (1-based; 0 = every sensor or the line). */
    void on_fault(const char *kind, unsigned sensor, sim::Nanos at);

  private:
    struct Row {
        sim::Nanos time = 0;
        const char *kind = "";
        std::optional<unsigned> sensor;
        std::string rom;
        std::optional<std::size_t> bus;  // 0-based
        std::optional<double> true_c;
        std::string printed;
        std::optional<int> resolution;
        std::optional<sim::Nanos> conversion;
        std::vector<std::string> codes;  // search
        std::string fault;
    };
    struct Conversion {
        sim::Nanos at = 0;
        double celsius = 0;
        int resolution = 0;
    };
    struct Listed {
        std::string text;                // as the console printed it
        std::optional<std::size_t> bus;  // the bus sensor with that code
    };

    void on_message(const oracle::Message &m, sim::Nanos previous);
    void emit(const Row &r);
    void measurement(unsigned number, const std::string &printed, sim::Nanos at, sim::Nanos since);
    Listed listed(const std::string &console_text) const;

    CheckedFile &out_;
    LogFormat format_;
    std::vector<LogSensor> bus_;
    std::vector<std::optional<Conversion>> conversions_;

    std::vector<Listed> list_;     // the console's list as last shown
    std::vector<Listed> reading_;  // rows of a list being printed
    // Which list of codes the console is printing: key 4's search or key 5's list.
    enum class Listing : std::uint8_t { None, Search, List } listing_ = Listing::None;
    unsigned selected_ = 0;  // 0-based
    sim::Nanos last_line_ = 0;
    oracle::ConsoleRecogniser console_;
};

}  // namespace kestrel::tools

#endif
