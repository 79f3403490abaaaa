// The emulator side of test sessions: present when the build has the emulator and the image.
#ifndef KESTREL_TEST_SESSION_EMU_H
#define KESTREL_TEST_SESSION_EMU_H

#include <memory>

#include "board/board.h"
#include "target/target.h"

namespace kestrel::test {
bool emu_available();
std::unique_ptr<sim::Target> make_emu_target(sim::Board &board);
}  // namespace kestrel::test

#endif
