/* The remote protocol's encodings, shared by the gdb server's files: the
 * signals it numbers, the packet size, hexadecimal and binary data. */
#ifndef KESTREL_EMU_GDB_WIRE_H
#define KESTREL_EMU_GDB_WIRE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kestrel::emu::gdb_wire {

// Signal numbers of the protocol (gdb's own numbering).
inline constexpr int kSigInt = 2;
inline constexpr int kSigIll = 4;
inline constexpr int kSigTrap = 5;
inline constexpr int kSigAbrt = 6;
inline constexpr int kSigBus = 10;
inline constexpr int kSigSegv = 11;

inline constexpr std::size_t kPacketSize = 0x4000;  // what qSupported offers
inline constexpr std::size_t kInputLimit = 4 * kPacketSize;

inline constexpr char kHexDigits[] = "0123456789abcdef";

std::string hex_bytes(const std::string &bytes);

/* A register as the protocol has it: target byte order (little-endian). */
std::string hex_word(std::uint32_t v);

/* The protocol's numbers are hexadecimal. */
std::string hex_number(std::size_t v);

int hex_value(char c);

/* A hexadecimal number (no prefix), all of `text`. */
std::optional<std::uint32_t> parse_hex(const std::string &text);

std::optional<std::string> unhex(const std::string &text);

/* Little-endian word from 8 hex digits. */
std::optional<std::uint32_t> parse_word(const std::string &text);

/* Binary data in a reply: '#', '$', '}' and '*' escaped. */
std::string escape_binary(const std::string &data);

std::string unescape_binary(const std::string &data);

/* "addr,len" (and what follows a ':' into *rest). */
bool parse_range(const std::string &text, std::uint32_t *addr, std::uint32_t *len, std::string *rest);

bool starts_with(const std::string &s, const char *prefix);

}  // namespace kestrel::emu::gdb_wire

#endif
