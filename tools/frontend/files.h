/*
 * The files a program reads and writes, looked at before anything runs: an
 * input must be a regular file of bounded size; an output must not be the same
 * file as an input or as another output, and its folder must exist and take it.
 * Shared by kestrel-sim, kestrel-emu, kestrel-record-bus and kestrel-reliability.
 */
#ifndef KESTREL_TOOLS_FILES_H
#define KESTREL_TOOLS_FILES_H

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::tools {

/* A file of a run and what names it in messages ("--vcd", "the scenario"). */
struct RunFile {
    std::string role;
    std::string path;
};

/* Reads the whole of a regular file of at most `limit` bytes into `out`, or
 * says why not ("PATH: why"); `kind` names what it should be ("a CSV table").
 * Opened without blocking and looked at before it is read: a FIFO cannot hold
 * the run up, a device cannot fill the memory. */
std::optional<std::string> read_regular_file(const std::string &path, const char *kind, std::size_t limit,
                                             std::string &out);

/* "N MiB". */
std::string mib(std::size_t bytes);

/* The first problem with the run's files as one line, or empty: an output that
 * is the same file as an input or as another output (the same device and
 * inode, or the same path where it does not exist yet; character devices such
 * as /dev/null may take several outputs), an output that is a directory or not
 * writable, or whose folder is missing or not writable. */
std::string check_run_files(const std::vector<RunFile> &inputs, const std::vector<RunFile> &outputs);

}  // namespace kestrel::tools

#endif
