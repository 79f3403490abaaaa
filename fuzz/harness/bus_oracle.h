// What the bus fuzzer's judge knows apart from the run: which scratchpads a part
// may send, the search order, the address list's ring rule written out, and the
// master's samples of one operation.
#ifndef KESTREL_FUZZ_BUS_ORACLE_H
#define KESTREL_FUZZ_BUS_ORACLE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "onewire/rom.h"
#include "oracles/reference.h"
#include "sensbus.h"

namespace kestrel::fuzz::bus_oracle {

/* What a DS18B20 can send: CRC right, -55..125 C in the bits its resolution
 * defines (any undefined low bits), configuration bits 0-4 set and bit 7 clear. */
/* A scratchpad a part may send. A reading made just now (`fresh`) may have set
 * only the undefined bits of the resolution its byte names; one read back after
 * a setting may come from a conversion at any resolution. */
inline bool possible_scratchpad(const std::vector<std::uint8_t> &pad, bool fresh) {
    if (pad.size() != 9 || oracle::ref_crc8(pad.data(), 9) != 0) return false;
    const unsigned undefined = fresh ? (1u << (3 - ((pad[4] >> 5) & 3u))) - 1u : 7u;
    const int raw =
        static_cast<std::int16_t>(static_cast<std::uint16_t>((pad[1] << 8 | pad[0]) & ~undefined));
    return raw >= -880 && raw <= 2000 && (pad[4] & 0x9Fu) == 0x1Fu;
}

inline bool search_before(const sim::RomCode &a, const sim::RomCode &b) {
    for (unsigned i = 0; i < 64; i++) {
        if (sim::rom_bit(a, i) != sim::rom_bit(b, i)) return !sim::rom_bit(a, i);
    }
    return false;
}

/* The codes of the parts on a bus honest for a call: every attached sensor's,
 * and those of `mask` in the fuzz device's pool. In place: it is worked out
 * for every failed read. */
struct Parts {
    static constexpr std::size_t kMax = 3 + 7;  // the sensors and the device's pool
    sim::RomCode code[kMax];
    std::size_t n = 0;
    /* How many answer to `row`. */
    std::size_t answering(const std::uint8_t *row) const {
        std::size_t k = 0;
        for (std::size_t i = 0; i < n; i++) k += std::memcmp(code[i].data(), row, 8) == 0;
        return k;
    }
};
template <class Sensors>
Parts honest_parts(const Sensors &sensors, const std::vector<sim::RomCode> *pool, std::uint8_t mask) {
    Parts parts;
    for (const auto &s : sensors) {
        if (s->attached() && parts.n < Parts::kMax) parts.code[parts.n++] = s->rom();
    }
    for (unsigned c = 0; pool && c < pool->size() && parts.n < Parts::kMax; c++) {
        if ((mask >> c) & 1u) parts.code[parts.n++] = (*pool)[c];
    }
    return parts;
}

/* A read of the row's one part on a bus honest for the whole call: `sent` what
 * the part was to send (none if it heard no READ SCRATCHPAD), `read` what the
 * master sampled. It fails only on bytes no part may send, and a success has
 * read what was sent. */
inline std::string honest_read_error(const char *name, std::uint8_t status, bool fresh,
                                     const std::optional<std::array<std::uint8_t, 9>> &sent,
                                     const std::vector<std::uint8_t> &read) {
    const std::string op(name);
    if (status == 1) return op + " reported no presence on an honest bus";
    if (!sent) return op + " on an honest bus: its part heard no READ SCRATCHPAD";
    if (!possible_scratchpad(std::vector<std::uint8_t>(sent->begin(), sent->end()), fresh)) return "";
    if (status != 0) return op + " failed on an honest bus that sent a scratchpad a part may send";
    if (!std::equal(sent->begin(), sent->end(), read.begin(), read.end()))
        return op + " read other bytes than its part sent on an honest bus";
    return "";
}

struct Snapshot {
    AddressList list;
    std::uint8_t rows[MAX_ITEMS][8];
    bool operator==(const Snapshot &o) const {
        return list.maxItems == o.list.maxItems && list.items == o.list.items &&
               list.possition == o.list.possition && list.full == o.list.full && list.adr64 == o.list.adr64 &&
               list.selected == o.list.selected && std::memcmp(rows, o.rows, sizeof rows) == 0;
    }
};

/* The ring rule, written out: the newest MAX_ITEMS codes, the oldest overwritten. */
inline void ring_add(Snapshot &s, const std::uint8_t *code) {
    AddressList &l = s.list;
    if (l.possition >= l.maxItems) {
        l.possition = 0;
        l.full = true;
    }
    std::memcpy(s.rows[l.possition], code, 8);
    l.possition++;
    if (!l.full) l.items = l.possition;
}

/* The master's samples of one operation: the latest few, whether any saw the
 * line low, and the level of the last. Fixed storage: a sample comes with
 * every read slot. */
class Samples {
  public:
    static constexpr std::size_t kKept = 128;  // above the longest read checked, nine bytes
    void clear() {
        count_ = 0;
        any_low_ = false;
    }
    void add(bool level) {
        kept_[count_ % kKept] = level;
        count_++;
        if (!level) any_low_ = true;
    }
    bool empty() const { return count_ == 0; }
    bool last() const { return kept_[(count_ - 1) % kKept]; }
    bool any_low() const { return any_low_; }
    /* The last n bytes read, least significant bit first; empty if fewer samples were taken. */
    std::vector<std::uint8_t> last_bytes(std::size_t n) const {
        if (count_ < n * 8 || n * 8 > kKept) return {};
        std::vector<std::uint8_t> out(n, 0);
        const std::size_t from = count_ - n * 8;
        for (std::size_t i = 0; i < n * 8; i++) {
            if (kept_[(from + i) % kKept])
                out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | (1u << (i % 8)));
        }
        return out;
    }

  private:
    bool kept_[kKept] = {};
    std::size_t count_ = 0;
    bool any_low_ = false;
};

}  // namespace kestrel::fuzz::bus_oracle

#endif
