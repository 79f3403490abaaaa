/*
 * The board: the address map that routes every access to a peripheral (sim.h,
 * port.h, gpio.h, mcg.h, uart0.h) or names the block that is not modelled, the
 * lanes and byte splitting of the bus, the clock-gate and bus faults, and the
 * wiring between the peripherals (clocks, pin functions, PTD0 and the 1-Wire
 * line).
 *
 * A misaligned access, or one of a size the bus does not have, is a bus error
 * (recorded as Unmapped).
 */
#include "board.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "gpio.h"
#include "mcg.h"
#include "onewire/bus.h"
#include "peripheral.h"
#include "port.h"
#include "sim.h"
#include "time/format.h"
#include "uart0.h"

namespace kestrel::sim {

namespace {

constexpr std::uint32_t kMcgBase = 0x40064000u;
constexpr std::uint32_t kOscBase = 0x40065000u;
constexpr std::uint32_t kUart0Base = 0x4006A000u;
constexpr std::uint32_t kPortCount = 5;

const char *const kPortNames[] = {"PORTA", "PORTB", "PORTC", "PORTD", "PORTE"};
const char *const kGpioNames[] = {"GPIOA", "GPIOB", "GPIOC", "GPIOD", "GPIOE"};

/* Blocks of the chip on the peripheral bridge that the board does not model: an
 * access there faults and names the block. */
constexpr MapRow kUnmodelled[] = {
    {0x40008000u, 0x1000u, nullptr, "DMA"},     {0x40020000u, 0x1000u, nullptr, "FTFA"},
    {0x40021000u, 0x1000u, nullptr, "DMAMUX0"}, {0x40037000u, 0x1000u, nullptr, "PIT"},
    {0x40038000u, 0x1000u, nullptr, "TPM0"},    {0x40039000u, 0x1000u, nullptr, "TPM1"},
    {0x4003A000u, 0x1000u, nullptr, "TPM2"},    {0x4003B000u, 0x1000u, nullptr, "ADC0"},
    {0x4003D000u, 0x1000u, nullptr, "RTC"},     {0x4003F000u, 0x1000u, nullptr, "DAC0"},
    {0x40040000u, 0x1000u, nullptr, "LPTMR0"},  {0x40045000u, 0x1000u, nullptr, "TSI0"},
    {0x40066000u, 0x1000u, nullptr, "I2C0"},    {0x40067000u, 0x1000u, nullptr, "I2C1"},
    {0x4006B000u, 0x1000u, nullptr, "UART1"},   {0x4006C000u, 0x1000u, nullptr, "UART2"},
    {0x40072000u, 0x1000u, nullptr, "USB0"},    {0x40073000u, 0x1000u, nullptr, "CMP0"},
    {0x40076000u, 0x1000u, nullptr, "SPI0"},    {0x40077000u, 0x1000u, nullptr, "SPI1"},
    {0x4007C000u, 0x1000u, nullptr, "LLWU"},    {0x4007D000u, 0x1000u, nullptr, "PMC"},
    {0x4007E000u, 0x1000u, nullptr, "SMC"},     {0x4007F000u, 0x1000u, nullptr, "RCM"},
};

/* MCG and OSC0 (mcg.h) as blocks of the map; `touched` after each write. */
class McgBlock final : public Peripheral {
  public:
    McgBlock(Mcg &mcg, std::function<void()> touched) : mcg_(mcg), touched_(std::move(touched)) {}
    unsigned width() const override { return 1; }
    bool has(std::uint32_t offset) const override { return Mcg::has_register(offset); }
    // Ask only for offsets that has() accepts: the table holds null pointers at 7 and 9, and
    // appending one to a string is undefined.
    std::string name(std::uint32_t offset) const override { return std::string("MCG->") + kNames[offset]; }
    std::uint32_t peek(std::uint32_t offset) const override { return mcg_.read(offset); }
    void write(std::uint32_t offset, std::uint32_t value, std::uint32_t) override {
        mcg_.write(offset, static_cast<std::uint8_t>(value));
        // Called after the register holds its new value, because the callback recomputes the clock
        // rates from the Mcg.
        touched_();
    }

