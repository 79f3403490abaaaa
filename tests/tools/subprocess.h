// Runs a program with its stdin from a string and its stdout/stderr captured,
// killed if it outlives a limit (so no test waits for ever on it).
#ifndef KESTREL_TEST_SUBPROCESS_H
#define KESTREL_TEST_SUBPROCESS_H

#include <string>
#include <vector>

namespace kestrel::test {

struct ProcessResult {
    int exit_code = -1;  // -1: killed at the time limit or by a signal
    int signal = 0;
    bool timed_out = false;
    std::string out, err;
};

/* stdin is a pipe holding `input` and then EOF. */
ProcessResult run_process(const std::vector<std::string> &argv, const std::string &input = "",
                          double limit_seconds = 60.0);

}  // namespace kestrel::test

#endif
