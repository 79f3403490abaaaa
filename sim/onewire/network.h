/*
 * The network decoder: from classified slots to bytes in each direction and
 * to transactions at protocol level (ROM command, code or search, function
 * command and its data), by the command table (protocol.h).
 */
#ifndef KESTREL_SIM_ONEWIRE_NETWORK_H
#define KESTREL_SIM_ONEWIRE_NETWORK_H

#include <cstdint>
#include <optional>
#include <vector>

#include "onewire/rom.h"
#include "onewire/slots.h"

namespace kestrel::sim {

enum class Direction : std::uint8_t { ToDevices, ToMaster };

struct ByteRecord {
    Nanos start;  // falling edge of its first bit
    Direction dir;
    std::uint8_t value;
};

struct SearchStep {
    bool bit;         // first read slot: AND of the participants' bits
    bool complement;  // second read slot: AND of their complements
    bool direction;   // the bit the master wrote
};

/* Everything from one reset up to the next (the first may have no reset). */
struct Transaction {
    Nanos start = 0;
    Nanos end = 0;  // the last slot classified or pulse ended
    std::optional<ResetRecord> reset;
    std::optional<std::uint8_t> rom_command;
    std::optional<RomCode> rom;      // MATCH ROM: sent; READ ROM: read; SEARCH: the path, when complete
    std::vector<SearchStep> search;  // SEARCH ROM / ALARM SEARCH
    std::optional<std::uint8_t> function_command;
    std::vector<std::uint8_t> data_written;  // after the function command
    std::vector<std::uint8_t> data_read;
    std::vector<bool> data_read_bits;   // every read slot after the function command (status polls)
    std::vector<std::uint8_t> written;  // every whole byte the master sent, ROM layer included
    std::vector<std::uint8_t> read;     // every whole byte read (a search's interleaved slots too)
    unsigned written_bits = 0;
    unsigned read_bits = 0;
    unsigned violations = 0;  // violations recorded while this transaction was open
    /* Empty again, keeping the vectors' room (the recorder reuses its old ones). */
    void clear();
    bool presence() const { return reset && (reset->presence_seen() || !reset->presences.empty()); }
};

class NetworkDecoder {
  public:
    /* A transaction opens: after a reset the ROM layer comes first; without
     * one nothing above whole bytes can be told. */
    void begin(bool after_reset);
    /* One classified slot of the open transaction x; a byte it completed in
     * either direction (already added to x.written or x.read). */
    std::optional<ByteRecord> slot(const BitRecord &bit, Transaction &x);
    /* What the protocol makes of the next slot of x: a write (a command, a
     * code sent, a search's direction), a read (a code read, a search's two
     * answers, status polls, the bytes a command sends back), or unknown (no
     * reset seen, decoding stopped, a command the table does not hold). */
    SlotHint next_slot(const Transaction &x) const;

  private:
    /* What the decoder expects next. Anything that does not fit the expected
     * slot kind ends decoding until the next reset (bytes go on). */
    enum class Expect : std::uint8_t {
        RomCommand,
        RomIn,   // MATCH ROM: the master writes the code
        RomOut,  // READ ROM: the master reads it
        Search,
        FunctionCommand,
        Data,
        Nothing,
    };
    bool field_complete(bool bit, unsigned bits);

    Expect expect_ = Expect::Nothing;
    // bytes per direction (index: 0 written, 1 read)
    std::uint8_t byte_[2] = {0, 0};
    unsigned byte_bits_[2] = {0, 0};
    Nanos byte_start_[2] = {0, 0};
    // the command or code being read, LSB first
    std::uint64_t field_ = 0;
    unsigned field_bits_ = 0;
    // a search: which of the three slots of a step comes next, and the path so far
    unsigned search_slot_ = 0;
    SearchStep step_{};
    std::uint64_t search_path_ = 0;
    // the data after the function command, per direction
    std::uint8_t data_byte_[2] = {0, 0};
    unsigned data_bits_[2] = {0, 0};
};

}  // namespace kestrel::sim

#endif
