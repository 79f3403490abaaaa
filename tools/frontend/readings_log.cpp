/*
 * Joins three streams of events into one row each of CSV or JSON. Console lines go through a
 * recogniser, whose messages keep the current list and selection up to date; conversions are
 * stored, the latest per sensor; faults are written directly. A reading is matched to its sensor
 * through the list, then to that sensor's stored conversion, so a conversion must be reported
 * before the line that prints it. Rows go out through CheckedFile, which stops at its first error
 * and keeps it for the caller.
 */
#include "readings_log.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "oracles/reference.h"
#include "time/format.h"
#include "write_once.h"

namespace kestrel::tools {

namespace {

using sim::Nanos;

// Fixed at four decimals: 2.5 becomes 2.5000.
std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.4f", v);
    return buf;
}

/* A CSV field: quoted when it holds a comma, a quote or a line break. */
std::string csv(const std::string &s) {
    // Text with none of these goes out bare; otherwise quotes are doubled inside a quoted field,
    // so a"b becomes "a""b".
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

}  // namespace

std::string json_string(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        // Where char is signed, a byte over 0x7F would be negative and pass for a control
        // character; the cast prevents that.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

CheckedFile::CheckedFile(const std::string &path, std::string what, bool once) : what_(std::move(what)) {
    if (path == "-") {
        f_ = stdout;
    } else {
        f_ = std::fopen(path.c_str(), "w");
        if (!f_) throw std::runtime_error(what_ + ": cannot write " + path + ": " + std::strerror(errno));
        own_ = true;
    }
    // The stream write_once() returns is closed here even when it stands for stdout, hence own_ is
    // set in both cases.
    if (once) {
        f_ = write_once(f_, own_);
        if (!f_) throw std::runtime_error(what_ + ": cannot write " + path + ": " + std::strerror(errno));
        own_ = true;
    }
}

// Closes an owned stream that close() has not closed already. A failure here goes unreported, so
// call close() first when the result matters.
CheckedFile::~CheckedFile() {
    if (own_ && f_) std::fclose(f_);
}

// Later failures do not replace the first. EIO stands in when the failed call left errno at zero.
void CheckedFile::failed(const char *doing) {
    if (error_.empty()) error_ = what_ + ": " + doing + " failed: " + std::strerror(errno ? errno : EIO);
}

void CheckedFile::write(const std::string &text) {
    if (!f_ || !error_.empty()) return;
    // Cleared first, so that failed() cannot report an old, unrelated error.
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), f_) != text.size()) failed("writing");
}

// An owned stream is closed even if the flush failed. Clearing f_ makes a second call harmless: it
// returns the same result, and later writes are ignored.
bool CheckedFile::close() {
    if (!f_) return error_.empty();
    errno = 0;
    if (std::fflush(f_) != 0) failed("writing");
    if (own_) {
        errno = 0;
        if (std::fclose(f_) != 0) failed("closing");
    }
    f_ = nullptr;
    return error_.empty();
}

// conversions_ is sized from bus_, not from the parameter, which has been moved from by then; this
// needs bus_ declared before it in the class.
ReadingsLog::ReadingsLog(CheckedFile &out, LogFormat format, std::vector<LogSensor> bus)
    : out_(out), format_(format), bus_(std::move(bus)), conversions_(bus_.size()) {
    if (format_ == LogFormat::Csv)
        out_.write(
            "time_s,kind,sensor,rom,bus_sensor,name,true_c,printed,resolution,conversion_end_s,codes,"
            "fault\n");
}

// Renders each bus code as the console would and compares the text; the first match wins, and
// without one `bus` stays empty.
ReadingsLog::Listed ReadingsLog::listed(const std::string &console_text) const {
    Listed l{console_text, std::nullopt};
    for (std::size_t i = 0; i < bus_.size(); ++i) {
        if (sim::console_hex(bus_[i].rom) == console_text) {
            l.bus = i;
            break;
        }
    }
    return l;
}

// Writes one row. CSV keeps every column, empty where there is no value, while JSON leaves such
// keys out; bus indexes become 1-based in both.
void ReadingsLog::emit(const Row &r) {
    std::string rom = r.rom;
    std::string name = r.bus ? bus_[*r.bus].name : std::string();
    if (format_ == LogFormat::Csv) {
        std::string codes;
        // Codes share a single CSV field, separated by spaces.
        for (const auto &c : r.codes) codes += (codes.empty() ? "" : " ") + c;
        std::string line = sim::seconds_6dp(r.time) + "," + r.kind + "," +
                           (r.sensor ? std::to_string(*r.sensor) : "") + "," + csv(rom) + "," +
                           (r.bus ? std::to_string(*r.bus + 1) : "") + "," + csv(name) + "," +
                           (r.true_c ? number(*r.true_c) : "") + "," + csv(r.printed) + "," +
                           (r.resolution ? std::to_string(*r.resolution) : "") + "," +
                           (r.conversion ? sim::seconds_6dp(*r.conversion) : "") + "," + csv(codes) + "," +
                           csv(r.fault) + "\n";
        out_.write(line);
        return;
    }
    std::string j = "{\"time_s\":" + sim::seconds_6dp(r.time) + ",\"kind\":" + json_string(r.kind);
    if (r.sensor) j += ",\"sensor\":" + std::to_string(*r.sensor);
    if (!rom.empty()) j += ",\"rom\":" + json_string(rom);
    if (r.bus) j += ",\"bus_sensor\":" + std::to_string(*r.bus + 1) + ",\"name\":" + json_string(name);
    if (r.true_c) j += ",\"true_c\":" + number(*r.true_c);
    if (!r.printed.empty()) j += ",\"printed\":" + json_string(r.printed);
    if (r.resolution) j += ",\"resolution\":" + std::to_string(*r.resolution);
    if (r.conversion) j += ",\"conversion_end_s\":" + sim::seconds_6dp(*r.conversion);
    // A search row has its codes array even when nothing was found, as [].
    if (std::string(r.kind) == "search") {
        j += ",\"codes\":[";
        for (std::size_t i = 0; i < r.codes.size(); ++i) j += (i ? "," : "") + json_string(r.codes[i]);
        j += "]";
    }
    if (!r.fault.empty()) j += ",\"fault\":" + json_string(r.fault);
    out_.write(j + "}\n");
}

