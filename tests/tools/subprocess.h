// Runs a program with its stdin from a string and its stdout/stderr captured,
// killed if it outlives a limit (so no test waits for ever on it).
#ifndef KESTREL_TEST_SUBPROCESS_H
#define KESTREL_TEST_SUBPROCESS_H

#include <cstddef>
#include <string>
#include <vector>

namespace kestrel::test {

struct ProcessResult {
    int exit_code = -1;  // -1: killed at the time limit or by a signal
    int signal = 0;
    bool timed_out = false;
    bool over_memory = false;     // killed for passing RunSpec::max_rss_kb
    std::size_t peak_rss_kb = 0;  // largest resident size seen (sampled every few ms)
    std::string out, err;
};

/* stdin is a pipe holding `input` and then EOF. */
ProcessResult run_process(const std::vector<std::string> &argv, const std::string &input = "",
                          double limit_seconds = 60.0);

struct RunSpec {
    std::vector<std::string> argv;
    std::string input;        // piped into stdin, then EOF
    std::string stdin_path;   // instead: stdin opened from this file
    std::string stdout_path;  // instead of captured: stdout opened (for writing) on this file
    std::string stderr_path;  // likewise for stderr
    double limit_seconds = 60.0;
    std::size_t max_rss_kb = 0;  // killed once its resident size passes this (0: no bound)
    int signal = 0;              // sent once, signal_after_seconds into the run (0: none)
    double signal_after_seconds = 0;
    bool stdout_unread = false;  // stdout a pipe that is never read: it fills, and the writer blocks
};
ProcessResult run_process(const RunSpec &spec);

}  // namespace kestrel::test

#endif
