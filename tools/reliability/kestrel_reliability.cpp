// kestrel-reliability: the long fault campaign and the long soak, with their
// figures written into docs/reliability.md.
//
//   kestrel-reliability campaign [--platform host|emu] [--points N] [--scale X] [--command KEY]...
//                                [--jobs N] [--doc FILE] [--verbose]
//   kestrel-reliability soak [--platform host|emu] [--hours H | --minutes M] [--seed N]
//                            [--fault-gap S] [--faults KIND]... [--no-faults] [--doc FILE]
//   both: [--csv FILE] the figures as CSV too; --version
//
// On a terminal, stderr shows the progress and an estimate of the time left.
//
// Exit status: 0 every case acceptable (campaign) or every pass accounted for
// (soak), 1 otherwise, 2 bad usage, 3 the run could not be made or its figures
// not written.
//
// The options are read in options.cpp, the campaign shared out over threads in
// pool.cpp, each run assembled in runs.cpp and its figures written in report.cpp.
#include <cstdio>
#include <exception>

#include "options.h"
#include "runs.h"

using namespace kestrel::reliability;

int main(int argc, char **argv) {
    Options o;
    if (const auto status = parse_options(argc, argv, o)) return *status;
    try {
        return o.mode == Options::Mode::Campaign ? campaign_run(o) : soak_run(o);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kestrel-reliability: %s\n", e.what());
        return 3;
    }
}
