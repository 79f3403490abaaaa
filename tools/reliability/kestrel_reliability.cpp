// kestrel-reliability: the long fault campaign and the long soak, with their
// figures written into docs/reliability.md.
//
//   kestrel-reliability campaign [--platform host|emu] [--points N] [--scale X] [--command KEY]...
//                                [--jobs N] [--doc FILE] [--verbose]
//   kestrel-reliability soak [--platform host|emu] [--hours H | --minutes M] [--seed N]
//                            [--fault-gap S] [--faults KIND]... [--no-faults] [--doc FILE]
//   both: [--csv FILE] the figures as CSV too; [--shard K/N --results FILE] one shard of the run,
//         its results for merge; --version
//   kestrel-reliability merge FILES... [--doc FILE] [--csv FILE]   the shards' results as one run's
//
// On a terminal, stderr shows the progress and an estimate of the time left.
//
// Exit status: 0 every case acceptable (campaign) or every pass accounted for
// (soak), 1 otherwise (a shard: 0 once its results are written), 2 bad usage
// (merge: files that are not every shard of one run), 3 the run could not be
// made or its figures not written.
//
// The options are read in options.cpp, the campaign shared out over threads in
// pool.cpp, each run assembled in runs.cpp and its figures written in report.cpp.
#include <cstdio>
#include <exception>

#include "merge.h"
#include "options.h"
#include "runs.h"

using namespace kestrel::reliability;

int main(int argc, char **argv) {
    Options o;
    if (const auto status = parse_options(argc, argv, o)) return *status;
    try {
        switch (o.mode) {
            case Options::Mode::Campaign:
                return campaign_run(o);
            case Options::Mode::Soak:
                return soak_run(o);
            case Options::Mode::Merge:
                try {
                    return merge_run(o.merge_files, o.doc, o.csv);
                } catch (const std::runtime_error &e) {
                    // Files that are no one run's shards are bad input, not a failed run.
                    std::fprintf(stderr, "kestrel-reliability: %s\n", e.what());
                    return 2;
                }
        }
        return 3;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kestrel-reliability: %s\n", e.what());
        return 3;
    }
}
