/*
 * The board's address map: a row {base, size, peripheral} per block of the
 * chip's registers, and named rows for the blocks that the board does not
 * model (an access there faults, naming the block). Every access is routed by
 * the map (the board remembers each route it decoded: Board::Route); nothing
 * answers where no row is.
 *
 * A peripheral sees offsets into its block. Its registers are all of one width:
 * 4 (SIM, PORT, GPIO: a byte or half-word access is a lane of the register) or
 * 1 (MCG, OSC0, UART0: a wider access reaches the neighbouring registers one
 * byte at a time). The board does the splitting, the lanes and the faults.
 */
#ifndef KESTREL_SIM_BOARD_PERIPHERAL_H
#define KESTREL_SIM_BOARD_PERIPHERAL_H

#include <cstdint>
#include <string>
#include <vector>

#include "../time/scheduler.h"

namespace kestrel::sim {

class Peripheral {
  public:
    virtual ~Peripheral() = default;

    virtual unsigned width() const = 0;
    /* A register at `offset` (aligned to width()). */
    virtual bool has(std::uint32_t offset) const = 0;
    /* Its name as the firmware writes it: "SIM->SCGC5", "PORTD->PCR[0]". */
    virtual std::string name(std::uint32_t offset) const = 0;
    /* The clock gate that is off and keeps the block from answering
     * ("SCGC5.PORTD"), or null when it may answer. It may change only when SIM
     * is written: the board decides it once per route, until SIM is written. */
    virtual const char *gate_off() const { return nullptr; }

    /* A register's value; read() with the side effects of the bus access. */
    virtual std::uint32_t read(std::uint32_t offset) { return peek(offset); }
    virtual std::uint32_t peek(std::uint32_t offset) const = 0;
    /* The word that holds the register, where read() is nothing but a load of
     * it (no side effect, nothing worked out): the board reads it there, with
     * no call. Null elsewhere. The word must live as long as the peripheral. */
    virtual const std::uint32_t *plain(std::uint32_t /*offset*/) const { return nullptr; }
    /* Writes the lanes of `mask` (value already shifted to them); width 1: mask 0xFF. */
    virtual void write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) = 0;

    /* A read of the register samples a pin driven from off the chip. */
    virtual bool samples_pin(std::uint32_t /*offset*/) const { return false; }
    /* Until when a read returns what it returns now and changes nothing, if
     * no event runs and nothing is written (Board::steady_until); 0: never. */
    virtual Nanos steady_until(std::uint32_t /*offset*/) const { return 0; }
};

struct MapRow {
    std::uint32_t base;
    std::uint32_t size;
    Peripheral *peripheral;  // null: a block of the chip that is not modelled
    const char *name;        // of the block
    unsigned width = 0;      // the peripheral's (filled in by the map)
};

class AddressMap {
  public:
    /* Rows in any order; overlapping rows are a bug of the board (std::logic_error). */
    explicit AddressMap(std::vector<MapRow> rows);
    AddressMap(const AddressMap &) = delete;  // find() keeps a pointer into its rows
    AddressMap &operator=(const AddressMap &) = delete;

    /* The row that holds `address`, or null. */
    const MapRow *find(std::uint32_t address) const {
        // Accesses come in runs on one block (a bus slot, a polling loop).
        if (address - last_->base < last_->size) return last_;
        const MapRow *row = search(address);
        if (row != nullptr) last_ = row;
        return row;
    }
    const std::vector<MapRow> &rows() const { return rows_; }

  private:
    const MapRow *search(std::uint32_t address) const {
        std::size_t lo = 0, hi = rows_.size();
        while (lo < hi) {  // first row whose end is past the address
            const std::size_t mid = (lo + hi) / 2;
            if (address - rows_[mid].base < rows_[mid].size) return &rows_[mid];
            if (address < rows_[mid].base) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        return nullptr;
    }

    std::vector<MapRow> rows_;  // by base
    static constexpr MapRow kNone{0, 0, nullptr, "", 0};
    mutable const MapRow *last_ = &kNone;
};

}  // namespace kestrel::sim

#endif
