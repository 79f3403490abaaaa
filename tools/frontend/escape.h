/*
 * The escape keys of an interactive run: Ctrl-] (0x1D) starts a command for
 * the front-end instead of a key for the board, as telnet's and picocom's
 * escape characters do.
 *
 *   Ctrl-] q, Ctrl-] Ctrl-]   quit (Ctrl-C quits at any time)
 *   Ctrl-] u N Enter          unplug sensor N (no N: every sensor)
 *   Ctrl-] r N Enter          plug it back in
 *   Ctrl-] p N Enter          power-on reset of sensor N
 *   Ctrl-] s                  short the line to ground
 *   Ctrl-] o                  open the short again
 *   Ctrl-] ?                  this list
 *
 * Any other key after Ctrl-] (or Esc while a number is typed) cancels the
 * command and shows the list; nothing of it reaches the board.
 */
#ifndef KESTREL_TOOLS_ESCAPE_H
#define KESTREL_TOOLS_ESCAPE_H

#include <cstdint>
#include <optional>
#include <string>

#include "values.h"

namespace kestrel::tools {

constexpr std::uint8_t kEscapeKey = 0x1D;  // Ctrl-]

/* What one key of the user's terminal does. */
struct EscapeAction {
    enum class Kind : std::uint8_t {
        Key,   // goes to the board
        None,  // taken by a command being typed
        Quit,
        Fault,  // `fault` (sensor 0: every sensor, or the line)
        Help,   // show the list (`message` says why, if a key was wrong)
        Echo,   // show `message`: what is being typed
    };
    Kind kind = Kind::Key;
    std::uint8_t key = 0;
    FaultKind fault = FaultKind::Unplug;
    unsigned sensor = 0;
    std::string message;
};

class EscapeKeys {
  public:
    /* `sensors`: how many sensors the bus has, for checking N. */
    explicit EscapeKeys(unsigned sensors) : sensors_(sensors) {}
    EscapeAction feed(std::uint8_t byte);
    /* The list of commands, one per line, each ending in "\r\n" (raw terminal). */
    static std::string help();

  private:
    enum class State : std::uint8_t { Plain, Escape, Number };
    State state_ = State::Plain;
    FaultKind pending_ = FaultKind::Unplug;
    std::string number_;
    unsigned sensors_;
};

}  // namespace kestrel::tools

#endif
