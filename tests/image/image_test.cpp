/*
 * The flashable image as the chip sees it at reset: kestrel.bin is programmed
 * from address 0, so its first words are the vector table and its bytes
 * 0x400-0x40F the flash configuration field. kestrel.elf next to it gives the
 * symbols of the link; the emulator relies on the same ones.
 *
 * The image path is KESTREL_ELF (environment, else the CMake cache variable).
 */
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The upper limit for kestrel.bin, which starts at address 0.
constexpr std::uint32_t kFlashSize = 128u * 1024u;
// The first address after the flash configuration field. No handler may lie below it.
constexpr std::uint32_t kCodeStart = 0x410u;
constexpr std::uint32_t kRamStart = 0x1FFFF000u;
// One past the end of RAM, 16 KiB above kRamStart. The stack grows down and the core decrements SP
// before it stores, so this address itself is never written by a push.
constexpr std::uint32_t kStackTop = 0x20003000u;
// 16 system slots and 32 interrupts of four bytes each, so the table ends at 0xC0.
constexpr unsigned kVectorCount = 48u;
// The branch offset is -4, because the PC reads four bytes ahead of the instruction.
constexpr std::uint16_t kThumbBranchToSelf = 0xE7FEu;  // b.n .

// A file that cannot be opened gives an empty vector, which parse_elf then reports as too short.
std::vector<std::uint8_t> read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/* Loadable segments and symbols of a 32-bit little-endian ARM executable. */
struct Elf {
    struct Segment {
        // The address in flash where the bytes are programmed. For initialised data it differs
        // from the RAM address at which the program uses them.
        std::uint32_t paddr;
        std::vector<std::uint8_t> bytes;
    };
    std::uint32_t entry = 0;
    std::vector<Segment> segments;
    std::map<std::string, std::uint32_t> symbols;
};

/* Returns an error text, or "" when `elf` has been filled in. Every offset is bounds-checked. */
std::string parse_elf(const std::vector<std::uint8_t> &f, Elf &elf) {
    // The offset is tested first, so the subtraction cannot wrap, and off + len is never formed.
    // With 100 bytes, an offset of 90 and a length of 20, 20 exceeds the 10 that remain.
    auto fits = [&](std::uint64_t off, std::uint64_t len) {
        return off <= f.size() && len <= f.size() - off;
    };
    Elf32_Ehdr eh;
    if (!fits(0, sizeof eh)) return "file too short for an ELF header";
    // Copied rather than cast, since the byte buffer promises no alignment for the ELF structures.
    // The other headers and the symbols are read the same way.
    std::memcpy(&eh, f.data(), sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) return "not an ELF file";
    // Must pass before anything else is read: the Elf32 structures below fit this class and byte
    // order only.
    if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_ARM ||
        eh.e_type != ET_EXEC)
        return "not a 32-bit little-endian ARM executable";
    elf.entry = eh.e_entry;

    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Elf32_Phdr ph;
        // Computed in 64 bits, so a large table offset from the file cannot wrap round to a small
        // one that passes the check.
        const std::uint64_t off = eh.e_phoff + std::uint64_t{i} * eh.e_phentsize;
        if (eh.e_phentsize < sizeof ph || !fits(off, sizeof ph)) return "program header out of the file";
        std::memcpy(&ph, f.data() + off, sizeof ph);
        // A segment without file bytes, such as one holding just zeroed RAM, puts nothing into the
        // flash image.
        if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
        if (!fits(ph.p_offset, ph.p_filesz)) return "segment out of the file";
        elf.segments.push_back(
            {ph.p_paddr, {f.begin() + ph.p_offset, f.begin() + ph.p_offset + ph.p_filesz}});
    }

    // All section headers are loaded before any symbol table is read, because a table names its
    // string table by index and that section may come later.
    std::vector<Elf32_Shdr> sh(eh.e_shnum);
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        const std::uint64_t off = eh.e_shoff + std::uint64_t{i} * eh.e_shentsize;
        if (eh.e_shentsize < sizeof(Elf32_Shdr) || !fits(off, sizeof(Elf32_Shdr)))
            return "section header out of the file";
        std::memcpy(&sh[i], f.data() + off, sizeof(Elf32_Shdr));
    }
    for (const Elf32_Shdr &s : sh) {
        if (s.sh_type != SHT_SYMTAB) continue;
        if (s.sh_link >= sh.size() || !fits(s.sh_offset, s.sh_size)) return "symbol table out of the file";
        const Elf32_Shdr &str = sh[s.sh_link];
        if (!fits(str.sh_offset, str.sh_size)) return "string table out of the file";
        // Takes whole entries only, so a remainder shorter than one symbol is ignored.
        for (std::uint64_t o = 0; o + sizeof(Elf32_Sym) <= s.sh_size; o += sizeof(Elf32_Sym)) {
            Elf32_Sym sym;
            std::memcpy(&sym, f.data() + s.sh_offset + o, sizeof sym);
            if (sym.st_name >= str.sh_size) return "symbol name out of the string table";
            const char *name = reinterpret_cast<const char *>(f.data() + str.sh_offset + sym.st_name);
            // The search for the terminator stops at the end of the string table, so an
            // unterminated last name cannot run beyond it.
            const std::size_t len = strnlen(name, str.sh_size - sym.st_name);
            // emplace keeps the first value when a name occurs again.
            elf.symbols.emplace(std::string(name, len), sym.st_value);
        }
    }
    return "";
}

