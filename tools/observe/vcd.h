/*
 * Waveforms of the simulated board as a VCD file (GTKWave, PulseView, sigrok-cli).
 *
 * A VcdWriter attaches itself to a board's 1-Wire line and UART0 and records,
 * from the moment it is made until close():
 *
 *   onewire        the line level (the wired AND of every drive below)
 *   master_drive   the firmware's pin PTD0: 0 = pulling low, 1 = released
 *   master_sample  1 while the master reads the line (each read shows for at
 *                  least one tick; reads in consecutive ticks merge)
 *   short          the ground-short fault, 0 while shorted (only if it is used)
 *   <device>       one drive per device, named from the device (0 = pulling low)
 *   uart0_tx       PTA2, the firmware's transmit line (from each frame's edges)
 *   uart0_rx       PTA1, what the terminal sends
 *
 * (A UART frame already on its wire when the writer opens is not drawn: the
 * lines start idle.)
 *
 * Every signal is 0 or 1, never x or z: sigrok reads z as 0, which would draw a
 * released pin as a low one. A push-pull high of the master (a fault the line's
 * timing checker reports) is drawn as released.
 *
 * Times are the board's virtual time, so a VCD timestamp matches the recorder's
 * and the trace's. Each edge is rounded to the nearest tick the same way; a
 * signal that changes twice within one tick has its second change moved to the
 * next tick, and everything after it follows, so a pulse shorter than a tick
 * still shows (one tick wide) and the file stays in time order.
 *
 * The value changes stream to an unlinked scratch file next to the target (or a
 * temporary file), so nothing grows in memory; the header, which needs every
 * signal that appeared (a device plugged in later, the short), is written at
 * close() and the changes are appended to it.
 *
 * The board must outlive the writer (or the writer be closed first). Events
 * reach the writer on whichever thread runs the board; like the board, it is
 * not for concurrent use.
 */
#ifndef KESTREL_TOOLS_OBSERVE_VCD_H
#define KESTREL_TOOLS_OBSERVE_VCD_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"
#include "board/uart0.h"
#include "onewire/bus.h"

namespace kestrel::tools {

/*
 * 1 us is the default. Every 1-Wire window is a whole number of microseconds
 * and the shortest (tLOW1, tINIT and tREC minima) is 1 us; the firmware's delays
 * are whole microseconds too, and a 9600 bit/s UART edge lands within 0.5 % of a
 * bit. sigrok turns a VCD into samples at one per tick and its 1-Wire decoder
 * asks for 1 MHz, so 1 us is the smallest file and the fastest decode that reads
 * correctly. 100 ns shows sub-microsecond detail (a 2.1 us write-1 low, the
 * instruction time between two accesses) at ten times the samples; 1 ns would
 * make sigrok crawl.
 */
enum class VcdTimescale : std::uint8_t { Microsecond, HundredNanoseconds };

/* The tick in ns (1000 or 100), and the VCD spelling ("1 us", "100 ns"). */
sim::Nanos tick_ns(VcdTimescale ts);
const char *to_string(VcdTimescale ts);
/* "1us", "1 us", "100ns", "100 ns"; anything else gives nullopt. */
std::optional<VcdTimescale> parse_vcd_timescale(std::string_view text);

/* A device's name as a VCD signal name: letters, digits and '_' only, not
 * starting with a digit ("DS18B20 28FF..." -> "DS18B20_28FF..."). */
std::string vcd_signal_name(std::string_view name);

class VcdWriter {
  public:
    /* Opens (truncates) path at once: std::runtime_error with the path and the
     * reason if it cannot be written. */
    VcdWriter(const std::string &path, sim::Board &board, VcdTimescale ts = VcdTimescale::Microsecond);
    /* Writes the file to `out`, a stream open for writing that it takes (closed
     * at close); `path` names it in messages and places the scratch file. */
    VcdWriter(std::FILE *out, const std::string &path, sim::Board &board,
              VcdTimescale ts = VcdTimescale::Microsecond);
    /* Closes as close() does; an error is then reported on stderr in one line. */
    ~VcdWriter();
    VcdWriter(const VcdWriter &) = delete;
    VcdWriter &operator=(const VcdWriter &) = delete;

    /* Stops recording at the board's now(), writes the file and closes it.
     * std::runtime_error if anything could not be written. A second call is a
     * no-op. */
    void close();
    bool is_open() const;

    const std::string &path() const;
    VcdTimescale timescale() const;
    /* The signals recorded so far, in the order the file declares them. */
    std::vector<std::string> signal_names() const;
    /* Value changes recorded so far. */
    std::uint64_t value_changes() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
    sim::Board &board_;
    sim::LineSubscription subscription_;
    sim::Uart0::Subscription tx_subscription_;
    sim::Uart0::Subscription rx_subscription_;
};

}  // namespace kestrel::tools

#endif
