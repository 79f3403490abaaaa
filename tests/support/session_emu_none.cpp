// Test sessions in a build without the emulator: only the host platform exists.
#include <cstdio>
#include <cstdlib>

#include "session_emu.h"

namespace kestrel::test {
bool emu_available() {
    return false;
}
std::unique_ptr<sim::Target> make_emu_target(sim::Board &) {
    std::fprintf(stderr, "this build has no emulator\n");
    std::abort();
}
}  // namespace kestrel::test
