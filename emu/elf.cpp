/*
 * Turns a 32-bit little-endian ARM executable into an ElfImage that can be searched by name and by
 * address. load() screens the path and reads the file under a size limit, then hands the bytes to
 * parse(), which checks the header, copies the loadable segments, collects symbols and builds two
 * indexes of positions in symbols_. find() and address_of() use the name index; symbol_at() and
 * describe() use the one sorted by address. A range of the file goes through Reader::need() before
 * its fields are read, and a defect ends in an ElfError carrying the origin.
 */
#include "elf.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "time/format.h"

namespace kestrel::emu {

namespace {

constexpr std::uint32_t kPtLoad = 1;
constexpr std::uint32_t kShtSymtab = 2;
constexpr std::uint16_t kEmArm = 40;
constexpr std::uint16_t kEtExec = 2;
constexpr std::uint16_t kShnUndef = 0;
constexpr std::uint16_t kShnLoReserve = 0xFF00;
constexpr std::uint16_t kShnAbs = 0xFFF1;

class Reader {
  public:
    Reader(std::span<const std::uint8_t> bytes, const std::string &origin) : bytes_(bytes), origin_(origin) {}

    [[noreturn]] void fail(const std::string &why) const { throw ElfError(origin_ + ": " + why); }

    // Compares by subtraction because offset + size could wrap. With 100 bytes, offset 90 and size
    // 20, only 10 bytes remain, so it fails; size 10 passes.
    void need(std::uint64_t offset, std::uint64_t size, const char *what) const {
        if (offset > bytes_.size() || size > bytes_.size() - offset) {
            fail(std::string(what) + " lies outside the file (truncated or corrupt)");
        }
    }
    // The accessors check no bounds themselves: call need() for the range first.
    std::uint8_t u8(std::uint64_t off) const { return bytes_[off]; }
    std::uint16_t u16(std::uint64_t off) const {
        return static_cast<std::uint16_t>(bytes_[off] | (bytes_[off + 1] << 8));
    }
    std::uint32_t u32(std::uint64_t off) const {
        return static_cast<std::uint32_t>(bytes_[off]) | (static_cast<std::uint32_t>(bytes_[off + 1]) << 8) |
               (static_cast<std::uint32_t>(bytes_[off + 2]) << 16) |
               (static_cast<std::uint32_t>(bytes_[off + 3]) << 24);
    }
    std::span<const std::uint8_t> bytes() const { return bytes_; }

  private:
    std::span<const std::uint8_t> bytes_;
    // Held by reference, so the string must outlive the Reader; parse() passes its own argument.
    const std::string &origin_;
};

std::string demangle(const std::string &name) {
    // Without the _Z test the demangler would also take a C name for a type code and turn "i" into
    // "int".
    if (name.size() < 3 || name.compare(0, 2, "_Z") != 0) return name;
    int status = 0;
    char *out = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    // A name that cannot be demangled comes back unchanged, which parse() takes to mean that it
    // has no plain C++ form.
    std::string result = status == 0 && out != nullptr ? std::string(out) : name;
    // The demangler allocates its result with malloc, so it is released with free, which accepts
    // null.
    std::free(out);
    return result;
}

}  // namespace

ElfImage ElfImage::load(const std::string &path) {
    // Opened without blocking and looked at before it is read: a FIFO cannot
    // hold the program up, a device cannot fill the memory.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw ElfError(path + ": cannot open: " + std::strerror(errno));
    // An empty string means no failure so far. Reasons are collected here so that the descriptor
    // is closed before the throw, and errno is turned into text before close() can change it.
    std::string why;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        why = std::string("cannot read: ") + std::strerror(errno);
    } else if (S_ISDIR(st.st_mode)) {
        why = "is a directory, not an ELF image";
    } else if (S_ISFIFO(st.st_mode)) {
        why = "is a FIFO, not a regular file (an ELF image)";
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        why = "is a device, not a regular file (an ELF image)";
    } else if (!S_ISREG(st.st_mode)) {
        why = "is not a regular file (an ELF image)";
    }
    const std::string too_large =
        "is larger than the " + std::to_string(kMaxFileSize >> 20) + " MiB that an ELF image may have";
    if (why.empty() && static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) why = too_large;
    std::vector<std::uint8_t> bytes;
    std::uint8_t buf[65536];
    while (why.empty()) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) why = std::string("cannot read: ") + std::strerror(errno);
        if (n <= 0) break;
        bytes.insert(bytes.end(), buf, buf + n);
        // Checked again while reading, since the file may grow after fstat(). The buffer passes
        // the limit by at most one 64 KiB chunk.
        if (bytes.size() > kMaxFileSize) why = too_large;
    }
    ::close(fd);
    if (!why.empty()) throw ElfError(path + ": " + why);
    return parse(bytes, path);
}

