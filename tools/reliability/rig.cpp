/*
 * Builds a simulated board with its 1-Wire sensors and runs the firmware on it, in the host runner
 * or the emulator as the Platform says. The constructor hooks the UART output, attaches the
 * sensors and creates the target last, so nothing the firmware sends is missed. From then on each
 * transmitted byte lands in output_, with its end time at the same index in output_times_.
 */
#include "rig.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "board/uart0.h"
#include "host_target.h"
#include "onewire/bus.h"
#ifdef KESTREL_RELIABILITY_EMU
#include "emu_target.h"
#endif

namespace kestrel::reliability {

const char *to_string(Platform p) {
    return p == Platform::Host ? "host" : "emu";
}

std::string image_path() {
    if (const char *env = std::getenv("KESTREL_ELF")) return env;
#ifdef KESTREL_ELF_PATH
    return KESTREL_ELF_PATH;
#else
    return "";
#endif
}

bool emu_available() {
#ifdef KESTREL_RELIABILITY_EMU
    struct stat st;
    return !image_path().empty() && ::stat(image_path().c_str(), &st) == 0;
#else
    return false;
#endif
}

Rig::Rig(Platform platform, std::vector<sim::Ds18b20Config> sensors)
    : platform_(platform), board_(std::make_unique<sim::Board>()), configs_(std::move(sensors)) {
    subscription_ = board_->uart0().on_tx_byte([this](const sim::UartFrame &f) {
        output_.push_back(static_cast<char>(f.data));
        output_times_.push_back(f.end);
        last_output_at_ = f.end;
    });
    for (const auto &cfg : configs_) {
        sensors_.push_back(std::make_unique<sim::Ds18b20>(board_->clock(), cfg));
        board_->onewire().attach(*sensors_.back());
    }
    if (platform == Platform::Host) {
        target_ = std::make_unique<host::HostRunner>(*board_);
    } else {
#ifdef KESTREL_RELIABILITY_EMU
        // Static, so the image is loaded once per process and shared by later emulator rigs; a
        // KESTREL_ELF changed after the first one has no effect here.
        static const emu::ElfImage image = emu::ElfImage::load(image_path());
        target_ = std::make_unique<emu::EmuTarget>(*board_, image);
#else
        std::fprintf(stderr, "kestrel reliability: this build has no emulator\n");
        std::abort();
#endif
    }
}

Rig::~Rig() {
    // The target goes first because it runs on the board, then the sensors on its line, then the
    // output callback, which points at this object. board_ itself is freed after this body.
    target_.reset();
    sensors_.clear();
    board_->uart0().unsubscribe(subscription_);
}

int Rig::sensor_of(const std::string &hex) const {
    for (std::size_t i = 0; i < sensors_.size(); i++) {
        if (console_hex(sensors_[i]->rom()) == hex) return int(i);
    }
    return -1;
}

void Rig::replace_sensor(std::size_t i) {
    // Any pointer or reference taken from sensor(i) earlier dangles from here on.
    sensors_[i].reset();  // unplugs it
    sensors_[i] = std::make_unique<sim::Ds18b20>(board_->clock(), configs_[i]);
    board_->onewire().attach(*sensors_[i]);
}

void Rig::type(const std::string &keys) {
    board_->uart0().feed(keys);
}

Memory Rig::memory() const {
    Memory m;
#ifdef KESTREL_RELIABILITY_EMU
    if (platform_ == Platform::Emu) {
        const auto &e = static_cast<const emu::EmuTarget &>(*target_);
        const emu::MemoryUse u = const_cast<emu::EmuTarget &>(e).emulator().memory_use();
        m.stack_known = u.stack_known;
        m.stack_used = u.stack_used;
        m.stack_reserved = u.stack_top - u.stack_limit;
        m.heap_known = u.heap_known;
        m.heap_used = u.heap_break;
        m.heap_reserved = u.heap_end - u.heap_start;
        return m;
    }
#endif
    // The host build can't tell its stack, so stack_known stays false and within() checks the heap
    // alone.
    m.heap_known = true;
    m.heap_used = static_cast<std::uint32_t>(host::FirmwareHeap::used());
    m.heap_reserved = static_cast<std::uint32_t>(host::FirmwareHeap::kSize);
    return m;
}

}  // namespace kestrel::reliability
