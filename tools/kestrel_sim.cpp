// kestrel-sim: the firmware's host build on the simulated board, with the
// console on this terminal (or a pseudo-terminal) and virtual sensors.
#include "frontend/frontend.h"

int main(int argc, char **argv) {
    return kestrel::tools::run_frontend(argc, argv, "kestrel-sim", kestrel::testbench::Platform::Host);
}