ElfImage ElfImage::parse(std::span<const std::uint8_t> bytes, const std::string &origin) {
    Reader r(bytes, origin);
    // 52 bytes is the whole ELF32 header, so the fixed offsets read below, up to 48, need no
    // further check.
    r.need(0, 52, "the ELF header");
    if (r.u8(0) != 0x7F || r.u8(1) != 'E' || r.u8(2) != 'L' || r.u8(3) != 'F') r.fail("not an ELF file");
    if (r.u8(4) != 1) r.fail("not a 32-bit ELF file");
    if (r.u8(5) != 1) r.fail("not a little-endian ELF file");
    if (r.u16(18) != kEmArm) r.fail("not an ARM executable (e_machine " + std::to_string(r.u16(18)) + ")");
    if (r.u16(16) != kEtExec) r.fail("not an executable (a relocatable object or library?)");

    ElfImage img;
    img.origin_ = origin;
    img.entry_ = r.u32(24);
    const std::uint32_t phoff = r.u32(28);
    const std::uint32_t shoff = r.u32(32);
    const std::uint16_t phentsize = r.u16(42);
    const std::uint16_t phnum = r.u16(44);
    const std::uint16_t shentsize = r.u16(46);
    const std::uint16_t shnum = r.u16(48);

    if (phnum == 0) r.fail("no program headers: nothing to load");
    // 32 bytes covers the fields read here. Larger entries are accepted, because phentsize itself
    // is the stride.
    if (phentsize < 32) r.fail("program header entries too small");
    r.need(phoff, std::uint64_t{phentsize} * phnum, "the program header table");
    for (unsigned i = 0; i < phnum; ++i) {
        // Computed in 64 bits, so a large phoff cannot wrap round to the start of the file.
        const std::uint64_t ph = phoff + std::uint64_t{i} * phentsize;
        if (r.u32(ph) != kPtLoad) continue;
        ElfSegment seg;
        const std::uint32_t offset = r.u32(ph + 4);
        seg.vaddr = r.u32(ph + 8);
        seg.paddr = r.u32(ph + 12);
        const std::uint32_t filesz = r.u32(ph + 16);
        seg.memsz = r.u32(ph + 20);
        seg.flags = r.u32(ph + 24);
        // Guarantees data.size() <= memsz; the difference is memory with no bytes in the file.
        if (filesz > seg.memsz) r.fail("segment " + std::to_string(i) + " has more file bytes than memory");
        r.need(offset, filesz, "a segment's bytes");
        seg.data.assign(bytes.begin() + offset, bytes.begin() + offset + filesz);
        img.segments_.push_back(std::move(seg));
    }
    if (img.segments_.empty()) r.fail("no loadable segment");

    // Symbols are optional (a stripped image still runs), but a table that is
    // there must be sound.
    if (shoff != 0 && shnum != 0) {
        if (shentsize < 40) r.fail("section header entries too small");
        r.need(shoff, std::uint64_t{shentsize} * shnum, "the section header table");
        for (unsigned i = 0; i < shnum; ++i) {
            const std::uint64_t sh = shoff + std::uint64_t{i} * shentsize;
            if (r.u32(sh + 4) != kShtSymtab) continue;
            const std::uint32_t off = r.u32(sh + 16);
            const std::uint32_t size = r.u32(sh + 20);
            const std::uint32_t link = r.u32(sh + 24);
            const std::uint32_t entsize = r.u32(sh + 36);
            // Also rules out an entry size of 0, with which the loop below would never advance.
            if (entsize < 16) r.fail("symbol table entries too small");
            // Keeps the string table's header inside the section table already checked.
            if (link >= shnum) r.fail("symbol table names a missing string table");
            r.need(off, size, "the symbol table");
            const std::uint64_t strsh = shoff + std::uint64_t{link} * shentsize;
            const std::uint32_t stroff = r.u32(strsh + 16);
            const std::uint32_t strsize = r.u32(strsh + 20);
            r.need(stroff, strsize, "the string table");
            // A partial entry at the end is ignored: with size 40 and entsize 16, entries at 0 and
            // 16 are read and the last 8 bytes skipped.
            for (std::uint64_t s = off; s + entsize <= std::uint64_t{off} + size; s += entsize) {
                const std::uint32_t name = r.u32(s);
                if (name >= strsize) r.fail("a symbol name lies outside the string table");
                const char *start = reinterpret_cast<const char *>(bytes.data() + stroff + name);
                const std::size_t len = strnlen(start, strsize - name);
                // strnlen() returning its limit means that no terminator was found before the
                // table's end.
                if (len == strsize - name) r.fail("an unterminated symbol name");
                ElfSymbol sym;
                sym.name.assign(start, len);
                sym.value = r.u32(s + 4);
                sym.size = r.u32(s + 8);
                // The low four bits hold the type and the high four the binding: 0x12 gives 2, a
                // function.
                sym.type = r.u8(s + 12) & 0x0F;
                const std::uint16_t shndx = r.u16(s + 14);
                // Indexes from 0xFF00 up name no real section; of these only the absolute one
                // counts as defined.
                sym.defined = shndx != kShnUndef && (shndx < kShnLoReserve || shndx == kShnAbs);
                if (sym.name.empty() || sym.type == 3 /* SECTION */ || sym.type == 4 /* FILE */) continue;
                img.symbols_.push_back(std::move(sym));
            }
        }
    }

    // Plain C++ names ("Wait1us") are kept only where a single symbol has them.
    std::unordered_map<std::string, std::size_t> plain;
    // Counts the signatures sharing a base name. Wait(int) and Wait(long) bring "Wait" to 2, so it
    // is dropped below, while both full signatures stay searchable.
    std::unordered_map<std::string, unsigned> plain_count;
    for (std::size_t i = 0; i < img.symbols_.size(); ++i) {
        ElfSymbol &sym = img.symbols_[i];
        sym.pretty = demangle(sym.name);
        if (!sym.defined || sym.pretty == sym.name) continue;
        plain.emplace(sym.pretty, i);
        const std::string base = sym.pretty.substr(0, sym.pretty.find('('));
        if (base != sym.pretty && plain_count[base]++ == 0) plain.emplace(base, i);
    }
    // Runs before the plain names are added, because emplace() leaves an existing key alone.
    for (std::size_t i = 0; i < img.symbols_.size(); ++i) {
        const ElfSymbol &s = img.symbols_[i];
        if (!s.defined) continue;
        img.by_name_.emplace(s.name, i);  // keeps the first of duplicated names
        // name[0] exists, since empty names were skipped above. ARM mapping symbols such as $t and
        // $d mark stretches of code or data and would hide the real name at an address.
        const bool mapping_symbol = s.name[0] == '$';
        if (!mapping_symbol && (s.is_function() || (s.type == 1 && s.size > 0))) img.by_address_.push_back(i);
    }
    for (const auto &[name, i] : plain) {
        const std::string base = name.substr(0, name.find('('));
        if (base == name && plain_count[base] > 1) continue;
        img.by_name_.emplace(name, i);  // a real symbol of that name wins
    }
    // Sorts by address(), so a Thumb function with value 0x101 sorts at 0x100. Equal addresses
    // keep file order, and symbol_at(), walking backwards, meets the last of them first.
    std::stable_sort(img.by_address_.begin(), img.by_address_.end(), [&img](std::size_t a, std::size_t b) {
        return img.symbols_[a].address() < img.symbols_[b].address();
    });
    return img;
}