fs::path image_elf_path() {
    // A variable that is set but empty counts as unset and falls back to the configured path.
    if (const char *env = std::getenv("KESTREL_ELF"); env != nullptr && *env != '\0') return env;
    return KESTREL_ELF_PATH;
}

// Loads both files afresh for each test, so no test depends on another having run.
class ImageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        elf_path_ = image_elf_path();
        bin_path_ = fs::path(elf_path_).replace_extension(".bin");
        // A missing image skips the test, because the firmware is built by a separate preset. An
        // image that exists but is malformed fails below.
        if (!fs::exists(elf_path_) || !fs::exists(bin_path_)) {
            GTEST_SKIP() << "no firmware image at " << elf_path_ << " / " << bin_path_.filename()
                         << ": build it first (cmake --preset target && cmake --build --preset target),"
                            " or point KESTREL_ELF at a kestrel.elf";
        }
        bin_ = read_file(bin_path_);
        const std::string err = parse_elf(read_file(elf_path_), elf_);
        ASSERT_EQ(err, "") << elf_path_;
        // After this the vector table and the configuration field can be read without further
        // length checks. A failure here keeps the test body from running.
        ASSERT_GE(bin_.size(), kCodeStart) << bin_path_ << " ends before the code";
    }

    // Little-endian: the bytes 00 30 00 20 give 0x20003000. An address past the image makes at()
    // throw, which fails the test instead of reading foreign memory.
    std::uint32_t word(std::uint32_t addr) const {
        std::uint32_t v = 0;
        for (unsigned i = 0; i < 4; ++i) v |= std::uint32_t{bin_.at(addr + i)} << (8 * i);
        return v;
    }
    std::uint16_t half(std::uint32_t addr) const {
        return static_cast<std::uint16_t>(bin_.at(addr) | (bin_.at(addr + 1) << 8));
    }
    // An empty result means that the symbol is absent. A plain 0 would not do, since __isr_vector
    // really has that value.
    std::optional<std::uint32_t> symbol(const std::string &name) const {
        auto it = elf_.symbols.find(name);
        if (it == elf_.symbols.end()) return std::nullopt;
        return it->second;
    }

    fs::path elf_path_, bin_path_;
    std::vector<std::uint8_t> bin_;
    Elf elf_;
};

/* Slots 4-10, 12 and 13 are reserved on the Cortex-M0+. */
bool reserved_vector(unsigned i) {
    // Slots count from the initial SP as 0. What remains after reset is NMI (2), HardFault (3),
    // SVCall (11), PendSV (14), SysTick (15) and the interrupts from 16.
    return (i >= 4 && i <= 10) || i == 12 || i == 13;
}

TEST_F(ImageTest, VectorTableStartsWithStackTopAndReset) {
    EXPECT_EQ(word(0), kStackTop) << "initial SP";
    // The argument is a byte address, so this is the second word of the table.
    const std::uint32_t reset = word(4);
    EXPECT_EQ(reset & 1u, 1u) << "reset vector without the Thumb bit: the core would fault at once";
    EXPECT_GE(reset & ~1u, kCodeStart);
    EXPECT_LT(reset & ~1u, bin_.size());
    // Compared with bit 0 included, since the ELF entry of Thumb code carries it as well.
    EXPECT_EQ(reset, elf_.entry) << "reset vector is not the ELF entry point";
    ASSERT_TRUE(symbol("Reset_Handler"));
    EXPECT_EQ(reset & ~1u, *symbol("Reset_Handler") & ~1u);
}

/* Every exception and interrupt other than reset lands on a handler that spins in place. */
TEST_F(ImageTest, EveryOtherVectorParksTheCore) {
    // Slots 0 and 1 are the stack pointer and reset, which the test above covers.
    for (unsigned i = 2; i < kVectorCount; ++i) {
        const std::uint32_t v = word(4 * i);
        if (reserved_vector(i)) {
            EXPECT_EQ(v, 0u) << "reserved vector " << i;
            continue;
        }
        EXPECT_EQ(v & 1u, 1u) << "vector " << i << " = 0x" << std::hex << v << " lacks the Thumb bit";
        // Bit 0 only selects Thumb state. The instruction itself lies at the even address.
        const std::uint32_t target = v & ~1u;
        ASSERT_GE(target, kCodeStart) << "vector " << i;
        // The instruction takes two bytes, so the second must lie inside the image too. Both
        // limits are assertions because half() reads there next.
        ASSERT_LT(target + 1u, bin_.size()) << "vector " << i << " points past the image";
        EXPECT_EQ(half(target), kThumbBranchToSelf) << "vector " << i << ": handler does not spin";
    }
}

