/*
 * The end of a small program's command line (kestrel-board, kestrel-capture):
 * its --version flag, the parse, and the answers that end the run there.
 */
#ifndef KESTREL_TOOLS_CLI_PARSE_H
#define KESTREL_TOOLS_CLI_PARSE_H

#include <CLI/CLI.hpp>
#include <optional>

namespace kestrel::tools {

/* Adds --version ("PROGRAM VERSION") and parses: nullopt to go on, else the exit
 * status: 0 after --help or --version (on stdout), 2 for a bad command line
 * ("PROGRAM: why (see --help)" on stderr). */
std::optional<int> parse_or_exit(CLI::App &app, int argc, char **argv, const char *program);

}  // namespace kestrel::tools

#endif
