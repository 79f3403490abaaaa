#include "session.h"

#include <gtest/gtest.h>

#include "host_target.h"
#include "session_emu.h"

namespace kestrel::test {

const char *to_string(Platform p) {
    return p == Platform::Host ? "host" : "emu";
}

std::vector<Platform> available_platforms() {
    std::vector<Platform> v{Platform::Host};
    if (emu_available()) v.push_back(Platform::Emu);
    return v;
}

Console::Console(sim::Board &board) : board_(board) {
    subscription_ = board_.uart0().on_tx_byte([this](const sim::UartFrame &f) {
        all_.push_back(static_cast<char>(f.data));
        last_at_ = f.end;
    });
}

Console::~Console() {
    board_.uart0().unsubscribe(subscription_);
}

std::string Console::take() {
    std::string s = all_.substr(taken_);
    taken_ = all_.size();
    return s;
}

Session::Session(Platform platform, const std::vector<sim::Ds18b20Config> &sensors,
                 const std::function<void(Session &)> &setup)
    : board_(std::make_unique<sim::Board>()) {
    console_ = std::make_unique<Console>(*board_);
    for (const auto &cfg : sensors) add_sensor(cfg);
    if (setup) setup(*this);
    if (platform == Platform::Host) {
        target_ = std::make_unique<host::HostRunner>(*board_);
    } else {
        target_ = make_emu_target(*board_);
    }
}

Session::~Session() {
    target_.reset();
    if (check_timing_) {
        auto &line = board_->onewire();
        line.recorder().flush();
        const auto &v = line.checker().violations();
        EXPECT_TRUE(v.empty()) << v.size() << " bus timing violations, first: " << v.front().describe();
    }
}

sim::Ds18b20 &Session::add_sensor(const sim::Ds18b20Config &cfg) {
    sensors_.push_back(std::make_unique<sim::Ds18b20>(board_->clock(), cfg));
    board_->onewire().attach(*sensors_.back());
    return *sensors_.back();
}

sim::Ds18b20Config sensor_config(std::uint64_t seed, double celsius) {
    sim::Ds18b20Config cfg;
    cfg.seed = seed;
    cfg.temperature = celsius;
    return cfg;
}

std::string Session::settle(sim::Nanos quiet, sim::Nanos limit) {
    const sim::Nanos start = now();
    const sim::Nanos step = sim::kMs;
    const std::size_t before = console_->all().size();
    while (now() - start < limit && !target_->halted()) {
        target_->run_for(step);
        const bool got_output = console_->all().size() != before;
        const sim::Nanos since = got_output ? now() - console_->last_byte_at() : now() - start;
        if (since >= quiet && board_->uart0().tx_idle()) break;
    }
    EXPECT_FALSE(target_->halted()) << target_->halt_reason();
    return console_->take();
}

std::string Session::key(std::string_view keys, sim::Nanos quiet, sim::Nanos limit) {
    console_->take();
    console_->type(keys);
    // The keys themselves take 1.04 ms each on the wire before anything can answer.
    target_->run_until(board_->uart0().rx_idle_at());
    return settle(quiet, limit);
}

std::string Session::run_for(sim::Nanos dt) {
    target_->run_for(dt);
    EXPECT_FALSE(target_->halted()) << target_->halt_reason();
    return console_->take();
}

std::string crlf(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

std::string menu_text() {
    return crlf(
        "\nMENU rizeni DS18B20\n"
        "\n"
        "m - vypis menu \n"
        "1 - ukaz teplotu vybraneho snimace \n"
        "2 - opakovany vypis teplot \n"
        "3 - zmen vybrany snimac \n"
        "4 - nacti snimace \n"
        "5 - zobraz nactene snimace \n"
        "6 - zmen mod vypisu 1 vs All \n"
        "7 - nahraj nastaveni do EEPROM \n"
        "8 - nastav 12b rozliseni \n"
        "9 - nastav 9b rozliseni \n");
}

}  // namespace kestrel::test
