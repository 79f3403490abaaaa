/*
 * Checks the files a run is to read and write, and reads input files whole within a size limit.
 * check_run_files() reduces each path to an identity and returns the first problem it finds: an
 * output that is also an input, two outputs in one file, or an output that cannot be written. It
 * opens and creates nothing, so its answer holds only for the moment of the call.
 * read_regular_file() works separately and refuses directories, pipes and devices. Both return
 * trouble as text; an empty string or an empty optional means success.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

namespace kestrel::tools {

namespace {

namespace fs = std::filesystem;

/* What makes two names one file: the inode where it exists, else the path. */
struct Identity {
    bool exists = false;
    bool device = false;  // a character device (/dev/null): any number of writers
    dev_t dev = 0;
    ino_t ino = 0;
    std::string path;  // absolute and normalised, for files not there yet

    // Links to one file share device and inode, so they match whatever their names. An existing
    // file never matches one that is not there yet.
    bool same(const Identity &o) const {
        if (exists != o.exists) return false;
        return exists ? dev == o.dev && ino == o.ino : path == o.path;
    }
};

Identity identity(const std::string &path) {
    Identity id;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        id.exists = true;
        id.device = S_ISCHR(st.st_mode);
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        return id;
    }
    std::error_code ec;
    // Resolves the part of the path that exists and normalises the rest, so different spellings of
    // one new file compare equal.
    const fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
    id.path = (ec ? fs::absolute(path, ec).lexically_normal() : p).string();
    return id;
}

std::string named(const RunFile &f) {
    return f.role + " '" + f.path + "'";
}

/* Why `f` cannot be written, or empty. */
std::string unwritable(const RunFile &f) {
    struct stat st {};
    if (::stat(f.path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return f.role + ": " + f.path + " is a directory";
        if (::access(f.path.c_str(), W_OK) != 0)
            return f.role + ": cannot write " + f.path + ": " + std::strerror(errno);
        return {};
    }
    // Only a missing name goes on to the folder checks; other errors, such as a path that runs
    // through a plain file, are reported as they are.
    if (errno != ENOENT) return f.role + ": cannot write " + f.path + ": " + std::strerror(errno);
    const fs::path parent = fs::path(f.path).parent_path();
    const std::string dir = parent.empty() ? "." : parent.string();
    if (::stat(dir.c_str(), &st) != 0)
        return f.role + ": cannot write " + f.path + ": the folder " + dir + " does not exist";
    if (!S_ISDIR(st.st_mode)) return f.role + ": cannot write " + f.path + ": " + dir + " is no folder";
    // Creating a file needs both write and search permission on its folder.
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        return f.role + ": cannot write " + f.path + ": the folder " + dir + ": " + std::strerror(errno);
    return {};
}

}  // namespace

std::string mib(std::size_t bytes) {
    // The shift rounds down: 1572864 bytes, one and a half MiB, reads as 1 MiB.
    return std::to_string(bytes >> 20) + " MiB";
}

std::optional<std::string> read_regular_file(const std::string &path, const char *kind, std::size_t limit,
                                             std::string &out) {
    // O_NONBLOCK keeps open() from waiting on a FIFO with no writer, so the type check can refuse
    // it. That check uses fstat() on the open descriptor, so the file checked is the file read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return path + ": cannot read: " + std::strerror(errno);
    struct stat st {};
    std::optional<std::string> why;
    if (::fstat(fd, &st) != 0) {
        why = path + ": cannot read: " + std::strerror(errno);
    } else if (S_ISDIR(st.st_mode)) {
        why = path + ": is a directory, not " + kind;
    } else if (S_ISFIFO(st.st_mode)) {
        why = path + ": is a FIFO, not a regular file (" + kind + ")";
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        why = path + ": is a device, not a regular file (" + kind + ")";
    } else if (!S_ISREG(st.st_mode)) {
        why = path + ": is not a regular file (" + kind + ")";
    } else if (static_cast<std::uint64_t>(st.st_size) > limit) {
        why = path + ": is larger than the " + mib(limit) + " that " + kind + " may have";
    }
    out.clear();
    char buf[65536];
    while (!why) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) why = path + ": cannot read: " + std::strerror(errno);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        // Checked again because the file may grow after fstat(). Exactly limit bytes are accepted;
        // one more sets why, which ends the loop.
        if (out.size() > limit)
            why = path + ": is larger than the " + mib(limit) + " that " + kind + " may have";
    }
    ::close(fd);
    // A failure part way through leaves no partial text for the caller.
    if (why) out.clear();
    return why;
}

std::string check_run_files(const std::vector<RunFile> &inputs, const std::vector<RunFile> &outputs) {
    std::vector<Identity> in, out;
    for (const RunFile &f : inputs) in.push_back(identity(f.path));
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const RunFile &f = outputs[i];
        // Added before the comparisons, so that out[i] is the identity of outputs[i].
        out.push_back(identity(f.path));
        for (std::size_t j = 0; j < inputs.size(); ++j) {
            if (out[i].same(in[j]))
                return f.role + ": '" + f.path + "' is the same file as " + named(inputs[j]) +
                       ": an input is never written over";
        }
        for (std::size_t j = 0; j < i; ++j) {
            // Several outputs may share a character device such as /dev/null; the input test above
            // makes no such exception.
            if (out[i].same(out[j]) && !out[i].device)
                return f.role + ": '" + f.path + "' is the same file as " + named(outputs[j]) +
                       ": two outputs in one file would mix";
        }
        if (std::string why = unwritable(f); !why.empty()) return why;
    }
    return {};
}

}  // namespace kestrel::tools