// Builds the row for a reading or a failed attempt. `number` is the console's 1-based number,
// looked up in the list last shown; if the list lacks it, the row has only the number and the
// printed text.
void ReadingsLog::measurement(unsigned number, const std::string &printed, Nanos at, Nanos since) {
    Row r;
    r.time = at;
    r.kind = "reading";
    r.sensor = number;
    r.printed = printed;
    if (number >= 1 && number <= list_.size()) {
        const Listed &l = list_[number - 1];
        r.bus = l.bus;
        r.rom = l.bus ? sim::to_hex(bus_[*l.bus].rom) : l.text;
        // A conversion before `since` is left out: with since at 5 s, one that ended at 4.9 s adds
        // no temperature. A `since` of 0 accepts any.
        if (l.bus && conversions_[*l.bus] && conversions_[*l.bus]->at >= since) {
            const Conversion &c = *conversions_[*l.bus];
            r.true_c = c.celsius;
            r.resolution = c.resolution;
            r.conversion = c.at;
        }
    }
    emit(r);
}

void ReadingsLog::on_line(const std::string &text, Nanos at) {
    const Nanos previous = last_line_;
    last_line_ = at;
    // The recogniser keeps its earlier messages, so only those past this count are new.
    const std::size_t seen = console_.messages().size();
    // The caller strips the line ending; it is put back for the recogniser.
    console_.feed(text + "\r\n", at);
    if (!console_.ok()) {
        // A line of no message it knows: the reader starts again at the next line.
        console_ = oracle::ConsoleRecogniser{};
        return;
    }
    for (std::size_t i = seen; i < console_.messages().size(); i++)
        on_message(console_.messages()[i], previous);
}

// Follows the listing in progress. Codes gather in reading_ and replace list_ only when the
// listing ends, so a half-printed list is never used for lookups.
void ReadingsLog::on_message(const oracle::Message &m, Nanos previous) {
    using oracle::MsgKind;
    if (listing_ != Listing::None && m.kind == MsgKind::ListLine) {
        reading_.push_back(listed(m.hex));
        return;
    }
    // No return here: the message that ends the list still has to be handled below.
    if (listing_ == Listing::List) {  // the list ends at its first other message
        list_ = reading_;
        listing_ = Listing::None;
    }
    switch (m.kind) {
        case MsgKind::Searching:
            listing_ = Listing::Search;
            reading_.clear();
            return;
        case MsgKind::ListHeader:
            listing_ = Listing::List;
            reading_.clear();
            return;
        case MsgKind::Reading:
            // A reading: the latest conversion of the sensor, however long ago, is the one read.
            measurement(m.number, oracle::ref_shown(m.hundredths), m.end, 0);
            return;
        case MsgKind::Selected:
            // Stored 0-based; the test keeps a number of 0 from wrapping round.
            selected_ = m.number > 0 ? m.number - 1 : 0;
            return;
        case MsgKind::Hotovo:
        case MsgKind::Chyba:
            break;
        default:
            return;
    }
    // Either reply to key 4, Hotovo or Chyba, ends the search. What was found becomes the current
    // list, and the selection goes back to its first entry.
    if (m.key == '4' && listing_ == Listing::Search) {
        listing_ = Listing::None;
        Row r;
        r.time = m.end;
        r.kind = "search";
        r.printed = oracle::text_of(m);
        for (const Listed &l : reading_) r.codes.push_back(l.bus ? sim::to_hex(bus_[*l.bus].rom) : l.text);
        list_ = reading_;
        selected_ = 0;
        emit(r);
    } else if (m.kind == MsgKind::Chyba && m.key == '1') {
        // Key 1 failed: a conversion since the line before belongs to the attempt.
        measurement(selected_ + 1, oracle::text_of(m), m.end, previous);
    }
}

// Overwrites the sensor's earlier conversion; an index outside the bus is ignored.
void ReadingsLog::on_conversion(std::size_t index, Nanos at, double celsius, int resolution) {
    if (index < conversions_.size()) conversions_[index] = Conversion{at, celsius, resolution};
}

// With sensor 0, or a number beyond the bus, the row names no sensor, only the time and the fault.
void ReadingsLog::on_fault(const char *kind, unsigned sensor, Nanos at) {
    Row r;
    r.time = at;
    r.kind = "fault";
    if (sensor >= 1 && sensor <= bus_.size()) {
        r.bus = sensor - 1;
        r.rom = sim::to_hex(bus_[sensor - 1].rom);
        // Its console number too, when the list as last shown holds it.
        for (std::size_t i = 0; i < list_.size(); ++i) {
            // Bus and console numbers can differ: bus sensor 2 standing third in the list is
            // logged as bus_sensor 2, sensor 3.
            if (list_[i].bus == r.bus) {
                r.sensor = static_cast<unsigned>(i + 1);
                break;
            }
        }
    }
    r.fault = kind;
    emit(r);
}

}  // namespace kestrel::tools