  private:
    static constexpr const char *kNames[] = {"C1", "C2",    "C3",    "C4",    "C5", "C6", "S",  nullptr,
                                             "SC", nullptr, "ATCVH", "ATCVL", "C7", "C8", "C9", "C10"};
    Mcg &mcg_;
    std::function<void()> touched_;
};

// OSC0 has one register here, at offset 0. Its value lives in the same Mcg object that McgBlock
// writes, so a write to either block runs the same kind of callback.
class Osc0Block final : public Peripheral {
  public:
    Osc0Block(Mcg &mcg, std::function<void()> touched) : mcg_(mcg), touched_(std::move(touched)) {}
    unsigned width() const override { return 1; }
    bool has(std::uint32_t offset) const override { return offset == 0; }
    std::string name(std::uint32_t) const override { return "OSC0->CR"; }
    std::uint32_t peek(std::uint32_t) const override { return mcg_.osc_cr(); }
    void write(std::uint32_t, std::uint32_t value, std::uint32_t) override {
        mcg_.write_osc_cr(static_cast<std::uint8_t>(value));
        touched_();
    }

  private:
    Mcg &mcg_;
    std::function<void()> touched_;
};

/* UART0 (uart0.h) as a block of the map, behind its gate in SIM->SCGC4. */
class Uart0Block final : public Peripheral {
  public:
    Uart0Block(Uart0 &uart, const Sim &sim) : uart_(uart), sim_(sim) {}
    unsigned width() const override { return 1; }
    // The name table below has twelve entries, so a larger register count would let name() index
    // past its end.
    bool has(std::uint32_t offset) const override { return offset < Uart0::kRegisterCount; }
    std::string name(std::uint32_t offset) const override { return std::string("UART0->") + kNames[offset]; }
    // Null means the clock runs. Otherwise the text is the gate's name, which the fault message
    // prints after "SIM->".
    const char *gate_off() const override { return sim_.uart0_clocked() ? nullptr : "SCGC4.UART0"; }
    // Kept apart from peek(): a bus read goes to a non-const call that may change the UART, while
    // a peek goes through a const one.
    std::uint32_t read(std::uint32_t offset) override { return uart_.read(offset); }
    std::uint32_t peek(std::uint32_t offset) const override { return uart_.peek(offset); }
    Nanos steady_until(std::uint32_t offset) const override { return uart_.steady_until(offset); }
    void write(std::uint32_t offset, std::uint32_t value, std::uint32_t) override {
        uart_.write(offset, static_cast<std::uint8_t>(value));
    }

  private:
    static constexpr const char *kNames[] = {"BDH", "BDL", "C1",  "C2",  "S1", "S2",
                                             "C3",  "D",   "MA1", "MA2", "C4", "C5"};
    Uart0 &uart_;
    const Sim &sim_;
};

/* PTD0's input: the 1-Wire line, whose every read is the master's sample. */
class LineInput final : public Gpio::Input {
  public:
    explicit LineInput(OneWireLine &line) : line_(line) {}
    // Looks at the line without telling it that the master sampled, unlike sample().
    bool level() const override { return line_.level(); }
    bool sample() override {
        const bool level = line_.level();  // what the pin showed as the read began
        line_.master_sampled();
        return level;
    }
    void driven(PinDrive drive) override { line_.set_master_drive(drive); }

  private:
    OneWireLine &line_;
};

// The size is tested first, so a size of 0 is refused before it can reach the modulo. A 4-byte
// access at an address ending in 2 is refused, a 2-byte one there is accepted.
bool valid(std::uint32_t address, unsigned size) {
    return (size == 1 || size == 2 || size == 4) && address % size == 0;
}
// Bits of the 32-bit word that the access covers: one byte at offset 1 gives 0x0000FF00, two bytes
// at offset 2 give 0xFFFF0000. Size 4 is a case of its own because shifting a 32-bit value by 32
// is undefined. The access must have passed valid().
std::uint32_t lane_mask(std::uint32_t address, unsigned size) {
    const std::uint32_t m = size == 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1u);
    return m << (8 * (address & 3u));
}

}  // namespace

