// The console target: the whole firmware from reset on the host build, keys
// and virtual time from the input, and every byte it sends checked.
#include <algorithm>
#include <memory>
#include <vector>

#include "board/board.h"
#include "board/uart0.h"
#include "console_repeats.h"
#include "firmware_hooks.h"
#include "fuzz_device.h"
#include "host/host_target.h"
#include "onewire/bus.h"
#include "onewire/ds18b20.h"
#include "oracles/console_grammar.h"
#include "oracles/reference.h"
#include "quick_part.h"
#include "targets.h"

namespace kestrel::fuzz {

using oracle::ConsoleRecogniser;
using oracle::Message;
using oracle::MsgKind;
using oracle::ref_hundredths;
using oracle::ref_shown;

namespace {

using sim::kMs;
using sim::Nanos;

constexpr unsigned kMaxKeys = 48;
constexpr Nanos kMaxRun = 8 * sim::kSec;
constexpr Nanos kCheckEvery = 100 * kMs;
constexpr Nanos kGaps[16] = {0,         0,         1 * kMs,    2 * kMs,   3 * kMs,   5 * kMs,
                             10 * kMs,  20 * kMs,  50 * kMs,   100 * kMs, 200 * kMs, 300 * kMs,
                             500 * kMs, 800 * kMs, 1200 * kMs, 2000 * kMs};
constexpr Nanos kStreamGap = 500 * kMs;
constexpr sim::UndefinedBits kUndefinedBits[4] = {sim::UndefinedBits::Zero, sim::UndefinedBits::Set,
                                                  sim::UndefinedBits::Random, sim::UndefinedBits::Zero};

bool search_before(const sim::RomCode &a, const sim::RomCode &b) {
    for (unsigned i = 0; i < 64; i++) {
        if (sim::rom_bit(a, i) != sim::rom_bit(b, i)) return !sim::rom_bit(a, i);
    }
    return false;
}

/* What the console must show, worked out from the keys' messages alone (the
 * bus has no faults here, so every command's outcome is known). */
struct Model {
    std::vector<sim::RomCode> rows;  // the list a search leaves: search order, ring of five
    std::vector<std::vector<int>>
        readings;  // per row, sorted: the hundredths its sensor may show (any resolution)
    bool searched = false;
    unsigned sel = 0;
    bool stream = false, mod_all = false;
    MsgKind last = MsgKind::Menu;
    bool listing = false;  // list lines may follow
    unsigned lines = 0;
    bool in_search = false;

    unsigned items() const { return searched ? unsigned(rows.size()) : 0u; }
    static bool verdict_owed(MsgKind before) {
        return before == MsgKind::Eeprom || before == MsgKind::Res12 || before == MsgKind::Res9;
    }

    /* What the next verdicts depend on (rows and readings are fixed for the run). */
    void append_state(std::string &out) const {
        // Of the last message only whether it owes a verdict counts (check() asks no more of it).
        for (const unsigned v :
             {unsigned(searched), sel, unsigned(stream), unsigned(mod_all), unsigned(verdict_owed(last)),
              unsigned(listing), lines, unsigned(in_search)}) {
            out.append(reinterpret_cast<const char *>(&v), sizeof v);
        }
    }

    std::string close_listing() {
        if (!listing) return "";
        listing = false;
        if (lines != items()) {
            return "listing of " + std::to_string(lines) + " lines for " + std::to_string(items()) + " codes";
        }
        return "";
    }

