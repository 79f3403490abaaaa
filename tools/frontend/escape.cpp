/*
 * Sorts the bytes of the user's terminal into keys for the board and commands for the front-end,
 * one byte per call of feed(). A three-state machine does it: plain bytes pass through, the escape
 * key makes the next byte a command, and the commands that take a sensor go on to number entry.
 * pending_ and number_ carry such a command from call to call until Enter completes it or another
 * byte drops it.
 */
#include "escape.h"

namespace kestrel::tools {

namespace {

constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint8_t kBackspace = 0x7F;
constexpr std::uint8_t kCtrlH = 0x08;

EscapeAction act(EscapeAction::Kind k, std::string message = {}) {
    EscapeAction a;
    a.kind = k;
    a.message = std::move(message);
    return a;
}

}  // namespace

std::string EscapeKeys::help() {
    return "escape keys, after Ctrl-]:\r\n"
           "  q or Ctrl-]   quit (Ctrl-C quits too)\r\n"
           "  u N Enter     unplug sensor N (no N: every sensor)\r\n"
           "  r N Enter     replug sensor N\r\n"
           "  p N Enter     power-on reset of sensor N\r\n"
           "  s             short the line to ground\r\n"
           "  o             open the short again\r\n"
           "  ?             this list\r\n"
           "N is the bus's sensor number (--sensors or scenario order, -v lists them), not the console's\r\n"
           "row: the console numbers its list in the order its search found the codes.\r\n";
}

EscapeAction EscapeKeys::feed(std::uint8_t byte) {
    switch (state_) {
        case State::Plain:
            if (byte == kEscapeKey) {
                state_ = State::Escape;
                return act(EscapeAction::Kind::Echo, "Ctrl-] ");
            }
            {
                // The action's default kind is Key, so only the byte needs filling in.
                EscapeAction a;
                a.key = byte;
                return a;
            }
        case State::Escape: {
            // Going back to Plain first means that one byte ends the escape, right or wrong; only
            // u, r and p set another state after it.
            state_ = State::Plain;
            switch (byte) {
                case 'q':
                case kEscapeKey:
                    return act(EscapeAction::Kind::Quit);
                case 's':
                case 'o': {
                    EscapeAction a = act(EscapeAction::Kind::Fault);
                    a.fault = byte == 's' ? FaultKind::Short : FaultKind::Unshort;
                    return a;
                }
                case 'u':
                case 'r':
                case 'p':
                    pending_ = byte == 'u'   ? FaultKind::Unplug
                               : byte == 'r' ? FaultKind::Replug
                                             : FaultKind::PowerOnReset;
                    // Digits stay behind after an earlier command and would otherwise come before
                    // the new ones.
                    number_.clear();
                    state_ = State::Number;
                    return act(EscapeAction::Kind::Echo, std::string(to_string(pending_)) + " ");
                case '?':
                case 'h':
                    return act(EscapeAction::Kind::Help);
                default:
                    return act(EscapeAction::Kind::Help, "not an escape key");
            }
        }
        case State::Number:
            // Three digits at most: a fourth matches no branch below and ends the command with the
            // help.
            if (byte >= '0' && byte <= '9' && number_.size() < 3) {
                number_ += static_cast<char>(byte);
                return act(EscapeAction::Kind::Echo, std::string(1, static_cast<char>(byte)));
            }
            // Backspace with no digits left also falls through to the end and drops the command.
            if ((byte == kBackspace || byte == kCtrlH) && !number_.empty()) {
                number_.pop_back();
                return act(EscapeAction::Kind::Echo, "\b \b");
            }
            if (byte == '\r' || byte == '\n') {
                state_ = State::Plain;
                EscapeAction a = act(EscapeAction::Kind::Fault);
                a.fault = pending_;
                // With no digits the sensor stays 0, which means every sensor. A typed 0 is below
                // the range and is refused, so it cannot be taken for that.
                if (!number_.empty()) {
                    const auto n = parse_integer(number_, 1, sensors_);
                    if (!n)
                        return act(EscapeAction::Kind::Help, "no sensor " + number_ + " (the bus has " +
                                                                 std::to_string(sensors_) + ")");
                    a.sensor = static_cast<unsigned>(*n);
                }
                return a;
            }
            // Whatever stopped the number is consumed, not passed to the board. Esc gets a short
            // note without the list.
            state_ = State::Plain;
            if (byte == kEsc) return act(EscapeAction::Kind::Echo, " (cancelled)\r\n");
            return act(EscapeAction::Kind::Help, "expected a sensor number and Enter");
    }
    return {};
}

}  // namespace kestrel::tools
