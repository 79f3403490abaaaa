// kestrel-reliability's two runs as its command line asked for them: the
// figures on stdout, into the document's section and the CSV file.
#ifndef KESTREL_RELIABILITY_RUNS_H
#define KESTREL_RELIABILITY_RUNS_H

#include "options.h"

namespace kestrel::reliability {

/* The exit status: 0 every case acceptable (every pass accounted for), 1
 * otherwise. Throws std::runtime_error when the run cannot be made or its
 * figures not written. */
int campaign_run(const Options &o);
int soak_run(const Options &o);

}  // namespace kestrel::reliability

#endif
