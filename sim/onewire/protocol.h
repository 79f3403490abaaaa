/*
 * The 1-Wire command table: every ROM command and every function command of
 * the families the simulation knows, with its name and what follows it on the
 * bus. The device models, the recorder's network decoder, the --trace log and
 * the fuzz device all read it; nothing else spells a command code.
 *
 * The ROM layer is the same for every family. Function commands belong to a
 * family (byte 0 of the ROM code): the same code means different things to a
 * thermometer and to an EEPROM.
 */
#ifndef KESTREL_SIM_ONEWIRE_PROTOCOL_H
#define KESTREL_SIM_ONEWIRE_PROTOCOL_H

#include <cstdint>
#include <memory>
#include <span>

namespace kestrel::sim {
class Part;
class Scheduler;
struct PartConfig;
}  // namespace kestrel::sim

namespace kestrel::sim::ow {

// --- ROM layer (every family) ---
constexpr std::uint8_t kSearchRom = 0xF0;
constexpr std::uint8_t kReadRom = 0x33;
constexpr std::uint8_t kMatchRom = 0x55;
constexpr std::uint8_t kSkipRom = 0xCC;
constexpr std::uint8_t kAlarmSearch = 0xEC;

// --- DS18B20 thermometer ---
constexpr std::uint8_t kFamilyDs18b20 = 0x28;
constexpr std::uint8_t kConvertT = 0x44;
constexpr std::uint8_t kWriteScratchpad = 0x4E;
constexpr std::uint8_t kReadScratchpad = 0xBE;
constexpr std::uint8_t kCopyScratchpad = 0x48;
constexpr std::uint8_t kRecallE2 = 0xB8;
constexpr std::uint8_t kReadPowerSupply = 0xB4;

// --- DS2431 1024-bit EEPROM (named in the log; no model) ---
constexpr std::uint8_t kFamilyDs2431 = 0x2D;
constexpr std::uint8_t kDs2431WriteScratchpad = 0x0F;
constexpr std::uint8_t kDs2431ReadScratchpad = 0xAA;
constexpr std::uint8_t kDs2431CopyScratchpad = 0x55;
constexpr std::uint8_t kDs2431ReadMemory = 0xF0;

/* What follows a command on the bus. */
enum class Then : std::uint8_t {
    // ROM layer
    Search,    // 64 steps: read the bit, read its complement, write the direction
    RomIn,     // the master writes a 64-bit code (MATCH ROM), then a function command
    RomOut,    // the master reads the part's 64-bit code (READ ROM), then a function command
    Function,  // a function command at once (SKIP ROM)
    // function layer
    Data,        // `written` bytes from the master, then up to `read` bytes to it (0: until the reset)
    BusyPolls,   // read slots: 0 while the part works, 1 once it is done
    SupplyPoll,  // read slots: 1 on an external supply, 0 on parasite power
};

struct Command {
    std::uint8_t code;
    const char *name;
    Then then;
    std::uint8_t written = 0;  // Data: bytes the master writes after the command
    std::uint8_t read = 0;     // Data: bytes the master may read after them
};

/* A family as the table (families.cpp) knows it: its code, its name in the
 * log and its function commands, and, when the simulation has a model of
 * it, its name in scenario files and the model's factory. */
struct Family {
    using Make = std::unique_ptr<Part> (*)(Scheduler &, const PartConfig &);
    std::uint8_t code;  // byte 0 of the ROM code
    const char *name;   // "DS18B20"
    std::span<const Command> functions;
    const char *part = nullptr;  // "ds18b20"; nullptr: no model (named in the log only)
    Make make = nullptr;
};

inline constexpr Command kRomCommands[] = {
    {kSearchRom, "SEARCH ROM", Then::Search},     {kReadRom, "READ ROM", Then::RomOut},
    {kMatchRom, "MATCH ROM", Then::RomIn},        {kSkipRom, "SKIP ROM", Then::Function},
    {kAlarmSearch, "ALARM SEARCH", Then::Search},
};

inline constexpr Command kDs18b20Functions[] = {
    {kConvertT, "CONVERT T", Then::BusyPolls},
    {kWriteScratchpad, "WRITE SCRATCHPAD", Then::Data, 3, 0},  // TH, TL, configuration
    {kReadScratchpad, "READ SCRATCHPAD", Then::Data, 0, 9},    // 8 bytes and their CRC
    {kCopyScratchpad, "COPY SCRATCHPAD", Then::BusyPolls},
    {kRecallE2, "RECALL E2", Then::BusyPolls},
    {kReadPowerSupply, "READ POWER SUPPLY", Then::SupplyPoll},
};

inline constexpr Command kDs2431Functions[] = {
    {kDs2431WriteScratchpad, "WRITE SCRATCHPAD", Then::Data, 10, 2},  // address, 8 bytes; CRC-16
    {kDs2431ReadScratchpad, "READ SCRATCHPAD", Then::Data, 0, 13},    // address, E/S, 8 bytes, CRC-16
    {kDs2431CopyScratchpad, "COPY SCRATCHPAD", Then::Data, 3, 0},     // address and E/S, then status
    {kDs2431ReadMemory, "READ MEMORY", Then::Data, 2, 0},             // address, then data to the reset
};

/* Every family the simulation knows (families.cpp), in the order of that table. */
std::span<const Family> families();

constexpr const Command *find(std::span<const Command> table, std::uint8_t code) {
    for (const Command &c : table) {
        if (c.code == code) return &c;
    }
    return nullptr;
}

/* nullptr when the code is no ROM command. */
constexpr const Command *rom_command(std::uint8_t code) {
    return find(kRomCommands, code);
}

/* nullptr for a family the table does not hold. */
const Family *family(std::uint8_t code);

/* A function command of a family; nullptr if the family has none of that code. */
const Command *function_command(std::uint8_t family_code, std::uint8_t code);

/* The family whose function command this is when the part is not known
 * (after SKIP ROM): the first family with the code, when every family that
 * has it names it alike and gives it the same shape; nullptr if none has it
 * or they differ. */
const Family *only_family_with(std::uint8_t code);

/* A function command of a family known at compile time (a model's own). */
constexpr Command function(std::span<const Command> table, std::uint8_t code) {
    for (const Command &c : table) {
        if (c.code == code) return c;
    }
    throw "not in the table";  // in a constant expression: a compile error
}

}  // namespace kestrel::sim::ow

#endif
