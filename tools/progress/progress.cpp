/*
 * Words and paces the progress line of a long run. The text helpers build on each other, from a
 * length of time up to the whole line. ProgressMeter::update returns early until next_ is due,
 * then writes and moves next_ on. drawn_ remembers that a redrawn line is on the screen, so that
 * note, interrupt and finish erase only what is there.
 */
#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace kestrel::tools {

ProgressMode progress_mode(int fd, bool quiet) {
    if (quiet) return ProgressMode::Off;
    return ::isatty(fd) == 1 ? ProgressMode::Terminal : ProgressMode::Heartbeat;
}

// Rounds before the unit is chosen, so 59.6 s reads "1 min 0 s" and not "60 s"; a negative length
// gives "0 s".
std::string length_text(double seconds) {
    const long s = seconds > 0 ? static_cast<long>(seconds + 0.5) : 0;
    char buf[64];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%ld h %ld min", s / 3600, (s % 3600) / 60);
    else if (s >= 60)
        std::snprintf(buf, sizeof buf, "%ld min %ld s", s / 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%ld s", s);
    return buf;
}

std::string time_left(double done_share, double elapsed_seconds) {
    if (!(done_share > 0)) return "time left unknown yet";
    return "about " + length_text(elapsed_seconds * (1.0 - done_share) / done_share) + " left";
}

std::string progress_text(const std::string &where, double done_share, double elapsed_seconds) {
    const double share = std::clamp(done_share, 0.0, 1.0);
    char percent[16];
    // Rounded down, so 99.9 % done still shows 99 %.
    std::snprintf(percent, sizeof percent, "%.0f %%", std::floor(share * 100.0));
    return where + " (" + percent + "), " + length_text(elapsed_seconds) + " elapsed, " +
           time_left(share, elapsed_seconds);
}

ProgressMeter::ProgressMeter(std::string program, ProgressMode mode, std::FILE *out,
                             Clock::duration heartbeat, Now now)
    : program_(std::move(program)), mode_(mode), out_(out), heartbeat_(heartbeat), now_(std::move(now)) {
    began_ = now_();
    next_ = began_ + (mode_ == ProgressMode::Terminal ? kRedraw : heartbeat_);
}

void ProgressMeter::write(const std::string &text) {
    std::fputs(text.c_str(), out_);
    std::fflush(out_);
}

void ProgressMeter::update(double share, const std::function<std::string()> &where) {
    if (mode_ == ProgressMode::Off || finished_) return;
    const Clock::time_point now = now_();
    if (now < next_) return;
    const double elapsed = std::chrono::duration<double>(now - began_).count();
    const std::string line = program_ + ": " + progress_text(where(), share, elapsed);
    if (mode_ == ProgressMode::Terminal) {
        // Erase to the end of the line: the new text may be shorter.
        write("\r" + line + "\033[K");
        drawn_ = true;
        next_ = now + kRedraw;
    } else {
        write(line + "\n");
        // The next one a whole interval on, however late this one came.
        next_ = now + heartbeat_;
    }
}

void ProgressMeter::note(const std::string &line) {
    if (mode_ == ProgressMode::Off || finished_) return;
    interrupt();
    write(program_ + ": " + line + "\n");
}

// Only terminal mode sets drawn_, so a log gets no escape sequences.
void ProgressMeter::interrupt() {
    if (!drawn_) return;
    write("\r\033[K");
    drawn_ = false;  // drawn again at the next update that is due: at most kRedraw apart
}

void ProgressMeter::finish() {
    if (finished_) return;
    interrupt();
    finished_ = true;
}

}  // namespace kestrel::tools
