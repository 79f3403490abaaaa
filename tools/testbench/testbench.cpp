/*
 * Puts firmware, a simulated board, its 1-Wire parts and a console capture together as one bench.
 * The Bench owns them: the console listens from construction, parts are attached through
 * add_part(), and start() then brings up the firmware, either the host build or the emulator with
 * an ELF image. A bench runs firmware once, and teardown goes the other way round, firmware first.
 */
#include "testbench.h"

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

#include "host/host_target.h"
#include "onewire/bus.h"
#include "onewire/families.h"
#ifdef KESTREL_TESTBENCH_EMU
#include "emu/emu_target.h"
#endif

namespace kestrel::testbench {

const char *to_string(Platform p) {
    return p == Platform::Host ? "host" : "emu";
}

std::string image_path() {
    // The environment overrides the path built in, even when it is set to an empty string.
    if (const char *env = std::getenv("KESTREL_ELF")) return env;
#ifdef KESTREL_ELF_PATH
    return KESTREL_ELF_PATH;
#else
    return "";
#endif
}

bool emu_available() {
#ifdef KESTREL_TESTBENCH_EMU
    struct stat st;
    // Only asks whether something exists at the path; a damaged image shows up later, when it is
    // loaded.
    return !image_path().empty() && ::stat(image_path().c_str(), &st) == 0;
#else
    return false;
#endif
}

std::vector<Platform> available_platforms() {
    // Every platform the build has, image or not: test discovery lists the cases
    // once, at link time, so an image built later would otherwise leave the
    // emulator's half of a suite out without a word. A missing image fails them.
    std::vector<Platform> v{Platform::Host};
#ifdef KESTREL_TESTBENCH_EMU
    v.push_back(Platform::Emu);
#endif
    return v;
}

std::unique_ptr<sim::Target> make_target(Platform platform, sim::Board &board) {
    if (platform == Platform::Host) return std::make_unique<host::HostRunner>(board);
#ifdef KESTREL_TESTBENCH_EMU
    if (!emu_available())
        throw std::runtime_error(
            "no firmware image at '" + image_path() +
            "': build it first (cmake --preset target && cmake --build --preset target)");
    // Loaded once for every run of the process.
    static const emu::ElfImage image = emu::ElfImage::load(image_path());
    return std::make_unique<emu::EmuTarget>(board, image);
#else
    throw std::runtime_error("this build has no emulator");
#endif
}

Console::Console(sim::Uart0 &uart, History history) : uart_(uart), history_(history) {
    subscription_ = uart_.on_tx_byte([this](const sim::UartFrame &f) {
        all_.push_back(static_cast<char>(f.data));
        // One time per byte, so times_[i] belongs to all_[i]. With Forget no times are kept, as
        // take() empties the text they would index.
        if (history_ == History::Keep) times_.push_back(f.end);
        last_at_ = f.end;
        received_++;
    });
}

std::string Console::take() {
    if (history_ == History::Forget) {
        std::string s;
        s.swap(all_);
        return s;
    }
    // The text stays and only the mark moves: after "abc" was taken and "de" has come, this
    // returns "de", while positions in the full output stay valid.
    std::string s = all_.substr(taken_);
    taken_ = all_.size();
    return s;
}

Bench::Bench(Platform platform, Console::History history)
    : platform_(platform), board_(std::make_unique<sim::Board>()) {
    console_ = std::make_unique<Console>(board_->uart0(), history);
}

Bench::Bench(Platform platform, std::vector<sim::Ds18b20Config> sensors,
             const std::function<void(Bench &)> &setup)
    : Bench(platform) {
    // Parts go on the bus and `setup` runs before the firmware starts, so its first search or
    // reset already finds them.
    for (const auto &cfg : sensors) add_part(cfg);
    if (setup) setup(*this);
    start();
}

void Bench::start(const TargetFactory &make) {
    // Holds even after the firmware was stopped. The flag is set only once a target exists, so a
    // start that threw may be tried again.
    if (ever_started_) throw std::logic_error("the bench's firmware has started before");
    std::unique_ptr<sim::Target> t = make ? make(*board_) : make_target(platform_, *board_);
    if (!t) throw std::runtime_error("no firmware to run");
    target_ = std::move(t);
    ever_started_ = true;
}

Bench::~Bench() {
    // The firmware goes first, while the parts and the console it works with still exist; those
    // then detach while the board is still there.
    stop();
    sensors_.clear();
    console_.reset();
}

namespace {

sim::Ds18b20 *thermometer(sim::Part &p) {
    return dynamic_cast<sim::Ds18b20 *>(&p);
}

}  // namespace

sim::Ds18b20 &Bench::sensor(std::size_t i) {
    // An index out of range throws std::out_of_range from at(), which is why the message below can
    // use plain indexing.
    sim::Ds18b20 *t = thermometer(*sensors_.at(i));
    if (!t)
        throw std::logic_error("part " + std::to_string(i + 1) + " (" + sensors_[i]->name() +
                               ") is no thermometer");
    return *t;
}

const sim::Ds18b20 &Bench::sensor(std::size_t i) const {
    return const_cast<Bench *>(this)->sensor(i);
}

sim::Part &Bench::add_part(const sim::PartConfig &cfg) {
    std::unique_ptr<sim::Part> p = sim::make_part(board_->clock(), cfg);
    // configs_ and sensors_ grow together and share their indices; replace_sensor() needs that to
    // build the same part again.
    configs_.push_back(cfg);
    sensors_.push_back(std::move(p));
    board_->onewire().attach(*sensors_.back());
    return *sensors_.back();
}

sim::Ds18b20 &Bench::add_sensor(const sim::Ds18b20Config &cfg) {
    // Made before it is added: a family of another kind leaves the bench as it was.
    if (!thermometer(*sim::make_part(board_->clock(), cfg)))
        throw std::logic_error("add_sensor: " + sim::to_hex(sim::rom_from_seed(cfg.seed, cfg.family)) +
                               " is no thermometer");
    add_part(cfg);
    return sensor(sensor_count() - 1);
}

// Compares in the form the console prints, so text from the firmware's list can be passed as it
// stands; -1 if no part has that ROM.
int Bench::sensor_of(const std::string &hex) const {
    for (std::size_t i = 0; i < sensors_.size(); i++) {
        if (sim::console_hex(sensors_[i]->rom()) == hex) return int(i);
    }
    return -1;
}

void Bench::replace_sensor(std::size_t i) {
    // The old part must be off the bus before its successor comes, since the same configuration is
    // used for both. References from sensor(i) are no longer valid after this.
    sensors_.at(i).reset();  // unplugs it
    sensors_[i] = sim::make_part(board_->clock(), configs_[i]);
    board_->onewire().attach(*sensors_[i]);
}

Memory Bench::memory() const {
    Memory m;
#ifdef KESTREL_TESTBENCH_EMU
    // Goes by the target actually running, not by platform_, because start() may have been given a
    // factory of its own.
    if (auto *e = dynamic_cast<emu::EmuTarget *>(target_.get())) {
        const emu::MemoryUse u = e->emulator().memory_use();
        m.stack_known = u.stack_known;
        m.stack_used = u.stack_used;
        m.stack_reserved = u.stack_top - u.stack_limit;
        m.heap_known = u.heap_known;
        m.heap_used = u.heap_break;
        m.heap_reserved = u.heap_end - u.heap_start;
        return m;
    }
#endif
    if (platform_ != Platform::Host) return m;  // an image in a program's own target: unknown here
    // The host build reports its heap only; the stack fields keep their defaults.
    m.heap_known = true;
    m.heap_used = static_cast<std::uint32_t>(host::FirmwareHeap::used());
    m.heap_reserved = static_cast<std::uint32_t>(host::FirmwareHeap::kSize);
    return m;
}

}  // namespace kestrel::testbench
