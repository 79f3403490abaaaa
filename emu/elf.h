/*
 * A small reader of ELF32 little-endian ARM executables: the loadable segments
 * by physical (load) address and the symbol table.
 *
 * The emulator loads what the flash programmer would write: each PT_LOAD
 * segment's file bytes at its physical address, so that the initialisers of
 * .data and .ramfunc sit in flash where the start-up code copies them from.
 */
#ifndef KESTREL_EMU_ELF_H
#define KESTREL_EMU_ELF_H

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrel::emu {

/* A file that is not a usable image: the message names the file and the defect. */
class ElfError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ElfSegment {
    std::uint32_t paddr = 0;  // load address (where the bytes are programmed)
    std::uint32_t vaddr = 0;  // run address
    std::uint32_t memsz = 0;  // bytes in memory; beyond data.size() is .bss-like
    std::uint32_t flags = 0;  // PF_X 1, PF_W 2, PF_R 4
    std::vector<std::uint8_t> data;
};

struct ElfSymbol {
    std::string name;         // as in the file (mangled for C++)
    std::string pretty;       // demangled ("Wait1us()"), or the name
    std::uint32_t value = 0;  // as in the file: Thumb functions carry bit 0
    std::uint32_t size = 0;
    std::uint8_t type = 0;  // STT_NOTYPE 0, OBJECT 1, FUNC 2, ...
    bool defined = false;   // in a section or absolute (not SHN_UNDEF)

    bool is_function() const { return type == 2; }
    /* Address of the object or first instruction (Thumb bit cleared for functions). */
    std::uint32_t address() const { return is_function() ? value & ~1u : value; }
};

class ElfImage {
  public:
    /* The largest file load() reads: the part has 128 KB of flash; debug
     * sections make an image a few hundred KB. */
    static constexpr std::size_t kMaxFileSize = 32u << 20;

    /* Reads a regular file of at most kMaxFileSize bytes. Throws ElfError with
     * the file name and the reason. */
    static ElfImage load(const std::string &path);
    static ElfImage parse(std::span<const std::uint8_t> bytes, const std::string &origin = "image");

    const std::string &origin() const { return origin_; }
    std::uint32_t entry() const { return entry_; }
    const std::vector<ElfSegment> &segments() const { return segments_; }
    const std::vector<ElfSymbol> &symbols() const { return symbols_; }

    /* A defined symbol by name (the first one, for duplicated local names). A
     * C++ function is also found by its plain name ("Wait1us" for _Z7Wait1usv)
     * or its demangled signature ("Wait1us()"), when that is unambiguous. */
    const ElfSymbol *find(std::string_view name) const;
    /* Address of a defined symbol (Thumb bit cleared for functions). */
    std::optional<std::uint32_t> address_of(std::string_view name) const;
    /* The function or object whose [address, address + size) holds addr, else the
     * nearest defined function symbol below it (size 0 labels included); null if none. */
    const ElfSymbol *symbol_at(std::uint32_t addr) const;
    /* "0x00001234 <name+0x12>" (demangled), or just the address when no symbol is near. */
    std::string describe(std::uint32_t addr) const;

  private:
    std::string origin_;
    std::uint32_t entry_ = 0;
    std::vector<ElfSegment> segments_;
    std::vector<ElfSymbol> symbols_;
    std::unordered_map<std::string, std::size_t> by_name_;
    std::vector<std::size_t> by_address_;  // code symbols sorted by address
};

}  // namespace kestrel::emu

#endif
