/*
 * Turns bytes, 32-bit words and sizes into the protocol's text and back. The formatters share
 * kHexDigits, so they write lower case; the parsers rest on hex_value(), which takes either case,
 * and report malformed text by an empty optional or false, not by a partial value. Nothing is kept
 * between calls.
 */
#include "gdb_wire.h"

#include <cstdio>

namespace kestrel::emu::gdb_wire {

std::string hex_bytes(const std::string &bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, because a plain char may be signed and byte 0xF0 would then give a negative index.
    for (unsigned char c : bytes) {
        out += kHexDigits[c >> 4];
        out += kHexDigits[c & 15];
    }
    return out;
}

/* A register as the protocol has it: target byte order (little-endian). */
std::string hex_word(std::uint32_t v) {
    std::string out;
    // Lowest byte first: 0x12345678 becomes "78563412".
    for (int i = 0; i < 4; ++i) {
        const unsigned b = (v >> (8 * i)) & 0xFFu;
        out += kHexDigits[b >> 4];
        out += kHexDigits[b & 15];
    }
    return out;
}

/* The protocol's numbers are hexadecimal. */
std::string hex_number(std::size_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%zx", v);
    return buf;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* A hexadecimal number (no prefix), all of `text`. */
std::optional<std::uint32_t> parse_hex(const std::string &text) {
    // Nine digits could overflow 32 bits, so they are refused even with leading zeros.
    if (text.empty() || text.size() > 8) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : text) {
        const int d = hex_value(c);
        if (d < 0) return std::nullopt;
        v = v << 4 | static_cast<std::uint32_t>(d);
    }
    return v;
}

std::optional<std::string> unhex(const std::string &text) {
    // An odd digit has no partner; empty text passes and gives an empty string.
    if (text.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi << 4 | lo);
    }
    return out;
}

/* Little-endian word from 8 hex digits. */
std::optional<std::uint32_t> parse_word(const std::string &text) {
    const auto bytes = unhex(text);
    if (!bytes || bytes->size() != 4) return std::nullopt;
    std::uint32_t v = 0;
    // From the last byte down, so that the first ends lowest: "78563412" gives 0x12345678.
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>((*bytes)[static_cast<std::size_t>(i)]);
    return v;
}

/* Binary data in a reply: '#', '$', '}' and '*' escaped. */
std::string escape_binary(const std::string &data) {
    std::string out;
    for (char c : data) {
        // The byte after '}' has bit 5 flipped: '#' (0x23) goes out as 0x7d 0x03.
        if (c == '#' || c == '$' || c == '}' || c == '*') {
            out += '}';
            out += static_cast<char>(c ^ 0x20);
        } else {
            out += c;
        }
    }
    return out;
}

std::string unescape_binary(const std::string &data) {
    std::string out;
    for (std::size_t i = 0; i < data.size(); ++i) {
        // A '}' at the very end has no byte to restore and is kept.
        if (data[i] == '}' && i + 1 < data.size()) {
            out += static_cast<char>(data[++i] ^ 0x20);
        } else {
            out += data[i];
        }
    }
    return out;
}

/* "addr,len" (and what follows a ':' into *rest). */
bool parse_range(const std::string &text, std::uint32_t *addr, std::uint32_t *len, std::string *rest) {
    const auto comma = text.find(',');
    if (comma == std::string::npos) return false;
    const auto colon = text.find(':', comma);
    const auto a = parse_hex(text.substr(0, comma));
    const auto n =
        parse_hex(text.substr(comma + 1, colon == std::string::npos ? std::string::npos : colon - comma - 1));
    if (!a || !n) return false;
    // With `rest` the colon is required, with nullptr it is refused. "1000,4:ff" gives 0x1000, 4
    // and "ff"; on false the outputs are untouched.
    if ((rest != nullptr) != (colon != std::string::npos)) return false;
    *addr = *a;
    *len = *n;
    if (rest != nullptr) *rest = text.substr(colon + 1);
    return true;
}

bool starts_with(const std::string &s, const char *prefix) {
    return s.rfind(prefix, 0) == 0;
}

}  // namespace kestrel::emu::gdb_wire