    std::string check(const Message &m) {
        std::string why;
        if (m.kind != MsgKind::ListLine) {
            if (!in_search) why = close_listing();
            if (!why.empty()) return why;
        }
        const MsgKind before = last;
        last = m.kind;
        const bool owed = verdict_owed(before);
        switch (m.kind) {
            case MsgKind::Searching:
                in_search = true;
                listing = true;
                lines = 0;
                sel = 0;
                searched = false;
                return "";
            case MsgKind::ListHeader:
                listing = true;
                lines = 0;
                return "";
            case MsgKind::ListLine: {
                const unsigned expect = in_search ? unsigned(rows.size()) : items();
                if (m.number > expect) return "more list lines than codes";
                if (m.hex != sim::console_hex(rows[m.number - 1])) {
                    return "row " + std::to_string(m.number) + " should be " +
                           sim::console_hex(rows[m.number - 1]);
                }
                lines++;
                return "";
            }
            case MsgKind::Hotovo:
                if (in_search) {
                    in_search = false;
                    searched = true;
                    if (rows.empty()) return "Hotovo after a search of an empty bus";
                    return close_listing();
                }
                if (!owed) return "Hotovo out of place";
                return items() == 0 ? "Hotovo for a command on an empty list" : "";
            case MsgKind::Chyba:
                if (in_search) {
                    in_search = false;
                    listing = false;
                    searched = true;
                    return rows.empty() ? "" : "Chyba after a search of a good bus";
                }
                if (owed) return items() != 0 ? "Chyba for a command on a good sensor" : "";
                return items() != 0 ? "Chyba for a reading of a good sensor" : "";
            case MsgKind::Selected:
                sel = sel + 1 < items() ? sel + 1 : 0;
                if (m.number != sel + 1) return "selection should show " + std::to_string(sel + 1);
                return "";
            case MsgKind::StreamOn:
            case MsgKind::StreamOff:
                if ((m.kind == MsgKind::StreamOn) == stream) return "repeated mode switched the wrong way";
                stream = !stream;
                return "";
            case MsgKind::ModeOne:
            case MsgKind::ModeAll:
                if ((m.kind == MsgKind::ModeAll) == mod_all) return "mode switched the wrong way";
                mod_all = !mod_all;
                return "";
            case MsgKind::Reading: {
                if (m.number > items()) return "reading of a row beyond the list";
                const std::vector<int> &shown = readings[m.number - 1];
                if (!std::binary_search(shown.begin(), shown.end(), m.hundredths)) {
                    return "reading " + ref_shown(m.hundredths) + " is not what the sensor measures";
                }
                return "";
            }
            default:
                return "";
        }
    }
};

/* Sensors: count, then per sensor a ROM seed (its top bit: a part that holds read slots low
 * while it copies), the whole degrees, the sixteenths, what the undefined low bits hold and the
 * conversion time (its kind into `kinds`). */
std::vector<sim::Ds18b20Config> read_sensors(ByteStream &in, std::vector<ConversionKind> &kinds) {
    const unsigned count = in.next() % 8u;
    std::vector<sim::Ds18b20Config> configs;
    configs.reserve(count);
    kinds.reserve(count);
    for (unsigned i = 0; i < count; i++) {
        sim::Ds18b20Config cfg;
        const std::uint8_t seed = in.next();
        cfg.seed = 0x100u * (i + 1) + seed;
        cfg.copy_status = (seed & 0x80u) != 0;
        const int whole = int(in.next()) - 55;
        const std::uint8_t frac = in.next();
        cfg.temperature = std::min(125.0, whole + (frac & 15u) / 16.0);
        cfg.undefined_bits = kUndefinedBits[(frac >> 4) & 3u];
        kinds.push_back(kConversionKinds[(frac >> 6) & 3u]);
        configs.push_back(cfg);
    }
    return configs;
}

/* The codes in the order of the search; the model's rows (the list keeps MAX_ITEMS of them)
 * and the readings each may show. */
std::vector<sim::RomCode> search_order(const std::vector<sim::Ds18b20Config> &configs, Model &model) {
    std::vector<sim::RomCode> codes;  // each part's, in the order of configs
    codes.reserve(configs.size());
    for (const auto &cfg : configs) codes.push_back(sim::rom_from_seed(cfg.seed));
    std::vector<sim::RomCode> order = codes;
    std::stable_sort(order.begin(), order.end(), search_before);
    std::vector<sim::RomCode> &ring = model.rows;
    ring.assign(std::min<std::size_t>(order.size(), MAX_ITEMS), sim::RomCode{});
    for (std::size_t k = 0; k < order.size(); k++) ring[k % MAX_ITEMS] = order[k];
    model.readings.reserve(ring.size());
    for (const auto &code : ring) {
        std::vector<int> shown;
        shown.reserve(15);  // a part's 8 + 4 + 2 + 1 values at 9 to 12 bits: one allocation for most rows
        for (std::size_t c = 0; c < configs.size(); c++) {
            const sim::Ds18b20Config &cfg = configs[c];
            if (codes[c] != code) continue;
            for (int bits = 9; bits <= 12; bits++) {
                // below 12 bits with whatever the undefined low bits hold
                for (unsigned low = 0; low < (1u << (12 - bits)); low++) {
                    const auto raw = static_cast<std::uint16_t>(
                        static_cast<std::uint16_t>(sim::Ds18b20::quantise(cfg.temperature, bits)) | low);
                    shown.push_back(ref_hundredths(std::uint8_t(raw & 0xFF), std::uint8_t(raw >> 8)));
                }
            }
        }
        std::sort(shown.begin(), shown.end());
        model.readings.push_back(std::move(shown));
    }
    return order;
}

/* What is wrong with the firmware's address list (its invariant, a row that is no sensor's code,
 * a heap that grew), or "". */
std::string list_error(const AddressList &list, const void *storage, const std::vector<sim::RomCode> &codes) {
    const std::string why = list_invariant_error(list, storage);
    if (!why.empty()) return "address list: " + why;
    for (unsigned r = 0; r < list.items; r++) {
        sim::RomCode code;
        std::copy(list.adr64[r], list.adr64[r] + 8, code.begin());
        if (!std::binary_search(codes.begin(), codes.end(), code))
            return "address list row " + std::to_string(r) + " holds " + sim::to_hex(code) +
                   ", no sensor's code";
    }
    if (host::FirmwareHeap::used() > MAX_ITEMS * 8u) return "the firmware's heap grew";
    return "";
}

/*
 * The console's bytes on their way to the checks, in virtual time: the
 * board's, and the periods left out before it. At each pass of main's loop in
 * the repeated mode the state goes to the proof of a period (console_repeats.h);
 * once one is proven, the bytes sent meanwhile wait until the turn ends, when
 * the gap leaves out its whole periods and their bytes go to the checks first.
 */
class Output {
  public:
    Output(sim::Board &board, const std::vector<sim::Ds18b20 *> &parts, ConsoleRecogniser &console,
           const Model &model, ConsoleRun &run)
        : board_(board), parts_(parts), console_(console), model_(model), run_(run) {
        tx_ = board.uart0().on_tx_byte([this](const sim::UartFrame &f) {
            if (repeats_.proven()) {
                held_.push_back({f.data, f.end + skipped_});
            } else {
                give(f.data, f.end + skipped_);
            }
        });
        set_loop_hook([](void *self) { static_cast<Output *>(self)->pass(); }, this);
    }
    ~Output() { set_loop_hook(nullptr, nullptr); }
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    Nanos now() const { return board_.now() + skipped_; }
    /* When the last byte was sent, in virtual time. */
    Nanos last() const { return last_; }
    void key() {
        sent_.clear();
        readings_ = 0;
        repeats_.key();
    }
    /* The console showed a reading. */
    void reading() { readings_++; }
    unsigned readings_since_key() const { return readings_; }
    /* A turn ended short of board time `until`: with a period proven, until
     * moves back by the whole periods left out. */
    void turn_ended(Nanos &until) {
        if (!repeats_.proven()) return;
        const Nanos period = repeats_.period();
        const Nanos whole = until > board_.now() && period != 0 ? (until - board_.now()) / period : 0;
        const std::vector<Repeats::Sent> &round = repeats_.round();
        if (run_.keep_sent) {
            for (Nanos k = 0; k < whole; k++) {
                for (const Repeats::Sent &b : round) give(b.data, repeats_.proven_at() + k * period + b.at);
            }
        } else if (whole != 0 && !round.empty()) {
            // The checks come back to the state they are in: count the bytes, not check them again.
            console_.skip_repeated(whole * round.size());
            readings_ += static_cast<unsigned>(whole * repeats_.readings());
            last_ = repeats_.proven_at() + (whole - 1) * period + round.back().at;
        }
        for (std::size_t s = 0; s < parts_.size(); s++)
            parts_[s]->skip_undefined_draws(whole * repeats_.draws()[s]);
        until -= whole * period;
        skipped_ += whole * period;
        run_.skipped_ns += whole * period;
        repeats_.done();
        for (const Repeats::Sent &b : held_) give(b.data, b.at + whole * period);
        held_.clear();
    }

