// Shared helpers of the emulator tests: the test images and a board to run them on.
#ifndef KESTREL_TESTS_EMU_SUPPORT_H
#define KESTREL_TESTS_EMU_SUPPORT_H

#include <memory>
#include <string>

#include "board/board.h"
#include "emu/emulator.h"

namespace kestrel::emu::test {

inline std::string test_image_path(const std::string &name) {
    return std::string(KESTREL_TEST_IMAGES) + "/" + name + ".elf";
}
inline ElfImage test_image(const std::string &name) {
    return ElfImage::load(test_image_path(name));
}

/* A board, and the emulator running one of the test images on it. */
struct EmulatedImage {
    explicit EmulatedImage(const std::string &image, Options options = {})
        : board(std::make_unique<sim::Board>()),
          emu(std::make_unique<Emulator>(*board, test_image(image), options)) {}
    std::unique_ptr<sim::Board> board;
    std::unique_ptr<Emulator> emu;

    std::uint32_t sym(const char *name) const { return emu->image().address_of(name).value(); }
    /* Runs to the breakpoint at a symbol; false if the run stopped otherwise. */
    bool run_to(const char *name, sim::Nanos limit = 10 * sim::kMs) {
        const std::uint32_t a = emu->add_breakpoint(name);
        const bool hit = emu->run_until(emu->now() + limit) == StopReason::Breakpoint && emu->pc() == a;
        emu->remove_breakpoint(a);
        return hit;
    }
};

}  // namespace kestrel::emu::test

#endif
