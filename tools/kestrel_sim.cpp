// kestrel-sim: the firmware's host build on the simulated board, with the
// console on this terminal (or a pseudo-terminal) and virtual sensors.
#include <memory>

#include "frontend/frontend.h"
#include "host_target.h"

int main(int argc, char **argv) {
    return kestrel::tools::run_frontend(argc, argv, "kestrel-sim",
                                        [](kestrel::sim::Board &board, const kestrel::tools::Options &) {
                                            return std::make_unique<kestrel::host::HostRunner>(board);
                                        });
}