  private:
    void give(std::uint8_t data, Nanos at) {
        console_.feed(data, at);
        last_ = at;
        // Only the repeated mode's bytes can belong to a period.
        if (model_.stream) {
            if (sent_.empty()) sent_.reserve(512);  // rounds' bytes without growing on the way
            sent_.push_back({data, at});
        }
        if (run_.keep_sent) {
            run_.sent += static_cast<char>(data);
            run_.sent_at.push_back(at);
        }
    }
    /* On the firmware's context, as main's loop asks for a key. */
    void pass() {
        if (!run_.skip_periods || !repeats_.looking() || !model_.stream || model_.items() == 0) return;
        if (firmware_list() == nullptr || !at_rest(board_, parts_)) return;
        state_.clear();
        append_state(state_, board_, parts_);
        console_.append_state(state_);
        model_.append_state(state_);
        draws_of(parts_, draws_);
        repeats_.pass(state_, now(), sent_, readings_, draws_);
    }

    sim::Board &board_;
    const std::vector<sim::Ds18b20 *> &parts_;
    ConsoleRecogniser &console_;
    const Model &model_;
    ConsoleRun &run_;
    sim::Uart0::Subscription tx_;
    Repeats repeats_;
    Nanos skipped_ = 0, last_ = 0;
    unsigned readings_ = 0;            // since the last key
    std::vector<Repeats::Sent> sent_;  // since the last key
    std::vector<Repeats::Sent> held_;  // sent after a proof, until it is used
    std::string state_;
    std::vector<std::uint64_t> draws_;
};

}  // namespace

std::string run_console(const std::uint8_t *data, std::size_t size) {
    ConsoleRun run;
    return run_console(data, size, run);
}

std::string run_console(const std::uint8_t *data, std::size_t size, ConsoleRun &run) {
    ByteStream in(data, size, false);

    std::vector<ConversionKind> kinds;
    const std::vector<sim::Ds18b20Config> configs = read_sensors(in, kinds);
    Model model;
    const std::vector<sim::RomCode> order = search_order(configs, model);

    ConsoleRecogniser console;
    sim::Board board;
    // Only the timing checker's findings are read (at the end): set before the sensors plug in.
    board.onewire().recorder().set_keep(sim::Recorder::Keep::Timing);

    std::vector<std::unique_ptr<QuickPart>> sensors;
    std::vector<sim::Ds18b20 *> parts;
    sensors.reserve(configs.size());
    parts.reserve(configs.size());
    for (std::size_t i = 0; i < configs.size(); i++) {
        sensors.push_back(std::make_unique<QuickPart>(board.clock(), configs[i], kinds[i]));
        board.onewire().attach(*sensors.back());
        parts.push_back(sensors.back().get());
    }
    Output out(board, parts, console, model, run);
    console.check = [&](const Message &m) {
        if (m.kind == MsgKind::Reading) out.reading();
        return model.check(m);
    };
    const auto now = [&] { return out.now(); };

    std::string error;
    forget_firmware_list();
    {
        host::HostRunner runner(board);
        const void *storage = nullptr;
        std::vector<sim::RomCode> codes(order.begin(), order.end());  // sorted, for list_error
        std::sort(codes.begin(), codes.end());

        auto checkpoint = [&] {
            if (!error.empty()) return;
            if (runner.halted()) {
                error = "firmware halted: " + runner.halt_reason();
                return;
            }
            if (!console.ok()) {
                error = "console: " + console.error();
                return;
            }
            console.clear_messages();  // judged as they came: kept, they would only grow
            const AddressList *list = firmware_list();
            if (list == nullptr) return;  // main has not started yet
            if (storage == nullptr) storage = list->adr64;
            error = list_error(*list, storage, codes);
        };
        auto run_to = [&](Nanos until) {
            while (board.now() < until && error.empty()) {
                runner.run_until(std::min(until, board.now() + kCheckEvery));
                out.turn_ended(until);
                checkpoint();
            }
        };

        for (unsigned k = 0; k < kMaxKeys && !in.exhausted() && error.empty(); k++) {
            const std::uint8_t key = in.next();
            Nanos gap = kGaps[in.next() & 15u];
            // The repeated mode measures without a pause: a long gap there is the
            // same measurements again, and a key at any phase of a round comes
            // within half a second.
            if (model.stream && model.items() > 0) gap = std::min(gap, kStreamGap);
            if (now() + gap > kMaxRun) break;
            run_to(board.now() + gap);
            board.uart0().feed(key);
            out.key();
        }
        // The last answers: until the console has been quiet a while with nothing owed.
        const Nanos settle_end = board.now() + 3 * sim::kSec;
        while (error.empty() && board.now() < settle_end) {
            run_to(board.now() + 20 * kMs);
            const bool quiet =
                board.uart0().rx_pending() == 0 && board.uart0().tx_idle() && now() - out.last() >= 50 * kMs;
            if (quiet && console.complete()) break;
            // The repeated mode never goes quiet: two rounds of readings after
            // the last key show what it does; more would repeat them.
            const unsigned round = model.mod_all ? model.items() : 1u;
            if (model.stream && model.items() > 0 && out.readings_since_key() >= 2 * round) break;
        }
        const bool talking = model.stream && model.items() > 0;
        if (error.empty() && !talking && !console.complete()) {
            error = "console: output ends owing " + console.pending();
        }
        if (error.empty() && !talking && !model.in_search) {
            const std::string why = model.close_listing();
            if (!why.empty()) error = "console: " + why;
        }
        board.onewire().recorder().flush();
        if (error.empty() && !board.onewire().checker().clean()) {
            error = "bus timing: " + board.onewire().checker().violations().front().describe();
        }
    }
    forget_firmware_list();
    return error;
}

}  // namespace kestrel::fuzz