TEST_F(ImageTest, FlashConfigurationFieldLeavesChipUnsecured) {
    ASSERT_EQ(bin_.at(0x40C), 0xFEu) << "FSEC: any other value secures the chip and locks out the debugger";
    for (std::uint32_t a = 0x400; a < 0x410; ++a) {
        if (a != 0x40C) {
            EXPECT_EQ(bin_.at(a), 0xFFu) << "flash configuration byte 0x" << std::hex << a;
        }
    }
}

/* kestrel.bin is exactly the ELF's flash content, from address 0, with erased gaps. */
TEST_F(ImageTest, BinaryIsTheElfFlashContentWithinTheChip) {
    EXPECT_LE(bin_.size(), kFlashSize);
    // One flag per image byte, set where a segment supplies it. This tells linked content from
    // padding even where the content happens to be 0xFF.
    std::vector<bool> covered(bin_.size(), false);
    for (const Elf::Segment &s : elf_.segments) {
        // The sum is formed in 64 bits and cannot wrap. It has to hold before the comparison,
        // which reads as many bytes of bin_ as the segment has.
        ASSERT_LE(std::uint64_t{s.paddr} + s.bytes.size(), bin_.size())
            << "segment at 0x" << std::hex << s.paddr << " outside kestrel.bin";
        const auto diff = std::mismatch(s.bytes.begin(), s.bytes.end(), bin_.begin() + s.paddr);
        // Reaching the end of the segment means that all its bytes agree. Otherwise the distance
        // from its start gives the first address that differs.
        EXPECT_TRUE(diff.first == s.bytes.end())
            << "kestrel.bin differs from kestrel.elf at 0x" << std::hex
            << s.paddr + (diff.first - s.bytes.begin()) << ": stale image?";
        std::fill_n(covered.begin() + s.paddr, s.bytes.size(), true);
    }
    for (std::uint32_t a = 0; a < bin_.size(); ++a) {
        if (!covered[a]) {
            // Stops at the first bad byte, where an expectation could print a line for every byte
            // of a long gap.
            ASSERT_EQ(bin_[a], 0xFFu) << "gap byte 0x" << std::hex << a << " is not erased flash";
        }
    }
    // Runs from 0xC0 to 0x3FF and looks at the flags, not the values.
    for (std::uint32_t a = kVectorCount * 4u; a < 0x400u; ++a) {
        ASSERT_FALSE(covered[a]) << "something is linked between the vector table and 0x400, at 0x"
                                 << std::hex << a;
    }
}

/* The reservations and the copy ranges that the start-up code and the emulator use. */
TEST_F(ImageTest, LinkerSymbolsDescribeTheMemoryMap) {
    const char *const names[] = {"__isr_vector", "__ramfunc_start",  "__ramfunc_end", "__ramfunc_load",
                                 "_sdata",       "_edata",           "_sidata",       "_sbss",
                                 "_ebss",        "__heap_start",     "__heap_end",    "__stack_limit",
                                 "__StackTop",   "__flash_image_end"};
    std::map<std::string, std::uint32_t> s;
    for (const char *n : names) {
        auto v = symbol(n);
        // A missing symbol ends the test here, since the map would otherwise supply 0 and the
        // later checks would report misleading errors.
        ASSERT_TRUE(v) << "symbol " << n << " missing from " << elf_path_;
        s[n] = *v;
    }
    EXPECT_EQ(s["__isr_vector"], 0u);
    EXPECT_EQ(s["__StackTop"], kStackTop);
    // With the stack top at 0x20003000 this puts __stack_limit at 0x20002C00.
    EXPECT_EQ(s["__StackTop"] - s["__stack_limit"], 1024u) << "stack reservation";
    EXPECT_EQ(s["__heap_end"] - s["__heap_start"], 1024u) << "heap reservation";
    EXPECT_EQ(s["__heap_start"] % 8u, 0u) << "malloc needs an 8-byte aligned heap";
    // Nothing follows the last linked byte, so padding or a truncated file shows up here.
    EXPECT_EQ(s["__flash_image_end"], bin_.size());

    /* RAM from the bottom: .ramfunc, .data, .bss, heap, (free), stack. */
    const char *const ram_order[] = {"__ramfunc_start", "__ramfunc_end", "_sdata",
                                     "_edata",          "_sbss",         "_ebss",
                                     "__heap_start",    "__heap_end",    "__stack_limit"};
    // Starting from the bottom of RAM makes the first symbol prove that it lies in RAM at all.
    std::uint32_t prev = kRamStart;
    for (const char *n : ram_order) {
        // Equality is allowed, because a section may be empty or begin right where the one before
        // it ends.
        EXPECT_LE(prev, s[n]) << n << " is below the symbol before it: RAM sections overlap";
        prev = s[n];
    }

    /* The flash copies of .ramfunc and .data lie inside the image. */
    EXPECT_GE(s["__ramfunc_load"], kCodeStart);
    // The size comes from the RAM addresses, the place from the load address. The copy of .ramfunc
    // must end before that of .data begins.
    EXPECT_LE(s["__ramfunc_load"] + (s["__ramfunc_end"] - s["__ramfunc_start"]), s["_sidata"]);
    EXPECT_LE(s["_sidata"] + (s["_edata"] - s["_sdata"]), s["__flash_image_end"]);
}

}  // namespace