const ElfSymbol *ElfImage::find(std::string_view name) const {
    const auto it = by_name_.find(std::string(name));
    // The pointer refers into symbols_, so it is good only while the image holds that vector.
    return it == by_name_.end() ? nullptr : &symbols_[it->second];
}

std::optional<std::uint32_t> ElfImage::address_of(std::string_view name) const {
    const ElfSymbol *s = find(name);
    if (s == nullptr) return std::nullopt;
    return s->address();
}

const ElfSymbol *ElfImage::symbol_at(std::uint32_t addr) const {
    // Last symbol starting at or below addr; among several at the same address
    // prefer one whose extent covers addr.
    auto it = std::upper_bound(by_address_.begin(), by_address_.end(), addr,
                               [this](std::uint32_t a, std::size_t i) { return a < symbols_[i].address(); });
    // The nearest function of size 0 less than 0x400 below addr, used only if no symbol's extent
    // covers addr.
    const ElfSymbol *fallback = nullptr;
    while (it != by_address_.begin()) {
        --it;
        const ElfSymbol &s = symbols_[*it];
        // The subtraction cannot wrap, as the walk starts at or below addr. A symbol at 0x100 of
        // size 0x20 covers 0x11F but not 0x120; size 0 covers nothing.
        if (addr - s.address() < s.size) return &s;
        // An assembler routine without a size: near enough to be the one.
        if (s.size == 0 && s.is_function() && fallback == nullptr && addr - s.address() < 0x400)
            fallback = &s;
        // Bounds the walk: once a symbol starts more than 64 KiB below addr, earlier ones are not
        // tried.
        if (s.address() + 0x10000 < addr) break;  // nothing so large in this image
    }
    return fallback;
}

std::string ElfImage::describe(std::uint32_t addr) const {
    char buf[32];
    const std::string at = sim::hex32_lower(addr);
    const ElfSymbol *s = symbol_at(addr);
    if (s == nullptr) return at;
    std::string out = at + " <" + s->pretty;
    if (addr != s->address()) {
        // At most "+0x" and eight digits, 12 bytes with the terminator, so buf is ample.
        std::snprintf(buf, sizeof buf, "+0x%x", addr - s->address());
        out += buf;
    }
    return out + ">";
}

}  // namespace kestrel::emu