const char *to_string(BoardFault::Kind kind) {
    switch (kind) {
        case BoardFault::Kind::ClockGateOff:
            return "clock gate off";
        case BoardFault::Kind::Unmapped:
            return "unmapped";
        case BoardFault::Kind::Watchdog:
            return "watchdog";
        case BoardFault::Kind::Firmware:
            return "firmware";
    }
    return "?";
}

// Sorting comes first: the overlap check looks at neighbours, which is enough once the bases
// ascend, and the unsigned difference cannot go below zero. Blocks that just touch are accepted,
// for example bases 0x1000 apart with a size of 0x1000. An overlap throws, so the board is not
// built.
AddressMap::AddressMap(std::vector<MapRow> rows) : rows_(std::move(rows)) {
    std::sort(rows_.begin(), rows_.end(), [](const MapRow &a, const MapRow &b) { return a.base < b.base; });
    // Each row keeps its block's register width, so a lookup needs no virtual call for it; 0 marks
    // a block that is not modelled.
    for (MapRow &r : rows_) r.width = r.peripheral != nullptr ? r.peripheral->width() : 0;
    for (std::size_t i = 1; i < rows_.size(); i++) {
        if (rows_[i].base - rows_[i - 1].base < rows_[i - 1].size) {
            throw std::logic_error(std::string("board map: ") + rows_[i - 1].name + " overlaps " +
                                   rows_[i].name);
        }
    }
}

struct Board::Impl final : Uart0::Wiring, Sim::Wiring {
    // Members are built in the order they are declared, not the order of this list. The map must
    // stay after the peripherals and their blocks, because rows() takes pointers to them and
    // AddressMap calls width() on them.
    explicit Impl(Board &b)
        : board(b),
          mcg(b.clock()),
          sim(b.clock(), mcg, *this),
          uart(b.clock(), *this),
          line(b.clock()),
          line_input(line),
          mcg_block(mcg, [this] { clocks_touched(); }),
          osc_block(mcg, [this] { clocks_touched(); }),
          uart_block(uart, sim),
          map(rows()) {}

    // Besides listing the blocks, this builds the ports and GPIOs in place, so it needs sim and
    // line_input to exist already. It runs once, while the map is being initialised.
    std::vector<MapRow> rows() {
        for (unsigned i = 0; i < kPortCount; i++) {
            // Only port D has a pin wired to anything (PTD0, the 1-Wire line).
            std::function<void()> changed;
            // gpios[3] is looked up when the callback runs, since the port is built before the
            // GPIO it notifies. A call before the next emplace would reach an empty optional. The
            // other ports get an empty function.
            if (i == 3) changed = [this] { gpios[3]->pins_changed(); };
            ports[i].emplace(i, sim, changed);
            gpios[i].emplace(i, sim, *ports[i]);
        }
        gpios[3]->wire(0, &line_input);
        std::vector<MapRow> r;
        // Room for the 24 unmodelled blocks, the four single ones (SIM, MCG, OSC0, UART0) and two
        // for each of five ports: 38 rows in one allocation. A block added below should be counted
        // here too.
        r.reserve(std::size(kUnmodelled) + 4 + 2 * kPortCount);
        r.assign(std::begin(kUnmodelled), std::end(kUnmodelled));
        r.push_back({Sim::kBase, Sim::kSize, &sim, "SIM"});
        for (unsigned i = 0; i < kPortCount; i++) {
            r.push_back({Port::kBase + i * Port::kStride, Port::kSize, &*ports[i], kPortNames[i]});
            r.push_back({Gpio::kBase + i * Gpio::kStride, Gpio::kSize, &*gpios[i], kGpioNames[i]});
        }
        r.push_back({kMcgBase, 0x1000u, &mcg_block, "MCG"});
        r.push_back({kOscBase, 0x1000u, &osc_block, "OSC0"});
        r.push_back({kUart0Base, 0x1000u, &uart_block, "UART0"});
        return r;
    }

