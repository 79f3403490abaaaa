/*
 * A serial device as a USB serial bridge needs it for the board's console:
 * raw mode (no line editing, no CR/LF translation, no signals), no echo, no
 * flow control (neither RTS/CTS nor XON/XOFF: the console's bytes are all
 * data), 8 data bits, no parity, one stop bit, at the given bit rate. The
 * device's own settings come back when the port closes.
 */
#ifndef KESTREL_TOOLS_BOARD_SERIAL_PORT_H
#define KESTREL_TOOLS_BOARD_SERIAL_PORT_H

#include <termios.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kestrel::tools {

/* "PORT: why", one line: the port cannot be used (bad usage, exit 2). */
class SerialError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class SerialPort {
  public:
    /* Opens and sets up the device; SerialError if it is no serial device or
     * the rate is not one the system's serial drivers take. */
    SerialPort(const std::string &path, unsigned baud);
    ~SerialPort();
    SerialPort(const SerialPort &) = delete;
    SerialPort &operator=(const SerialPort &) = delete;

    const std::string &path() const { return path_; }
    unsigned baud() const { return baud_; }
    int fd() const { return fd_; }

    enum class Read : std::uint8_t { Data, Nothing, Closed };
    /* Appends what has arrived to `out`; Closed once the other side went away
     * (a bridge unplugged, a pseudo-terminal's owner gone). */
    Read read(std::string &out);
    /* Writes one byte (waiting at most `patience` for room); false if the port is gone or full. */
    bool write(std::uint8_t byte, std::chrono::milliseconds patience);

  private:
    std::string path_;
    unsigned baud_;
    int fd_ = -1;
    termios saved_{};
    bool restore_ = false;
};

}  // namespace kestrel::tools

#endif
