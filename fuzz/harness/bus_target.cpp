// The bus target: the driver's operations called directly, in an order and
// with arguments from the input, against a device that answers from the input
// and up to three DS18B20 models on the same line.
#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "board/board.h"
#include "board/uart0.h"
#include "bounded.h"
#include "bus_oracle.h"
#include "drv_uart.h"
#include "firmware_hooks.h"
#include "fuzz_device.h"
#include "main.h"
#include "onewire/bus.h"
#include "onewire/ds18b20.h"
#include "oracles/console_grammar.h"
#include "oracles/reference.h"
#include "quick_part.h"
#include "sensbus.h"
#include "system_MKL25Z4.h"
#include "targets.h"

namespace kestrel::fuzz {

using oracle::ref_crc8;
using oracle::ref_decodes_family;
using oracle::ref_hundredths;
using oracle::ref_shown;

namespace {

using sim::kMs;
using sim::Nanos;

constexpr unsigned kMaxOps = 12;
/* A search pass is one reset and 200 slots, about 22 ms; the search's last-resort
 * bound is WIRE_SEARCH_PASSES_MAX (255) passes, 5.6 s. */
constexpr Nanos kSearchBound = 6 * sim::kSec;
constexpr Nanos kShortOpBound = 50 * kMs;
// One measurement: 10000 status polls of 110 us and two transactions.
constexpr Nanos kPrintBound = 1300 * kMs;
// Key 7: a read, the copy and its 10 ms, the recall and up to 100 status
// polls, a read-back, and after a failure a write of the old settings.
constexpr Nanos kCopyBound = 120 * kMs;
constexpr sim::UndefinedBits kUndefinedBits[4] = {sim::UndefinedBits::Zero, sim::UndefinedBits::Set,
                                                  sim::UndefinedBits::Random, sim::UndefinedBits::Zero};
constexpr Nanos kRecallTime[4] = {100 * sim::kUs, 1 * kMs, 5 * kMs, 10 * kMs};

using bus_oracle::honest_parts;
using bus_oracle::possible_scratchpad;
using bus_oracle::ring_add;
using bus_oracle::Samples;
using bus_oracle::search_before;
using bus_oracle::Snapshot;

class BusRun final : private sim::OneWireLine::MasterSink {
  public:
    BusRun(const std::uint8_t *data, std::size_t size);
    ~BusRun();
    std::string run();

  private:
    Snapshot snap() const {
        Snapshot s{*list_, {}};
        std::memcpy(s.rows, rows_.get(), sizeof s.rows);
        return s;
    }
    /* The bits the master sampled during the last operation. */
    std::vector<std::uint8_t> last_read(std::size_t n) const { return samples_.last_bytes(n); }
    std::string check_list(const char *op);
    /* One operation's call: the list before it, its row and the status it returned. */
    struct Call {
        Snapshot before;
        std::uint8_t id;
        std::uint8_t status = 0xFF;
        std::size_t first_reset = 0;  // the fuzz device's first reset of the call
        bool idle_start = false;      // the line high and every device quiet when it began
        Nanos start = 0;
    };
    /* The bus held still from `first_reset` of the fuzz device on (it began
     * idle, no sensor's answers were flipped, every reset of the device had a
     * presence in the data-sheet windows and honest answers from the same
     * codes): its parts, the device's codes of those resets included. */
    bool held_still(bool idle_start, std::size_t first_reset, std::uint8_t &mask,
                    bus_oracle::Parts &parts) const;
    /* The bus held still for the whole call, with a device (if any) of codes: its parts. */
    bool honest(const Call &call, bus_oracle::Parts &parts) const;
    /* On an honest bus where exactly the row's part answered, a read fails only
     * on what that part sent (bus_oracle::honest_read_error). */
    std::string honest_read(const Call &call, const char *name, bool fresh) const;
    std::string op(std::uint8_t code, std::uint8_t a, std::uint8_t b, std::uint8_t c);
    std::string unchanged(const Call &call, const char *name) const;
    std::string addressed(const Call &call, const char *name, std::initializer_list<int> allowed) const;
    std::string read_rom(Call &call);
    std::string read_scratchpad(Call &call);
    std::string read_temperature(Call &call, std::int16_t sentinel);
    std::string print_tempr(Call &call, std::uint8_t item);
    void strike_sensor(std::uint8_t a, std::uint8_t b, std::uint8_t c);
    std::string null_list(const Call &call, std::uint8_t a, std::uint8_t b, std::uint8_t c);
    std::string search();
    std::string settings(bool copy, std::uint8_t config);
    /* The firmware neither drove nor read the line during the operation. */
    bool bus_quiet() const { return master_actions_ == 0; }
    /* Every drive and sample of the master (OneWireLine::MasterSink): out of
     * the coverage feedback and the sanitizers (fuzz/sancov-ignore.txt,
     * sanitize-ignore.txt). */
    void drove(sim::Nanos, sim::PinDrive) override { master_actions_++; }
    void sampled(sim::Nanos, bool level) override {
        master_actions_++;
        samples_.add(level);
    }
    void begin_op() {
        host::flush_nops();  // the time the last operation still owes is its own
        samples_.clear();
        master_actions_ = 0;
    }

