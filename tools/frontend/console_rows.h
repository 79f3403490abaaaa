/*
 * Which console row each bus sensor has: the firmware numbers its sensors by
 * its list (the order its search found the codes in), the model by the bus
 * (--sensors, the scenario file's order), and after key 4 the two differ. A
 * fault message names both, so that "u 1" can be told from "1.snimac".
 *
 * Rows are learnt as a reader of the console learns them, from the listing of
 * a search (key 4) or of key 5, through the console oracle; until a listing
 * has been seen, or after a search that failed (its list is not shown), a
 * sensor's row is not known.
 */
#ifndef KESTREL_TOOLS_CONSOLE_ROWS_H
#define KESTREL_TOOLS_CONSOLE_ROWS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board/uart0.h"
#include "onewire/rom.h"
#include "oracles/console_grammar.h"

namespace kestrel::tools {

class ConsoleRows {
  public:
    /* Reads what the firmware sends on UART0 for as long as it lives. */
    explicit ConsoleRows(sim::Uart0 &uart);
    /* Fed by hand instead (tests). */
    ConsoleRows() = default;

    void feed(std::uint8_t byte, sim::Nanos at);

    /* Whether a listing of the console has been seen (and not undone by a failed search). */
    bool known() const { return known_; }
    /* The row (from 1) whose code is `rom`, if the list shown holds it. */
    std::optional<unsigned> row_of(const sim::RomCode &rom) const;

  private:
    void message(const oracle::Message &m);

    oracle::ConsoleRecogniser reader_;
    std::vector<std::string> rows_;     // as last listed, the code as printed
    std::vector<std::string> listing_;  // a listing being printed
    bool known_ = false;
    bool searching_ = false;
    sim::Uart0::Subscription tx_;
};

/* "sensor 2 (28CE56971CDE3508, console row 1)": the bus's number N, the code,
 * and the row when `rows` knows it ("not in the console's list" when a listing
 * was seen without it). */
std::string describe_sensor(unsigned n, const sim::RomCode &rom, const ConsoleRows *rows);

}  // namespace kestrel::tools

#endif