    // Used by the callbacks while Board is still being constructed, when its impl_ may be null;
    // clocks_changed() checks for that.
    Board &board;
    Mcg mcg;
    Sim sim;
    // In place: a board is made for every run of a fuzzer, and each allocation counts there.
    std::optional<Port> ports[kPortCount];
    std::optional<Gpio> gpios[kPortCount];
    Uart0 uart;
    OneWireLine line;
    LineInput line_input;
    McgBlock mcg_block;
    Osc0Block osc_block;
    Uart0Block uart_block;
    AddressMap map;
    // Counts the scheduled clock notes. A callback carries the number it was made with and does
    // nothing if a later note has replaced it.
    std::uint64_t clock_note_generation = 0;
    Scheduler::EventId clock_note_event = 0;

    // ---- Uart0::Wiring ----
    std::uint32_t uart0_clock_hz() const override { return sim.uart0_clock_hz(); }
    // The transmitter is connected while pin 2 of port A has pin function 2; the receiver needs
    // the same function on pin 1.
    bool tx_routed() const override { return ports[0]->mux(2) == 2; }
    bool rx_routed() const override { return ports[0]->mux(1) == 2; }

    // ---- Sim::Wiring ----
    void fault(BoardFault::Kind kind, std::uint32_t address, bool write, unsigned size,
               std::string message) override {
        // Stamps the fault with the board's current time and passes it on through report_fault(),
        // so faults raised by SIM and by the address decoding end in the same list.
        board.report_fault(BoardFault{kind, board.now(), address, write, size, std::move(message)});
    }
    void clocks_written(bool dividers_only) override {
        // The short path: core and bus rates are compared again, but the UART is not told and the
        // pending clock note stays as it is.
        if (dividers_only) {
            board.clocks_changed();
        } else {
            clocks_touched();
        }
    }

    /* Something in the clock tree changed or will change: a transmitter waiting
     * for a bit clock gets one as soon as it exists. */
    void clocks_touched() {
        // The core and bus rates are renewed before the UART is told, so whatever it does in
        // response finds them up to date.
        board.clocks_changed();
        uart.clock_changed();
        // The pending note belongs to the former state of the clock tree, so it is dropped before
        // the Mcg is asked for its next change.
        board.clock().cancel(clock_note_event);
        const Nanos next = mcg.next_change();
        // Nothing further is due: no note is left pending until something touches the clocks
        // again.
        if (next == Mcg::kNever) return;
        const std::uint64_t generation = ++clock_note_generation;
        // The note calls this function again at the time of the change, which schedules the one
        // after it. A sequence of clock changes is thus followed step by step until next_change()
        // answers kNever.
        clock_note_event = board.clock().at(next, [this, generation] {
            if (generation == clock_note_generation) clocks_touched();
        });
    }

    // ---- faults ----
    void unmapped(std::uint32_t address, bool write, unsigned size, const std::string &why) {
        fault(BoardFault::Kind::Unmapped, address, write, size,
              std::to_string(size) + "-byte " + (write ? "write" : "read") + " at " + hex32_upper(address) +
                  ": " + why);
    }
    // A row without a peripheral names its block, as in "PIT is not modelled". The general text
    // serves both an address in no row and a gap inside a modelled block.
    static std::string nothing_at(const MapRow *row) {
        if (row != nullptr && row->peripheral == nullptr) return std::string(row->name) + " is not modelled";
        return "no register of the chip's model answers there";
    }

    /* One register that an access reaches. */
    struct Reach {
        // Null means that no register answers; callers test this before using the other fields.
        Peripheral *p = nullptr;
        std::uint32_t offset = 0;  // aligned to p's width
        unsigned width = 0;
    };
    /* The register at address, if the map has one (else why not, in *row). */
    Reach reach(std::uint32_t address, const MapRow **row_out = nullptr) const {
        const MapRow *row = map.find(address);
        // Handed out before the early returns, so that a caller whose lookup failed can still name
        // the block.
        if (row_out != nullptr) *row_out = row;
        if (row == nullptr || row->peripheral == nullptr) return {};
        Peripheral *p = row->peripheral;
        std::uint32_t offset = address - row->base;
        // In a word-wide block each byte belongs to the register that starts at the word: an
        // access at offset 6 finds the one at offset 4. Byte-wide blocks keep the exact offset.
        if (row->width == 4) offset &= ~3u;
        if (!p->has(offset)) return {};
        return {p, offset, row->width};
    }

