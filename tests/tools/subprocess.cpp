/*
 * Forks a child on three pipes, then feeds its stdin and drains its stdout and stderr from one
 * poll() loop, so that a full pipe on one does not stall the others. Each turn checks the signal
 * to send, the resident size and the deadline, in that order, before it waits. After the loop the
 * child is reaped under the same deadline and its status becomes the exit code or the signal.
 */
#include "subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>

namespace kestrel::test {

namespace {

/* VmRSS of a running process in kB (0 once it is gone). */
std::size_t resident_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // strtoull skips the blanks after the tag and stops at the unit: "VmRSS:   1234 kB" gives
        // 1234.
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string> &argv, const std::string &input,
                          double limit_seconds) {
    RunSpec spec;
    spec.argv = argv;
    spec.input = input;
    spec.limit_seconds = limit_seconds;
    return run_process(spec);
}

ProcessResult run_process(const RunSpec &spec) {
    const std::vector<std::string> &argv = spec.argv;
    // With a stdin file the input counts as empty, so the parent closes its end of the pipe at
    // once.
    const std::string &input = spec.stdin_path.empty() ? spec.input : std::string();
    ProcessResult r;
    int in[2], out[2], err[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) return r;
    const pid_t pid = ::fork();
    if (pid < 0) return r;
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        if (!spec.stdin_path.empty()) {
            // O_NONBLOCK lets a FIFO that has no writer yet open at once; the flag is cleared
            // right after, so the program's own reads block as usual.
            const int fd = ::open(spec.stdin_path.c_str(), O_RDONLY | O_NONBLOCK);
            if (fd < 0) ::_exit(126);
            ::fcntl(fd, F_SETFL, 0);
            ::dup2(fd, 0);
            ::close(fd);
        }
        if (!spec.stdout_path.empty()) {
            const int fd = ::open(spec.stdout_path.c_str(), O_WRONLY);
            if (fd < 0) ::_exit(126);
            ::dup2(fd, 1);
            ::close(fd);
        }
        if (!spec.stderr_path.empty()) {
            const int fd = ::open(spec.stderr_path.c_str(), O_WRONLY);
            if (fd < 0) ::_exit(126);
            ::dup2(fd, 2);
            ::close(fd);
        }
        // The child's copy of in[1] must go too, or its stdin would never reach EOF.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    ::signal(SIGPIPE, SIG_IGN);
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
    std::size_t written = 0;
    int to_child = in[1];
    if (input.empty()) {
        ::close(to_child);
        to_child = -1;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(spec.limit_seconds);
    // Under a memory bound the output is read in short turns, and the size checked at each.
    const int turn_ms = spec.max_rss_kb != 0 || spec.signal != 0 ? 5 : 1000;
    // An unread stdout is left out of the poll set but its read end stays open until after the
    // loop, so the child blocks on the full pipe instead of getting SIGPIPE.
    bool out_open = !spec.stdout_unread, err_open = true;
    const auto started = std::chrono::steady_clock::now();
    bool signalled = spec.signal == 0;
    while (out_open || err_open) {
        if (!signalled && std::chrono::steady_clock::now() - started >=
                              std::chrono::duration<double>(spec.signal_after_seconds)) {
            ::kill(pid, spec.signal);
            signalled = true;
        }
        if (spec.max_rss_kb != 0) {
            const std::size_t kb = resident_kb(pid);
            r.peak_rss_kb = std::max(r.peak_rss_kb, kb);
            if (kb > spec.max_rss_kb) {
                r.over_memory = true;
                ::kill(pid, SIGKILL);
                break;
            }
        }
        pollfd fds[3];
        int n = 0;
        if (out_open) fds[n++] = {out[0], POLLIN, 0};
        if (err_open) fds[n++] = {err[0], POLLIN, 0};
        if (to_child >= 0) fds[n++] = {to_child, POLLOUT, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            r.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        const int wait_ms = static_cast<int>(std::min<long long>(left.count(), turn_ms));
        if (::poll(fds, static_cast<nfds_t>(n), wait_ms) < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            // poll() reports POLLHUP and POLLERR unasked; the read or write below turns them into
            // EOF or an error.
            if (!fds[i].revents) continue;
            if (fds[i].fd == to_child) {
                const ssize_t w = ::write(to_child, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                // A child that closes its stdin early gives EPIPE here, as SIGPIPE is ignored: the
                // rest of the input is dropped and the run goes on.
                if (w < 0 || written == input.size()) {
                    ::close(to_child);
                    to_child = -1;
                }
                continue;
            }
            char buf[4096];
            const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            std::string &dst = fds[i].fd == out[0] ? r.out : r.err;
            if (got > 0) {
                dst.append(buf, static_cast<std::size_t>(got));
            } else {
                (fds[i].fd == out[0] ? out_open : err_open) = false;
            }
        }
    }
    if (to_child >= 0) ::close(to_child);
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    // The output pipes can close before the child exits, so its end is looked for every 10 ms
    // until the deadline.
    while (true) {
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid || (w < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() >= deadline || r.over_memory) {
            r.timed_out = !r.over_memory;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        ::usleep(10000);
    }
    // A run cut off by either limit keeps exit_code at -1, even if the child managed to exit
    // first.
    if (WIFEXITED(status) && !r.timed_out && !r.over_memory) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
}

}  // namespace kestrel::test
