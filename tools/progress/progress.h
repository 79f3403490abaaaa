/*
 * Where a long run is, told on stderr: on a terminal one line redrawn in place
 * (the share done, what that is, the time elapsed and left); on anything else
 * (a CI log, a file) a line of its own every minute or so of wall time, so a
 * log that runs for hours is never silent for long; nothing with -q.
 *
 *   tools::ProgressMeter meter("kestrel-sim", tools::progress_mode(STDERR_FILENO, quiet));
 *   while (...) meter.update(share, [&] { return "12 s of 60 s of virtual time"; });
 *   meter.finish();
 *
 * The clock is the caller's to give, so a test decides when a heartbeat is due.
 */
#ifndef KESTREL_TOOLS_PROGRESS_H
#define KESTREL_TOOLS_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace kestrel::tools {

enum class ProgressMode : std::uint8_t {
    Off,        // -q
    Terminal,   // one line redrawn in place
    Heartbeat,  // a line every heartbeat interval
};

/* Off when quiet, Terminal when fd is a terminal, else Heartbeat. */
ProgressMode progress_mode(int fd, bool quiet);

/* "45 s", "3 min 20 s", "2 h 5 min": a length of time, rounded to the second. */
std::string length_text(double seconds);
/* "about 3 min 20 s left" from the share done so far and the time it took. */
std::string time_left(double done_share, double elapsed_seconds);
/* "WHERE (20 %), 1 min 0 s elapsed, about 4 min 0 s left". */
std::string progress_text(const std::string &where, double done_share, double elapsed_seconds);

class ProgressMeter {
  public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;
    static constexpr Clock::duration kHeartbeat = std::chrono::seconds(60);
    static constexpr Clock::duration kRedraw = std::chrono::milliseconds(250);

    ProgressMeter(std::string program, ProgressMode mode, std::FILE *out = stderr,
                  Clock::duration heartbeat = kHeartbeat, Now now = Clock::now);
    ~ProgressMeter() { finish(); }
    ProgressMeter(const ProgressMeter &) = delete;
    ProgressMeter &operator=(const ProgressMeter &) = delete;

    /* The run has done `share` (0 to 1) of its work; `where` says what that is
     * in words and is only called when a line is due, so this is cheap to call
     * at every turn of a loop. */
    void update(double share, const std::function<std::string()> &where);
    /* A line of its own (a checkpoint's figures), above the redrawn line on a
     * terminal; nothing when off. */
    void note(const std::string &line);
    /* Other output is about to reach the same terminal: the redrawn line goes
     * (the next update that is due draws it again). */
    void interrupt();
    /* The run is over: the redrawn line goes, nothing more is written. */
    void finish();

    ProgressMode mode() const { return mode_; }

  private:
    void write(const std::string &text);

    std::string program_;
    ProgressMode mode_;
    std::FILE *out_;
    Clock::duration heartbeat_;
    Now now_;
    Clock::time_point began_, next_;
    bool drawn_ = false;
    bool finished_ = false;
};

}  // namespace kestrel::tools

#endif