    /* The access may go ahead: the register's clock gate is on. Otherwise the
     * fault is recorded. */
    bool admit(const Reach &r, std::uint32_t address, bool write, unsigned size) {
        // Records the fault itself, so a caller that gets false just gives up the access. The
        // register must come from a successful reach(), because r.p is used unchecked.
        if (const char *gate = r.p->gate_off()) {
            fault(BoardFault::Kind::ClockGateOff, address, write, size,
                  r.p->name(r.offset) + (write ? " written" : " read") + " while SIM->" + gate + " is off");
            return false;
        }
        return true;
    }

    /* The registers of a byte-wide block that a wider access reaches, one per byte. */
    bool reach_bytes(std::uint32_t address, bool write, unsigned size, Reach *parts) {
        // All bytes are looked up and admitted before the caller touches a register, so a refused
        // access leaves no half-done effect. Two bytes at OSC0's base fail at the second one,
        // since only offset 0 exists. The fault carries the address of the whole access. `parts`
        // needs room for `size` entries.
        for (unsigned i = 0; i < size; i++) {
            parts[i] = reach(address + i);
            if (parts[i].p == nullptr) {
                unmapped(address, write, size, "the access reaches past the last register of the block");
                return false;
            }
            if (!admit(parts[i], address, write, size)) return false;
        }
        return true;
    }

    /* How an access of one register goes (Board::Route), remembered for the
     * next one unless the register is SIM's: only a write to SIM can switch a
     * gate, and that forgets every route. */
    Board::Route route(std::uint32_t address, unsigned size, const Reach &reached) {
        // Call this only after admit(): a stored route stands for an access whose gate was found
        // on.
        Board::Route r;
        r.key = Board::route_key(address, size);
        r.p = reached.p;
        r.plain = reached.p->plain(reached.offset);
        r.offset = static_cast<std::uint16_t>(reached.offset);
        // Moves the addressed lane to bit 0. A byte at offset 2 of a word register gets shift 16
        // and mask 0x00FF0000; a byte-wide register needs no shift.
        r.shift = static_cast<std::uint8_t>(reached.width == 4 ? 8 * (address & 3u) : 0);
        r.mask = reached.width == 4 ? lane_mask(address, size) : 0xFFu;
        r.wired_pins = wired_pins(reached);
        // Set for each register of port D's GPIO, whereas wired_pins is limited to PDIR with the
        // port's clock running.
        if (reached.p == &*gpios[3]) r.wired_gpio = &*gpios[3];
        // The slot depends on the address alone but the key also on the size, so accesses of
        // different sizes at one address replace each other's route.
        if (reached.p != &sim) board.routes_[Board::route_index(address)] = r;
        return r;
    }

    /* The GPIO whose PDIR `reached` is, when a read of it samples a wired pin
     * and its port's clock runs (until SIM is written, which forgets the route). */
    Gpio *wired_pins(const Reach &reached) {
        // The offset alone proves nothing, as another block may have a register at the same one;
        // the pointer comparison below settles that it is port D's GPIO.
        if (reached.offset != Gpio::PDIR) return nullptr;
        // Only PTD0 is wired (to the line: Board::read samples it with sample_line()).
        return reached.p == &*gpios[3] && sim.port_clocked(3) ? &*gpios[3] : nullptr;
    }

    /* A write to SIM may switch a gate: every route is forgotten, whatever the write does. */
    void write_register(Peripheral *p, std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
        if (p != &sim) {
            p->write(offset, value, mask);
            return;
        }
        // A guard object rather than a loop after the write: the routes are dropped after the gate
        // may have changed, and also when the write leaves by an exception.
        struct Forget {
            Board &board;
            ~Forget() {
                for (Board::Route &r : board.routes_) r = Board::Route{};
            }
        } forget{board};
        p->write(offset, value, mask);
    }