    ByteStream in_;
    std::vector<std::tuple<std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t>> ops_;
    sim::Board board_;
    std::vector<std::unique_ptr<sim::Ds18b20>> sensors_;
    std::vector<bool> flipped_;  // a flipped read bit was asked of the sensor: its answers may lie
    std::unique_ptr<FuzzDevice> device_;
    std::unique_ptr<AddressList> list_;
    std::unique_ptr<std::uint8_t[]> rows_;  // exactly the list's 40 bytes: ASan guards both ends
    std::vector<bool> must_be_valid_ = std::vector<bool>(MAX_ITEMS, false);
    Samples samples_;
    std::size_t master_actions_ = 0;
    sim::Uart0::Subscription console_subscription_;
    std::string console_;
};

BusRun::BusRun(const std::uint8_t *data, std::size_t size) {
    ByteStream head(data, size, false);
    const std::uint8_t cfg = head.next();
    const unsigned real = cfg & 3u;
    const unsigned pool_size = (cfg >> 2) & 7u;
    const unsigned nops = 1 + head.next() % kMaxOps;
    std::vector<sim::RomCode> pool;
    for (unsigned i = 0; i < pool_size; i++) {
        sim::RomCode code{};
        for (unsigned j = 0; j < 7; j++) code[j] = head.next();
        const std::uint8_t flag = head.next();
        code[7] = sim::crc8(code.data(), 7);
        if (flag == 0xFF) code[7] ^= 0x01;  // a part whose code fails its CRC
        pool.push_back(code);
    }
    std::vector<std::uint8_t> seeds;
    for (unsigned i = 0; i < real; i++) seeds.push_back(head.next());
    // Only the operations the input holds (a missing argument is 0). Bytes past
    // its end had read as zeros, and operation 0 is a search: a short input ran
    // up to eleven searches it never chose, a third of all operations of a run
    // from the seeds.
    for (unsigned i = 0; i < nops && !head.exhausted(); i++) {
        const std::uint8_t code = head.next(), a = head.next(), b = head.next(), c = head.next();
        ops_.emplace_back(code, a, b, c);
    }
    const std::size_t used = std::min(head.used(), size);
    in_ = ByteStream(data + used, size - used, true);

    // Nothing here reads the recorder or the timing checker (the master's
    // samples come from its own subscription): off before the line's first event.
    board_.onewire().recorder().set_keep(sim::Recorder::Keep::Nothing);
    host::attach(board_);
    host::FirmwareHeap::reset();
    SystemInit();
    UART0_Initialize(BD9600);
    WIRE_Init();
    // The master's actions alone, not every line event: a line with no
    // subscriber takes its model's quicker path.
    board_.onewire().set_master_sink(this);
    console_subscription_ =
        board_.uart0().on_tx_byte([this](const sim::UartFrame &f) { console_.push_back(char(f.data)); });

    for (unsigned i = 0; i < real; i++) {
        sim::Ds18b20Config c;
        c.seed = 0x5000u + 0x100u * i + seeds[i];
        c.temperature = -10.0 + 7.3125 * i;
        // The freedoms the data sheet leaves a part, from the rest of its seed.
        c.copy_status = (seeds[i] & 1u) != 0;
        c.undefined_bits = kUndefinedBits[(seeds[i] >> 1) & 3u];
        c.recall_time = kRecallTime[(seeds[i] >> 3) & 3u];
        // The conversion time by the top bits of the seed.
        sensors_.push_back(std::make_unique<QuickPart>(board_.clock(), c, kConversionKinds[seeds[i] >> 6]));
        board_.onewire().attach(*sensors_.back());
        flipped_.push_back(false);
    }
    if (!in_.empty() || !pool.empty()) {
        device_ = std::make_unique<FuzzDevice>(board_.clock(), pool, in_);
        board_.onewire().attach(*device_);
    }

    list_ = std::make_unique<AddressList>();
    (void)Init_List(list_.get());
    rows_ = std::make_unique<std::uint8_t[]>(MAX_ITEMS * 8u);
    list_->adr64 = reinterpret_cast<std::uint8_t(*)[8]>(rows_.get());
}

BusRun::~BusRun() {
    device_.reset();
    sensors_.clear();
    board_.onewire().set_master_sink(nullptr);
    host::detach();
    forget_firmware_list();
}

std::string BusRun::check_list(const char *op) {
    // The structure is checked first, because the loop below uses `items` to index the rows and
    // must_be_valid_.
    const std::string why = list_invariant_error(*list_, rows_.get());
    if (!why.empty()) return std::string(op) + ": address list: " + why;
    for (unsigned r = 0; r < list_->items; r++) {
        if (must_be_valid_[r] && ref_crc8(list_->adr64[r], 8) != 0) {
            return std::string(op) + ": row " + std::to_string(r) + " holds a code that fails its CRC";
        }
    }
    return "";
}

std::string BusRun::search() {
    const std::size_t first_reset = device_ ? device_->resets().size() : 0;
    // The exact outcome is known only for a bus that starts idle and then holds still.
    const bool idle_start = board_.onewire().level() && (!device_ || device_->quiet());
    const Snapshot before = snap();
    std::uint8_t status = 0xFF;
    begin_op();
    if (!call_within(board_, kSearchBound, [&] { status = WIRE_Search_ROM(list_.get()); }))
        return "WIRE_Search_ROM did not end within 6 s of virtual time (over 255 passes)";
    if (status != 0 && status != 1 && status != 2 && status != 3 && status != 4)
        return "WIRE_Search_ROM returned " + std::to_string(status);
    for (unsigned r = 0; r < MAX_ITEMS; r++) must_be_valid_[r] = r < list_->items;
    if (list_->selected != 0) return "search left selected at " + std::to_string(list_->selected);
    if (status == 0 && list_->items == 0) return "search succeeded with an empty list";
    std::string why = check_list("search");
    if (!why.empty()) return why;
    // However the bus behaved: no code of eight zeros, and the codes in the
    // order the search finds them (oldest row first once the ring wrapped).
    std::vector<sim::RomCode> found;
    for (unsigned k = 0; k < list_->items; k++) {
        const unsigned r = list_->full ? (list_->possition + k) % MAX_ITEMS : k;
        sim::RomCode code;
        std::copy(list_->adr64[r], list_->adr64[r] + 8, code.begin());
        if (code == sim::RomCode{})
            return "search stored a code of eight zero bytes in row " + std::to_string(r);
        if (!found.empty() && !search_before(found.back(), code))
            return "search stored row " + std::to_string(r) + " out of the search order";
        found.push_back(code);
    }
    // Until the ring wraps every row is a part of its own, however the bus behaved.
    if (!list_->full) {
        for (unsigned r = 0; r < list_->items; r++) {
            for (unsigned q = 0; q < r; q++) {
                if (std::memcmp(list_->adr64[q], list_->adr64[r], 8) == 0)
                    return "search stored a code twice, in rows " + std::to_string(q) + " and " +
                           std::to_string(r);
            }
        }
    }

    // A bus that held still: exactly its codes, in search order, by the ring rule.
    std::uint8_t mask = 0;
    bus_oracle::Parts parts;
    if (!held_still(idle_start, first_reset, mask, parts)) return "";
    const std::set<sim::RomCode> codes(parts.code, parts.code + parts.n);
    const bool presence = device_ != nullptr || parts.n != 0;
    std::vector<sim::RomCode> order(codes.begin(), codes.end());
    std::sort(order.begin(), order.end(), search_before);
    Snapshot expect = before;
    expect.list.items = expect.list.possition = expect.list.selected = 0;
    expect.list.full = false;
    std::uint8_t expect_status = 0;
    if (order.empty()) expect_status = presence ? 3 : 1;
    for (const auto &code : order) {
        if (!sim::rom_crc_ok(code) || code == sim::RomCode{}) {
            expect_status = 2;
            break;
        }
        ring_add(expect, code.data());
    }
    if (status != expect_status) {
        return "search of a still bus of " + std::to_string(order.size()) + " codes returned " +
               std::to_string(status) + ", not " + std::to_string(expect_status);
    }
    const Snapshot got = snap();
    if (got.list.items != expect.list.items || got.list.possition != expect.list.possition ||
        got.list.full != expect.list.full ||
        std::memcmp(got.rows, expect.rows, std::size_t(expect.list.items) * 8) != 0) {
        return "search of a still bus stored other rows than its codes";
    }
    return "";
}

/* Keys 9/8 (copy false: write TH 100, TL 0 and config, read back) and 7 (copy
 * true) on the selected row: Hotovo (0) only after a read-back of a scratchpad a
 * part can send, holding the setting. */
std::string BusRun::settings(bool copy, std::uint8_t config) {
    const Snapshot before = snap();
    std::uint8_t status = 0xFF;
    const char *name = copy ? "Copy_Settings" : "Write_Settings";
    const bool ended =
        copy ? call_within(board_, kCopyBound, [&] { status = Copy_Settings(list_.get()); })
             : call_within(board_, kShortOpBound, [&] { status = Write_Settings(list_.get(), config); });
    if (!ended) return std::string(name) + " did not end";
    if ((status > 7 && status != 9) || status == 4 || status == 5 || (!copy && status == 6))
        return std::string(name) + " returned " + std::to_string(status);
    const bool foreign =
        list_->selected < list_->items && !ref_decodes_family(list_->adr64[list_->selected][0]);
    if ((status == 9) != foreign) return std::string(name) + "'s status 9 does not match the row's family";
    if (status == 9 && !bus_quiet()) return std::string(name) + " touched the bus for a family it refuses";
    if ((status == 3) != (list_->selected >= list_->items))
        return std::string(name) + "'s status 3 does not match the selection";
    if (status == 3 && !bus_quiet()) return std::string(name) + " touched the bus for a bad row";
    if (!(snap() == before)) return std::string(name) + " changed the address list";
    if (status != 0) return "";
    const auto pad = last_read(9);
    if (!possible_scratchpad(pad, false))
        return std::string(name) + " succeeded on a scratchpad that no part sends";
    if (!copy &&
        (pad[2] != TMP_CONFIG_100 || pad[3] != TMP_CONFIG_0 || ((pad[4] ^ config) & CONFIG_MASK) != 0))
        return "Write_Settings succeeded on a read-back without the setting";
    return "";
}

bool BusRun::held_still(bool idle_start, std::size_t first_reset, std::uint8_t &mask,
                        bus_oracle::Parts &parts) const {
    if (!idle_start || std::find(flipped_.begin(), flipped_.end(), true) != flipped_.end() ||
        (device_ && !device_->stable_since(first_reset, mask)))
        return false;
    parts = honest_parts(sensors_, device_ ? &device_->pool() : nullptr, mask);
    return true;
}

bool BusRun::honest(const Call &call, bus_oracle::Parts &parts) const {
    std::uint8_t mask = 0;
    // (A device of no codes that answers the reset is no part.)
    return held_still(call.idle_start, call.first_reset, mask, parts) && (!device_ || mask != 0);
}

std::string BusRun::honest_read(const Call &call, const char *name, bool fresh) const {
    bus_oracle::Parts parts;
    const std::uint8_t *row = list_->adr64[call.id % MAX_ITEMS];
    if (call.status > 2 || !honest(call, parts) || parts.answering(row) != 1) return "";
    std::optional<std::array<std::uint8_t, 9>> sent =
        device_ ? device_->scratchpad_since(call.first_reset) : std::nullopt;
    for (const auto &s : sensors_) {
        if (s->attached() && std::equal(s->rom().begin(), s->rom().end(), row)) {
            const auto r = s->read_in(call.start, board_.now() + 1);
            sent = r ? std::optional(r->bytes) : std::nullopt;
        }
    }
    return bus_oracle::honest_read_error(name, call.status, fresh, sent, last_read(9));
}

std::string BusRun::unchanged(const Call &call, const char *name) const {
    return snap() == call.before ? "" : std::string(name) + " changed the address list";
}

std::string BusRun::addressed(const Call &call, const char *name, std::initializer_list<int> allowed) const {
    const std::uint8_t status = call.status;
    const std::uint8_t id = call.id;
    if (std::find(allowed.begin(), allowed.end(), status) == allowed.end() && status != 9)
        return std::string(name) + " returned " + std::to_string(status);
    // A row of a family the driver decodes no scratchpad of is refused, before any traffic.
    if ((status == 9) != (id < list_->items && !ref_decodes_family(list_->adr64[id][0])))
        return std::string(name) + " on a row of family " + std::to_string(list_->adr64[id % MAX_ITEMS][0]) +
               " returned " + std::to_string(status);
    if (status == 9 && !bus_quiet()) return std::string(name) + " touched the bus for a family it refuses";
    if ((status == 3) != (id >= list_->items))
        return std::string(name) + " on row " + std::to_string(id) + " of " + std::to_string(list_->items) +
               " returned " + std::to_string(status);
    if (status == 3 && !bus_quiet()) return std::string(name) + " touched the bus for a bad row";
    // No presence: no sample saw the line low, or it was still low when the
    // reset ended (held by a short, not by a presence pulse).
    if (status == 1 && !samples_.empty() && samples_.last() && samples_.any_low())
        return std::string(name) + " reported no presence after seeing the line low";
    return unchanged(call, name);
}

std::string BusRun::read_rom(Call &call) {
    if (!call_within(board_, kShortOpBound, [&] { call.status = WIRE_Read_ROM(list_.get()); }))
        return "WIRE_Read_ROM did not end";
    if (call.status > 2) return "WIRE_Read_ROM returned " + std::to_string(call.status);
    // One honest part alone on the bus: its code is read, failing only its own CRC.
    bus_oracle::Parts parts;
    if (call.status != 0 && honest(call, parts) && parts.n == 1 &&
        (call.status == 1 || sim::rom_crc_ok(parts.code[0])))
        return "WIRE_Read_ROM returned " + std::to_string(call.status) + " for one honest part";
    if (call.status != 0) return unchanged(call, "WIRE_Read_ROM");
    const auto rom = last_read(8);
    if (rom.size() != 8 || ref_crc8(rom.data(), 8) != 0) return "WIRE_Read_ROM stored a code that fails";
    Snapshot expect = call.before;
    ring_add(expect, rom.data());
    if (!(snap() == expect)) return "WIRE_Read_ROM broke the ring rule";
    must_be_valid_[list_->possition - 1u] = true;
    return check_list("WIRE_Read_ROM");
}

std::string BusRun::read_scratchpad(Call &call) {
    std::uint8_t pad[9];
    if (!call_within(board_, kShortOpBound,
                     [&] { call.status = DS18B20_Read_Scratchpad(list_.get(), pad, call.id); }))
        return "DS18B20_Read_Scratchpad did not end";
    std::string why = addressed(call, "DS18B20_Read_Scratchpad", {0, 1, 2, 3});
    if (why.empty()) why = honest_read(call, "DS18B20_Read_Scratchpad", false);
    if (!why.empty() || call.status != 0) return why;
    const auto read = last_read(9);
    if (!possible_scratchpad(read, false))
        return "DS18B20_Read_Scratchpad accepted a scratchpad that no part sends";
    return std::equal(read.begin(), read.end(), pad) ? "" : "DS18B20_Read_Scratchpad stored other bytes";
}

std::string BusRun::read_temperature(Call &call, std::int16_t sentinel) {
    auto value = std::make_unique<std::int16_t>(sentinel);
    if (!call_within(board_, kShortOpBound,
                     [&] { call.status = DS18B20_Read_Temperature(list_.get(), value.get(), call.id); }))
        return "DS18B20_Read_Temperature did not end";
    std::string why = addressed(call, "DS18B20_Read_Temperature", {0, 1, 2, 3});
    if (why.empty()) why = honest_read(call, "DS18B20_Read_Temperature", true);
    if (!why.empty()) return why;
    if (call.status != 0) return *value == sentinel ? "" : "a failed read wrote the temperature";
    const auto pad = last_read(9);
    if (!possible_scratchpad(pad, true))
        return "DS18B20_Read_Temperature accepted a scratchpad that is no reading";
    if (*value != ref_hundredths(pad[0], pad[1])) return "DS18B20_Read_Temperature decoded it wrongly";
    return "";
}

std::string BusRun::print_tempr(Call &call, std::uint8_t item) {
    console_.clear();
    if (!call_within(board_, kPrintBound, [&] { call.status = Print_Tempr(list_.get(), item); }))
        return "Print_Tempr did not end within 1.3 s";
    host::flush_nops();
    board_.advance_to(board_.now() + 30 * kMs);  // the line leaves the transmitter
    const std::uint8_t status = call.status;
    if (status != 0 && status != 2 && status != 3 && status != 4 && status != 6 && status != 8)
        return "Print_Tempr returned " + std::to_string(status);
    if ((status == 3) != (item > list_->items)) return "Print_Tempr's status 3 does not match its item";
    if (status != 0)
        return console_.empty() ? unchanged(call, "Print_Tempr") : "Print_Tempr failed and printed";
    const auto pad = last_read(9);
    const unsigned row = item == 0 ? list_->selected : item - 1u;
    const std::string line =
        std::to_string(row + 1) + ".snimac: " + ref_shown(ref_hundredths(pad[0], pad[1])) + " C\r\n";
    if (!possible_scratchpad(pad, true)) return "Print_Tempr printed a scratchpad that is no reading";
    if (console_ != line) return "Print_Tempr printed \"" + console_ + "\" for " + line;
    return unchanged(call, "Print_Tempr");
}

void BusRun::strike_sensor(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    if (sensors_.empty()) return;
    const std::size_t i = a % sensors_.size();
    sim::Ds18b20 &s = *sensors_[i];
    switch (b % 6u) {
        case 0:
            s.unplug();
            break;
        case 1:
            s.replug();
            break;
        case 2:
            s.power_on_reset();
            break;
        case 3:
            s.set_stuck_conversion(true);
            break;
        case 4:
            s.set_stuck_conversion(false);
            break;
        default:
            s.flip_read_bit(c);
            flipped_[i] = true;
            break;
    }
}

/* A null list: 5 from every operation that takes one, and not a slot on the bus. */
std::string BusRun::null_list(const Call &call, std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    const std::uint8_t id = call.id;
    std::int16_t t = 0;
    std::uint8_t rom[9] = {a, b, c, 0, 0, 0, 0, 0, 0};
    const std::uint8_t got[] = {WIRE_Search_ROM(nullptr),
                                WIRE_Read_ROM(nullptr),
                                DS18B20_Convert_T(nullptr, id),
                                DS18B20_Read_Temperature(nullptr, &t, id),
                                DS18820_Write_Scratchpad(nullptr, a, b, c, id),
                                DS18820_Copy_Scratchpad(nullptr, id),
                                DS18B20_Read_Scratchpad(nullptr, rom, id),
                                DS18B20_Recall_E2(nullptr, id),
                                Write_Settings(nullptr, a),
                                Copy_Settings(nullptr),
                                Print_Tempr(nullptr, id)};
    for (std::uint8_t g : got) {
        if (g != 5) return "an operation on a null list returned " + std::to_string(g);
    }
    if (Init_List(nullptr) || Clear_List(nullptr)) return "a null list was taken for a list";
    Add_Address(nullptr, rom);
    Add_Address(list_.get(), nullptr);
    if (!(snap() == call.before)) return "Add_Address without a code changed the list";
    return bus_quiet() ? "" : "an operation on a null list touched the bus";
}

std::string BusRun::op(std::uint8_t code, std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    Call call{snap(), static_cast<std::uint8_t>(a % 8u)};
    call.first_reset = device_ ? device_->resets().size() : 0;
    call.idle_start = board_.onewire().level() && (!device_ || device_->quiet());
    const std::uint8_t id = call.id;
    begin_op();
    call.start = board_.now();
    switch (code % 14u) {
        case 0:
            return search();
        case 1:
            return read_rom(call);
        case 2:
            if (!call_within(board_, kShortOpBound,
                             [&] { call.status = DS18B20_Convert_T(list_.get(), id); }))
                return "DS18B20_Convert_T did not end";
            return addressed(call, "DS18B20_Convert_T", {0, 1, 3});
        case 3:
            if (!call_within(board_, kShortOpBound, [&] { call.status = DS18B20_Read_Convert_T_Status(); }))
                return "DS18B20_Read_Convert_T_Status did not end";
            return call.status <= 1 ? "" : "status poll returned " + std::to_string(call.status);
        case 4:
            if ((code / 14u) & 1u) return read_scratchpad(call);
            return read_temperature(call, static_cast<std::int16_t>(b << 8 | c));
        case 5:
            if ((code / 14u) & 1u) return settings(false, a);
            if (!call_within(board_, kShortOpBound,
                             [&] { call.status = DS18820_Write_Scratchpad(list_.get(), b, c, a, id); }))
                return "DS18820_Write_Scratchpad did not end";
            return addressed(call, "DS18820_Write_Scratchpad", {0, 1, 3});
        case 6:
            if ((code / 14u) % 3u == 1u) return settings(true, 0);
            if ((code / 14u) % 3u == 2u) {
                if (!call_within(board_, kShortOpBound,
                                 [&] { call.status = DS18B20_Recall_E2(list_.get(), id); }))
                    return "DS18B20_Recall_E2 did not end";
                return addressed(call, "DS18B20_Recall_E2", {0, 1, 3});
            }
            if (!call_within(board_, kShortOpBound,
                             [&] { call.status = DS18820_Copy_Scratchpad(list_.get(), id); }))
                return "DS18820_Copy_Scratchpad did not end";
            return addressed(call, "DS18820_Copy_Scratchpad", {0, 1, 3});
        case 7:
            return print_tempr(call, static_cast<std::uint8_t>(a % 7u));
        case 8:
            if (!call_within(board_, kShortOpBound, [&] { call.status = WIRE_Reset(); }))
                return "WIRE_Reset did not end";
            return call.status <= 1 ? unchanged(call, "WIRE_Reset")
                                    : "WIRE_Reset returned " + std::to_string(call.status);
        case 9: {
            // A code straight into the list: the ring rule, whatever the code.
            sim::RomCode rom = sim::rom_from_seed(std::uint64_t(a) << 16 | std::uint64_t(b) << 8 | c);
            if (code & 0x80u) rom[7] ^= 0x5A;
            Add_Address(list_.get(), rom.data());
            Snapshot expect = call.before;
            ring_add(expect, rom.data());
            if (!(snap() == expect)) return "Add_Address broke the ring rule";
            must_be_valid_[list_->possition - 1u] = false;
            return check_list("Add_Address");
        }
        case 10:
            if (!Clear_List(list_.get())) return "Clear_List refused the list";
            if (list_->items != 0 || list_->possition != 0 || list_->selected != 0 || list_->full)
                return "Clear_List left codes";
            return check_list("Clear_List");
        case 11:
            strike_sensor(a, b, c);
            return "";
        case 12:
            host::flush_nops();
            board_.advance_to(board_.now() + (a + 1u) * 4u * kMs);
            return "";
        default:
            return null_list(call, a, b, c);
    }
}

std::string BusRun::run() {
    for (const auto &[code, a, b, c] : ops_) {
        std::string why = op(code, a, b, c);
        // Covers the operations that do not check the list themselves, so damage is reported at
        // the step that caused it.
        if (why.empty()) why = check_list("after the operation");
        if (!why.empty()) return why;
    }
    // Faults are looked at once, after the last operation, and only the first is reported; a
    // broken invariant found earlier takes precedence.
    if (!board_.faults().empty()) return "board fault: " + board_.faults().front().message;
    return "";
}

}  // namespace

std::string run_bus(const std::uint8_t *data, std::size_t size) {
    // A local object, so its destructor detaches the board before the next execution, also when
    // run() stops early.
    BusRun run(data, size);
    return run.run();
}

}  // namespace kestrel::fuzz
