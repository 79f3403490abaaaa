// Shared helpers of the emulator tests: the test images and a board to run them on.
#ifndef KESTREL_TESTS_EMU_SUPPORT_H
#define KESTREL_TESTS_EMU_SUPPORT_H

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/uart0.h"
#include "emu/cycle_model.h"
#include "emu/emulator.h"
#include "onewire/bus.h"
#include "onewire/ds18b20.h"

namespace kestrel::emu::test {

inline std::string test_image_path(const std::string &name) {
    return std::string(KESTREL_TEST_IMAGES) + "/" + name + ".elf";
}
inline ElfImage test_image(const std::string &name) {
    return ElfImage::load(test_image_path(name));
}

/* Flash for hand-assembled code: halfwords put at an address, BLs (short ones:
 * J1 = J2 = 1); each returns the address after what it put. */
struct ThumbFlash {
    std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(kFlashSize, 0xFF);
    std::uint32_t put(std::uint32_t at, std::initializer_list<std::uint16_t> halves) {
        for (std::uint16_t h : halves) {
            flash[at++] = static_cast<std::uint8_t>(h);
            flash[at++] = static_cast<std::uint8_t>(h >> 8);
        }
        return at;
    }
    std::uint32_t bl(std::uint32_t at, std::uint32_t to) {
        const std::int32_t off = static_cast<std::int32_t>(to - (at + 4)) >> 1;
        const auto imm = static_cast<std::uint32_t>(off);
        return put(at, {static_cast<std::uint16_t>(0xF000 | (off < 0 ? 0x400 : 0) | ((imm >> 11) & 0x3FF)),
                        static_cast<std::uint16_t>(0xF800 | (imm & 0x7FF))});
    }
    std::uint32_t word(std::uint32_t at, std::uint32_t w) {
        return put(at, {static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(w >> 16)});
    }
    CodeMemory mem() const { return CodeMemory{flash.data(), nullptr}; }
};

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

/* A board that keeps what a comparison of two runs needs: each console byte
 * with the start of its frame, and every line event; two DS18B20s seeded from
 * `seed` and `seed` + 1. */
class RecordedBoard {
  public:
    explicit RecordedBoard(std::uint64_t seed) {
        auto &recorder = board.onewire().recorder();
        recorder.set_keep_edges(true);
        recorder.set_history_limit(0);
        for (std::uint64_t i = 0; i < 2; ++i) {
            sim::Ds18b20Config cfg;
            cfg.seed = seed + i;
            sensors_.push_back(std::make_unique<sim::Ds18b20>(board.clock(), cfg));
            board.onewire().attach(*sensors_.back());
        }
    }
    /* Every line event so far, one a line: kind, time, who, drive, level. */
    std::string line_events() {
        auto &recorder = board.onewire().recorder();
        recorder.flush();
        std::string out;
        for (const sim::LineEvent &e : recorder.edges()) {
            out += std::to_string(static_cast<int>(e.kind)) + " " + std::to_string(e.t) + " " +
                   std::to_string(e.who) + " " + std::to_string(static_cast<int>(e.drive)) + " " +
                   std::to_string(e.level) + "\n";
        }
        return out;
    }

    sim::Board board;
    std::string console;

  private:
    sim::Uart0::Subscription tx_ = board.uart0().on_tx_byte([this](const sim::UartFrame &f) {
        console += std::to_string(f.start) + " " + std::to_string(f.data) + "\n";
    });
    std::vector<std::unique_ptr<sim::Ds18b20>> sensors_;
};

}  // namespace kestrel::emu::test

#endif