    // Checks go from size and alignment to the map and then the clock gate, and the register is
    // read last. A refused read has recorded its fault and gives 0.
    std::uint32_t read_decoded(std::uint32_t address, unsigned size) {
        if (!valid(address, size)) {
            unmapped(address, false, size, "misaligned or of a size the bus does not have");
            return 0;
        }
        const MapRow *row = nullptr;
        const Reach r = reach(address, &row);
        if (r.p == nullptr) {
            unmapped(address, false, size, nothing_at(row));
            return 0;
        }
        // One register answers the whole access. What remains is a 2- or 4-byte access to a
        // byte-wide block, which is split below.
        if (r.width == 4 || size == 1) {
            if (!admit(r, address, false, size)) return 0;
            const Board::Route route = this->route(address, size, r);
            // With the word 0x11223344, a byte read at offset 1 masks 0x00003300 and returns 0x33.
            return (r.p->read(r.offset) & route.mask) >> route.shift;
        }
        Reach parts[4];
        if (!reach_bytes(address, false, size, parts)) return 0;
        std::uint32_t v = 0;
        // Little-endian, lowest address first: bytes 0x34 and 0x12 make 0x1234. The order matters
        // where reading a register has an effect.
        for (unsigned i = 0; i < size; i++) v |= (parts[i].p->read(parts[i].offset) & 0xFFu) << (8 * i);
        return v;
    }

    // Mirrors read_decoded(): a refused write records its fault and changes no register.
    void write_decoded(std::uint32_t address, unsigned size, std::uint32_t value) {
        if (!valid(address, size)) {
            unmapped(address, true, size, "misaligned or of a size the bus does not have");
            return;
        }
        const MapRow *row = nullptr;
        const Reach r = reach(address, &row);
        if (r.p == nullptr) {
            unmapped(address, true, size, nothing_at(row));
            return;
        }
        if (r.width == 4 || size == 1) {
            if (!admit(r, address, true, size)) return;
            const Board::Route route = this->route(address, size, r);
            // The value is moved to its lane and the mask tells the register which bits were
            // addressed: byte 0xAB at offset 1 arrives as 0xAB00 with mask 0xFF00.
            write_register(r.p, r.offset, (value << route.shift) & route.mask, route.mask);
            return;
        }
        Reach parts[4];
        if (!reach_bytes(address, true, size, parts)) return;
        // Lowest address first, each byte as a write of its own, so a register's effects happen
        // before the next byte arrives.
        for (unsigned i = 0; i < size; i++)
            write_register(parts[i].p, parts[i].offset, (value >> (8 * i)) & 0xFFu, 0xFFu);
    }

    // An access is steady only as long as the least steady register it covers, hence the minimum.
    // An access that would fault gives 0. Nothing is read or recorded.
    Nanos steady_until(std::uint32_t address, unsigned size) const {
        if (!valid(address, size)) return 0;
        Nanos until = UINT64_MAX;
        for (unsigned i = 0; i < size; i++) {
            const Reach r = reach(address + i);
            if (r.p == nullptr || r.p->gate_off() != nullptr) return 0;  // a fault
            until = std::min(until, r.p->steady_until(r.offset));
            if (r.width == 4) break;  // one register holds every byte
        }
        return until;
    }

    // Makes the checks of a real access without recording a fault or storing a route; an empty
    // string means it would be accepted. When a wide access runs off a byte-wide block, the reason
    // is nothing_at()'s text, not the one reach_bytes() reports.
    std::string refuses(std::uint32_t address, unsigned size, bool write) const {
        if (!valid(address, size)) return "misaligned or of a size the bus does not have";
        const char *what = write ? " written" : " read";
        for (unsigned i = 0; i < size; ++i) {
            const MapRow *row = nullptr;
            const Reach r = reach(address + i, &row);
            if (r.p == nullptr) return nothing_at(row);
            if (const char *gate = r.p->gate_off())
                return r.p->name(r.offset) + what + " while SIM->" + gate + " is off";
            if (r.width == 4) break;  // one register takes the whole access
        }
        return {};
    }

