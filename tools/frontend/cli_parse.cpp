/*
 * Runs a CLI11 parse and turns the exceptions that end it into an exit status; help and version
 * are caught before ParseError, their base class, which would otherwise report them as a bad
 * command line.
 */
#include "cli_parse.h"

#include <cstdio>
#include <string>

#include "kestrel_version.h"

namespace kestrel::tools {

std::optional<int> parse_or_exit(CLI::App &app, int argc, char **argv, const char *program) {
    app.set_version_flag("--version", std::string(program) + " " + KESTREL_VERSION);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::CallForVersion &e) {
        std::puts(e.what());
        return 0;
    } catch (const CLI::ParseError &e) {
        std::fprintf(stderr, "%s: %s (see --help)\n", program, e.what());
        return 2;
    }
    return std::nullopt;
}

}  // namespace kestrel::tools
