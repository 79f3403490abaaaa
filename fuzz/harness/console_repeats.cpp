#include "console_repeats.h"

#include <algorithm>
#include <tuple>

#include "board/uart0.h"
#include "firmware_hooks.h"
#include "host/host_bus.h"
#include "onewire/bus.h"

namespace kestrel::fuzz {

namespace {

using sim::Nanos;

/* Longer than every timing window of the line (the longest, a reset's release
 * to the next fall, is 480 us): what the checker and the parts make of the
 * next fall no longer depends on when the last edge was. */
constexpr Nanos kLineStill = 1 * sim::kMs;

/* The board's ports the firmware sets: the pins of UART0 and of the 1-Wire line, their GPIO, the
 * clock gates and UART0's clock source. */
constexpr std::uint32_t kPlainRegisters[] = {
    0x40049004, 0x40049008,              // PORTA_PCR1, PCR2: UART0 RX, TX
    0x4004C000,                          // PORTD_PCR0: the 1-Wire line
    0x400FF0C0, 0x400FF0D4,              // GPIOD_PDOR, PDDR
    0x40048004, 0x40048034, 0x40048038,  // SIM_SOPT2, SCGC4, SCGC5
};

constexpr std::uint8_t kS1Rdrf = 0x20, kS1Or = 0x08;

template <class T>
void put(std::string &out, const T &v) {
    out.append(reinterpret_cast<const char *>(&v), sizeof v);
}
/* A time as its distance from now, either way. */
void put_time(std::string &out, Nanos t, Nanos now) {
    put(out, static_cast<std::int64_t>(t - now));
}

void append_uart(std::string &out, const sim::Uart0 &uart, Nanos now) {
    // D holds the last byte received. The firmware reads it only once RDRF or
    // OR is set, and only a new byte sets them, which replaces it: without
    // them its value is nothing the run depends on (and differs by the key).
    const bool d_read = (uart.peek(sim::Uart0::S1) & (kS1Rdrf | kS1Or)) != 0;
    for (unsigned r = 0; r < sim::Uart0::kRegisterCount; r++) {
        if (r != sim::Uart0::D || d_read) put(out, uart.peek(r));
    }
    const sim::Uart0::TxState tx = uart.tx_state();
    put(out, tx.busy);
    put(out, tx.buffered);
    put(out, tx.preamble);
    put(out, tx.routed);
    put(out, tx.buffered ? tx.waiting : std::uint8_t{0});
    if (tx.busy) {
        put(out, tx.frame.data);
        put_time(out, tx.frame.start, now);
        put_time(out, tx.frame.end, now);
        put(out, tx.frame.bit_rate);
        put(out, tx.frame.stop_bits);
        put(out, tx.frame.idle);
    }
    put(out, uart.rx_pending());
    // The IDLE flag still to come on (S1 shows it once it is on).
    const Nanos idle_due = uart.idle_flag_due();
    put(out, idle_due != UINT64_MAX && idle_due > now ? idle_due - now : Nanos{0});
}

void append_queue(std::string &out, const sim::Scheduler &clock) {
    struct Event {
        Nanos t;
        std::uint64_t order;
        const void *what;
    };
    std::vector<Event> events;
    events.reserve(clock.pending());
    clock.each_pending([&](Nanos t, std::uint64_t order, const void *what) {
        events.push_back({t, order, what});
    });
    // In the order they will run; the orders themselves only count up.
    std::sort(events.begin(), events.end(),
              [](const Event &a, const Event &b) { return std::tie(a.t, a.order) < std::tie(b.t, b.order); });
    put(out, events.size());
    for (const Event &e : events) {
        put_time(out, e.t, clock.now());
        put(out, e.what);
    }
}

}  // namespace

bool at_rest(sim::Board &board, const std::vector<sim::Ds18b20 *> &sensors) {
    const sim::OneWireLine &line = board.onewire();
    if (!line.level() || line.shorted() || line.master_drive() != sim::PinDrive::Released) return false;
    if (board.now() < line.last_event_at() + kLineStill) return false;
    for (const sim::Ds18b20 *s : sensors) {
        if (!s->quiet() || !s->waiting_for_reset() || s->converting() || s->copying()) return false;
    }
    return board.uart0().rx_pending() == 0;
}

void append_state(std::string &out, sim::Board &board, const std::vector<sim::Ds18b20 *> &sensors) {
    const Nanos now = board.now();
    host::append_firmware_state(out);
    if (const AddressList *list = firmware_list()) put(out, *list);

    append_uart(out, board.uart0(), now);
    for (const std::uint32_t addr : kPlainRegisters) {
        std::uint32_t value = 0;
        put(out, board.read_plain(addr, 4, &value));
        put(out, value);
    }
    append_queue(out, board.clock());
    for (const sim::Ds18b20 *s : sensors) {
        put(out, s->scratchpad());
        const sim::Ds18b20::Eeprom e = s->eeprom();
        put(out, e.th);
        put(out, e.tl);
        put(out, e.config);
        put(out, s->alarm());
        put(out, s->powered());
        // Not the generator of undefined bits: its draws show in a reading only
        // below 12 bits. None shown between two passes (the same count), the
        // run repeats with the generator a period's draws further on, which a
        // skip gives it (Repeats::draws).
        put(out, s->undefined_draws_shown());
    }
    put(out, board.onewire().checker().violation_count());
}

void draws_of(const std::vector<sim::Ds18b20 *> &sensors, std::vector<std::uint64_t> &out) {
    out.clear();
    for (const sim::Ds18b20 *s : sensors) out.push_back(s->undefined_draws());
}

void Repeats::key() {
    phase_ = Phase::Looking;
    used_ = 0;
}

bool Repeats::pass(const std::string &state, Nanos t, const std::vector<Sent> &sent, unsigned readings,
                   const std::vector<std::uint64_t> &draws) {
    if (phase_ != Phase::Looking) return false;
    for (std::size_t i = 0; i < used_; i++) {
        if (passes_[i].state != state) continue;
        Cycle c;
        c.period = t - passes_[i].t;
        c.readings = readings - passes_[i].readings;
        c.draws.reserve(draws.size());
        c.states.reserve(used_ - i);
        c.at.reserve(used_ - i);
        c.bytes.reserve(sent.size() - passes_[i].sent);
        for (std::size_t s = 0; s < draws.size(); s++) c.draws.push_back(draws[s] - passes_[i].draws[s]);
        for (std::size_t j = i; j < used_; j++) {
            c.states.push_back(std::move(passes_[j].state));
            c.at.push_back(passes_[j].t - passes_[i].t);
        }
        for (std::size_t b = passes_[i].sent; b < sent.size(); b++) {
            c.bytes.push_back({sent[b].data, sent[b].at - passes_[i].t});
        }
        used_ = 0;
        cycles_.push_back(std::move(c));
        prove(cycles_.back(), 0, t);
        return true;
    }
    for (const Cycle &c : cycles_) {
        for (std::size_t j = 0; j < c.states.size(); j++) {
            if (c.states[j] != state) continue;
            prove(c, j, t);
            return true;
        }
    }
    // The passes keep their buffers from key to key: a state is as long as the last.
    if (used_ == passes_.size()) passes_.emplace_back();
    Pass &p = passes_[used_++];
    p.state.assign(state);
    p.t = t;
    p.sent = sent.size();
    p.readings = readings;
    p.draws.assign(draws.begin(), draws.end());
    return false;
}

/* The run is at the cycle's pass `index`: its period starts there. */
void Repeats::prove(const Cycle &cycle, std::size_t index, Nanos t) {
    phase_ = Phase::Proven;
    period_ = cycle.period;
    readings_ = cycle.readings;
    draws_ = cycle.draws;
    proven_at_ = t;
    round_.clear();
    round_.reserve(cycle.bytes.size());
    const Nanos from = cycle.at[index];
    for (const Sent &b : cycle.bytes) {
        if (b.at > from) round_.push_back({b.data, b.at - from});
    }
    for (const Sent &b : cycle.bytes) {
        if (b.at <= from) round_.push_back({b.data, b.at + cycle.period - from});
    }
}

}  // namespace kestrel::fuzz
