/*
 * Turns a stream of classified slots into whole bytes per direction and into the protocol fields
 * of a Transaction. begin() sets the starting state, and slot() then feeds each bit to two layers:
 * a byte assembler that runs whatever the protocol state, and a state machine on expect_ that
 * stops at the first slot of the wrong kind. next_slot() changes nothing and predicts the next
 * slot from that same state and the fields already stored. The decoder's counters match one
 * transaction, so the same one must be passed from one begin() to the next.
 */
#include "onewire/network.h"

#include "onewire/protocol.h"

namespace kestrel::sim {

namespace {

RomCode rom_of(std::uint64_t bits) {
    RomCode r{};
    // The low byte comes first: bits ending in 0x28 give r[0] = 0x28, the family code.
    for (int i = 0; i < 8; ++i) r[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    return r;
}

}  // namespace

// A reused transaction still holds its old contents, so a member added to the struct must be reset
// here too.
void Transaction::clear() {
    start = end = 0;
    reset.reset();
    rom_command.reset();
    rom.reset();
    search.clear();
    function_command.reset();
    data_written.clear();
    data_read.clear();
    data_read_bits.clear();
    written.clear();
    read.clear();
    written_bits = read_bits = violations = 0;
}

void NetworkDecoder::begin(bool after_reset) {
    *this = NetworkDecoder{};
    expect_ = after_reset ? Expect::RomCommand : Expect::Nothing;
}

// Collects bits LSB first and returns true on the last one: slots 0,0,1,0,0,0,1,0 give 0x44. Only
// the count restarts here; the caller must take field_ and zero it, since later bits are ORed in.
bool NetworkDecoder::field_complete(bool bit, unsigned bits) {
    field_ |= static_cast<std::uint64_t>(bit ? 1u : 0u) << field_bits_;
    if (++field_bits_ < bits) return false;
    field_bits_ = 0;
    return true;
}

std::optional<ByteRecord> NetworkDecoder::slot(const BitRecord &bit, Transaction &x) {
    const bool w = bit.kind != BitKind::Read;
    const int d = w ? 0 : 1;
    const unsigned v = bit.value ? 1u : 0u;

    // Whole bytes per direction, whatever the protocol layer makes of them.
    std::optional<ByteRecord> whole;
    // Each direction has its own partial byte, so interleaved slots do not mix: the 64 steps of a
    // full search add 16 bytes to x.read and 8 to x.written.
    if (byte_bits_[d] == 0) byte_start_[d] = bit.start;
    byte_[d] = static_cast<std::uint8_t>(byte_[d] | v << byte_bits_[d]);
    ++(w ? x.written_bits : x.read_bits);
    if (++byte_bits_[d] == 8) {
        whole = ByteRecord{byte_start_[d], w ? Direction::ToDevices : Direction::ToMaster, byte_[d]};
        (w ? x.written : x.read).push_back(byte_[d]);
        byte_[d] = 0;
        byte_bits_[d] = 0;
    }

    switch (expect_) {
        case Expect::RomCommand:
            if (!w) {
                expect_ = Expect::Nothing;
            } else if (field_complete(bit.value, 8)) {
                const auto code = static_cast<std::uint8_t>(field_);
                field_ = 0;
                x.rom_command = code;
                const ow::Command *cmd = ow::rom_command(code);
                // Set before the lookup, so that an unknown code stops the protocol layer while
                // whole bytes go on.
                expect_ = Expect::Nothing;
                if (cmd) {
                    switch (cmd->then) {
                        case ow::Then::RomIn:
                            expect_ = Expect::RomIn;
                            break;
                        case ow::Then::RomOut:
                            expect_ = Expect::RomOut;
                            break;
                        case ow::Then::Function:
                            expect_ = Expect::FunctionCommand;
                            break;
                        case ow::Then::Search:
                            expect_ = Expect::Search;
                            break;
                        default:
                            break;
                    }
                }
            }
            break;
        case Expect::RomIn:
        case Expect::RomOut:
            // One test serves both states: RomIn accepts only written slots, RomOut only read
            // ones.
            if (w != (expect_ == Expect::RomIn)) {
                expect_ = Expect::Nothing;
            } else if (field_complete(bit.value, 64)) {
                x.rom = rom_of(field_);
                field_ = 0;
                expect_ = Expect::FunctionCommand;
            }
            break;
        case Expect::Search:
            // per step: read (bit), read (complement), write (direction)
            if (w != (search_slot_ == 2)) {
                expect_ = Expect::Nothing;
            } else if (search_slot_ == 0) {
                step_.bit = bit.value;
                search_slot_ = 1;
            } else if (search_slot_ == 1) {
                step_.complement = bit.value;
                search_slot_ = 2;
            } else {
                step_.direction = bit.value;
                // Must come before the push_back: the size is still this step's index, so step 0
                // lands in bit 0. The path takes the direction written, not the bits read.
                search_path_ |= static_cast<std::uint64_t>(v) << x.search.size();
                x.search.push_back(step_);
                search_slot_ = 0;
                // A search cut short never gets here and leaves x.rom empty; its steps stay in
                // x.search.
                if (x.search.size() == 64) {
                    x.rom = rom_of(search_path_);
                    expect_ = Expect::Nothing;  // the master must reset after a search
                }
            }
            break;
        case Expect::FunctionCommand:
            if (!w) {
                expect_ = Expect::Nothing;
            } else if (field_complete(bit.value, 8)) {
                x.function_command = static_cast<std::uint8_t>(field_);
                field_ = 0;
                expect_ = Expect::Data;
            }
            break;
        case Expect::Data:
            // Kept bit by bit because data_read gets whole bytes only: after 3 status polls it is
            // still empty, and the 3 answers are here.
            if (!w) x.data_read_bits.push_back(bit.value);
            data_byte_[d] = static_cast<std::uint8_t>(data_byte_[d] | v << data_bits_[d]);
            if (++data_bits_[d] == 8) {
                (w ? x.data_written : x.data_read).push_back(data_byte_[d]);
                data_byte_[d] = 0;
                data_bits_[d] = 0;
            }
            break;
        case Expect::Nothing:
            break;
    }
    return whole;
}

SlotHint NetworkDecoder::next_slot(const Transaction &x) const {
    switch (expect_) {
        case Expect::RomCommand:
        case Expect::RomIn:
        case Expect::FunctionCommand:
            return SlotHint::Write;
        case Expect::RomOut:
            return SlotHint::Read;
        case Expect::Search:
            return search_slot_ == 2 ? SlotHint::Write : SlotHint::Read;
        case Expect::Data:
            break;
        case Expect::Nothing:
            return SlotHint::Unknown;
    }
    if (!x.function_command) return SlotHint::Unknown;
    // The family by the addressed code; after SKIP ROM the one family that has the command.
    const ow::Family *f = x.rom ? ow::family((*x.rom)[0]) : ow::only_family_with(*x.function_command);
    const ow::Command *cmd = f ? ow::find(f->functions, *x.function_command) : nullptr;
    if (!cmd) return SlotHint::Unknown;
    if (cmd->then == ow::Then::BusyPolls || cmd->then == ow::Then::SupplyPoll) return SlotHint::Read;
    if (cmd->then != ow::Then::Data) return SlotHint::Unknown;
    // Counted in bits, partial byte included, so the hint turns at the exact slot. With 3 bytes to
    // write, slots 1 to 24 are writes; with 9 to read, the 73rd is Unknown. A read count of 0 has
    // no end and stays Read.
    const std::size_t written = x.data_written.size() * 8 + data_bits_[0];
    const std::size_t read = x.data_read.size() * 8 + data_bits_[1];
    if (written < std::size_t{cmd->written} * 8) return SlotHint::Write;
    if (cmd->read == 0 || read < std::size_t{cmd->read} * 8) return SlotHint::Read;
    return SlotHint::Unknown;
}

}  // namespace kestrel::sim
