// Test sessions on the real image: kestrel.elf in the emulator, on the same board.
#include <sys/stat.h>

#include <cstdlib>

#include "emu_target.h"
#include "session_emu.h"

namespace kestrel::test {

namespace {
std::string image_path() {
    if (const char *env = std::getenv("KESTREL_ELF")) return env;
    return KESTREL_ELF_PATH;
}
}  // namespace

bool emu_available() {
    struct stat st;
    return ::stat(image_path().c_str(), &st) == 0;
}

std::unique_ptr<sim::Target> make_emu_target(sim::Board &board) {
    static const emu::ElfImage image = emu::ElfImage::load(image_path());
    return std::make_unique<emu::EmuTarget>(board, image);
}

}  // namespace kestrel::test
