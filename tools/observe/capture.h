/*
 * A logic analyser's capture of the 1-Wire line, read back for the line's own
 * decoders: a VCD as PulseView and `sigrok-cli -O vcd` write it (any
 * timescale, any number of channels, values 0/1, x and z), or sigrok's .sr
 * session file, which sigrok-cli turns into a VCD on the way in.
 *
 * One channel is the line: "onewire" (kestrel's own --vcd), else the only
 * channel of the file, else the one named. Its edges come out one by one, so
 * a capture of hours is never held in memory; pulses shorter than the glitch
 * length (either level) are noise on a real cable, not slots: they are
 * dropped and counted.
 *
 *   CaptureReader r("bus.sr", {.channel = "D0"});
 *   for (CaptureEdge e; r.next(e);) ...
 */
#ifndef KESTREL_TOOLS_OBSERVE_CAPTURE_H
#define KESTREL_TOOLS_OBSERVE_CAPTURE_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "onewire/bus.h"
#include "time/scheduler.h"

namespace kestrel::tools {

/* "FILE: why", one line. */
class CaptureError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct CaptureEdge {
    sim::Nanos t = 0;
    bool level = true;
};

struct CaptureOptions {
    std::string channel;                // empty: "onewire", else the file's only channel
    sim::Nanos glitch = 250;            // shorter pulses are dropped (0: none)
    std::string sigrok = "sigrok-cli";  // what reads a .sr file
};

/* What the file says about itself, known once the header is read. */
struct CaptureInfo {
    std::string path;
    std::string channel;                // the channel read
    std::vector<std::string> channels;  // every 1-bit channel, in file order
    std::string timescale;              // as declared, e.g. "100 ps"
    double sample_rate = 0;             // Hz: the analyser's (sigrok's comment), else one per tick
    sim::Nanos start = 0;               // the first timestamp
    bool from_sigrok = false;           // a .sr read through sigrok-cli
};

/* A sample period in words and what a capture at that rate cannot tell, or
 * "" at 4 MHz and above (quarter-microsecond figures: every window readable). */
std::string rate_limits(double sample_rate);

class CaptureReader {
  public:
    /* Opens and reads the header; CaptureError if the file cannot be used. */
    CaptureReader(const std::string &path, const CaptureOptions &options = {});
    ~CaptureReader();
    CaptureReader(const CaptureReader &) = delete;
    CaptureReader &operator=(const CaptureReader &) = delete;

    const CaptureInfo &info() const { return info_; }
    /* The level at the capture's start. */
    bool initial_level() const { return initial_; }
    /* The next change of the line, in time order; false at the end (then end() is known). */
    bool next(CaptureEdge &edge);
    /* The last timestamp of the file. */
    sim::Nanos end() const { return end_; }
    /* Pulses dropped as glitches so far, and when the first was. */
    std::uint64_t glitches() const { return glitches_; }
    std::optional<sim::Nanos> first_glitch() const { return first_glitch_; }

  private:
    bool token(std::string &out);
    void read_header();
    std::optional<CaptureEdge> raw_edge();
    std::optional<CaptureEdge> take(std::string &tok);  // one word of the values
    sim::Nanos stamp(const std::string &tok) const;
    [[noreturn]] void fail(const std::string &why) const;

    CaptureOptions options_;
    CaptureInfo info_;
    std::FILE *in_ = nullptr;
    int child_ = -1;  // sigrok-cli's pid, for a .sr
    std::vector<char> buf_;
    std::size_t pos_ = 0, len_ = 0;
    long double tick_ns_ = 1;
    std::string code_;    // the line's VCD identifier
    std::string pushed_;  // a word read ahead, to be read again
    bool level_ = true;   // the file's level of the line
    bool initial_ = true;
    sim::Nanos now_ = 0;
    sim::Nanos end_ = 0;
    bool started_ = false;             // the first timestamp has been read
    bool header_values_ = true;        // still in the values at or before the first timestamp
    std::optional<CaptureEdge> held_;  // an edge kept back until it is known not to start a glitch
    bool emitted_level_ = true;
    std::uint64_t glitches_ = 0;
    std::optional<sim::Nanos> first_glitch_;
    bool done_ = false;
};

/* The line's own decoders on a capture: a line with neither master nor parts
 * whose recorder takes the capture's edges as Level events
 * (Recorder::set_waveform_only); its recorder and checker are read, and
 * --trace's writers hang on it, as on a simulated run's line. */
class CaptureDecoder {
  public:
    /* `sample_rate` sets the slack of the presence window (one sample);
     * `history` as Recorder::set_history_limit (0: keep everything, for a timing table). */
    explicit CaptureDecoder(double sample_rate, std::size_t history = 0);
    CaptureDecoder(const CaptureDecoder &) = delete;
    CaptureDecoder &operator=(const CaptureDecoder &) = delete;

    sim::OneWireLine &line() { return line_; }
    sim::Recorder &recorder() { return line_.recorder(); }
    const sim::TimingChecker &checker() { return line_.checker(); }

    /* The capture's level at its start: one that starts low is inside a slot
     * or a reset whose start is not on record, so decoding waits for the first rise. */
    void start(bool level) { skipping_ = !level; }
    void feed(const CaptureEdge &e);
    /* The capture ended at `end`: the open transaction closes. */
    void finish(sim::Nanos end);
    /* The first rise of a capture that started low. */
    std::optional<sim::Nanos> first_rise() const { return first_rise_; }

  private:
    sim::Scheduler clock_;
    sim::OneWireLine line_{clock_};
    bool skipping_ = false;
    std::optional<sim::Nanos> first_rise_;
};

/* Reads a whole capture into a decoder (CaptureError if it cannot be read). */
void decode_capture(CaptureReader &reader, CaptureDecoder &decoder);

}  // namespace kestrel::tools

#endif
