/*
 * The front-end's contact with the operating system: the user's terminal in
 * raw mode (restored on every way out, signals included), the signals that end
 * a run, and the pseudo-terminal of --pty.
 */
#ifndef KESTREL_TOOLS_TERMINAL_H
#define KESTREL_TOOLS_TERMINAL_H

#include <termios.h>

#include <string>

namespace kestrel::tools {

/* SIGINT, SIGTERM, SIGHUP and SIGQUIT ask the run to stop (a second one ends the
 * process at once); SIGPIPE is ignored; a crash restores the terminal before
 * the process dies of it. */
void install_signal_handlers();
/* The signal that asked the run to stop, or 0. */
int stop_signal();

/* Puts a terminal into raw mode (no echo, no line editing, no signals from
 * keys: Ctrl-C arrives as 0x03, no output processing: the board's bytes reach
 * the screen as they are) and restores it when destroyed, at a signal or at a
 * crash. One at a time. */
class RawTerminal {
  public:
    explicit RawTerminal(int fd);
    ~RawTerminal();
    RawTerminal(const RawTerminal &) = delete;
    RawTerminal &operator=(const RawTerminal &) = delete;
    bool active() const { return active_; }

  private:
    int fd_;
    bool active_ = false;
    termios saved_{};
};

/* The master side of a pseudo-terminal whose slave (/dev/pts/N) a serial
 * program opens as it would the board's USB serial port. The slave is raw
 * from the start; the master never blocks. */
class Pty {
  public:
    /* Throws std::runtime_error saying why it cannot be opened. */
    Pty();
    ~Pty();
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    const std::string &path() const { return path_; }
    int fd() const { return fd_; }
    /* A client has the slave open. Before the first client and after the last
     * one closed, output is dropped, as a board's output is when no terminal
     * listens. */
    bool client_attached();
    /* The bit rate the client set on its side (0 if none is known). */
    double client_baud() const;
    /* Sends what it can without blocking; the rest is dropped. */
    void write(const std::string &bytes);
    /* Reads at most `limit` bytes of what is waiting (nothing when no client is
     * attached); the rest stays in the pseudo-terminal, whose writer blocks
     * once it is full. */
    std::string read(std::size_t limit);

  private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace kestrel::tools

#endif