    // Looks at registers without a fault, a stored route or a check of the clock gate, so a gated
    // block still shows its contents. An invalid or unmapped address gives 0.
    std::uint32_t peek(std::uint32_t address, unsigned size) const {
        if (!valid(address, size)) return 0;
        const Reach r = reach(address);
        if (r.p == nullptr) return 0;
        if (r.width == 4) return (r.p->peek(r.offset) & lane_mask(address, size)) >> (8 * (address & 3u));
        std::uint32_t v = 0;
        for (unsigned i = 0; i < size; i++) {
            const Reach part = reach(address + i);
            // A byte with no register counts as 0, provided that the first byte had one.
            if (part.p != nullptr) v |= (part.p->peek(part.offset) & 0xFFu) << (8 * i);
        }
        return v;
    }
};

// line_ points into Impl, so impl_ has to be initialised first. The rates are computed here
// because clocks_changed() returns early as long as impl_ is null.
Board::Board() : impl_(std::make_unique<Impl>(*this)), line_(&impl_->line) {
    clocks_changed();
}
Board::~Board() = default;

Board::Subscription Board::on_clock_change(std::function<void()> fn) {
    return clock_watchers_.add(std::move(fn));
}

void Board::clocks_changed() {
    if (!impl_) return;  // during construction: the constructor computes them once it is done
    const std::uint32_t core = impl_->sim.core_hz(), bus = impl_->sim.bus_hz();
    // Watchers hear of real changes only: a clock write that leaves both rates as they were stops
    // here.
    if (core == core_hz_ && bus == bus_hz_) return;
    // Both rates are stored before the watchers run, so a watcher sees the new values, and a
    // nested call with the same rates returns at the comparison above.
    core_hz_ = core;
    bus_hz_ = bus;
    clock_watchers_();
}

// Answers from the map alone: nothing is sampled, the clock gate is not considered, and an address
// without a register gives false.
bool Board::read_samples_pin(std::uint32_t address) const {
    const Impl::Reach r = impl_->reach(address);
    return r.p != nullptr && r.p->samples_pin(r.offset);
}

// True also for a register whose clock gate is off; false for the blocks that are listed but not
// modelled.
bool Board::maps(std::uint32_t address) const {
    return impl_->reach(address).p != nullptr;
}
std::uint32_t Board::read_decoded(std::uint32_t address, unsigned size) {
    return impl_->read_decoded(address, size);
}
void Board::write_decoded(std::uint32_t address, unsigned size, std::uint32_t value) {
    impl_->write_decoded(address, size, value);
}
std::string Board::refuses(std::uint32_t address, unsigned size, bool write) const {
    return impl_->refuses(address, size, write);
}
std::uint32_t Board::peek(std::uint32_t address, unsigned size) const {
    return impl_->peek(address, size);
}
Nanos Board::steady_until(std::uint32_t address, unsigned size) const {
    return impl_->steady_until(address, size);
}

std::uint32_t Board::oscerclk_hz() const {
    return impl_->mcg.oscerclk_hz();
}
std::uint32_t Board::uart0_clock_hz() const {
    return impl_->sim.uart0_clock_hz();
}
std::uint32_t Board::mcgout_hz() const {
    return impl_->mcg.mcgout_hz();
}
std::uint32_t Board::mcgfll_hz() const {
    return impl_->mcg.mcgfll_hz();
}
std::uint32_t Board::mcgpll_hz() const {
    return impl_->mcg.mcgpll_hz();
}
std::uint32_t Board::mcgirclk_hz() const {
    return impl_->mcg.mcgirclk_hz();
}
std::string Board::mcg_mode() const {
    return impl_->mcg.mode();
}
bool Board::watchdog_disabled() const {
    return impl_->sim.watchdog_disabled();
}
Nanos Board::watchdog_deadline() const {
    return impl_->sim.watchdog_deadline();
}
PinDrive Board::ptd0_drive() const {
    return impl_->gpios[3]->wire_drive();
}

Uart0 &Board::uart0() {
    return impl_->uart;
}
OneWireLine &Board::onewire() {
    return impl_->line;
}

void Board::report_fault(BoardFault fault) {
    // Recorded before the handler is called, so the fault is in the list whatever the handler
    // does. Without a handler, recording is all that happens.
    faults_.push_back(fault);
    if (on_fault_) on_fault_(faults_.back());
}

}  // namespace kestrel::sim
