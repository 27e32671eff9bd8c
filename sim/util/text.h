#pragma once
// Small text helpers the host side writes in one place: hexadecimal in and
// out, and reading a whole input file with a bound on its size.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sim/util/error.h"

namespace sim {

// Lower-case hexadecimal, zero-padded to `digits`: hex(0x10de, 4) is "10de".
std::string hex(uint64_t value, int digits = 0);
// Upper-case, as the driver names cards: hex_upper(0x10de, 4) is "10DE".
std::string hex_upper(uint64_t value, int digits = 0);
// "0x" followed by hex(value, digits).
std::string hex0x(uint64_t value, int digits = 0);
// A 32-bit word as the platform writes its statuses and the reports print
// addresses: "0x" and eight upper-case digits, hex32(0x8000A000).
std::string hex32(uint32_t value);

// A card's key as the driver names its node, areas and ROM dump:
// vendor, device, bus, device number and function in upper-case hex,
// card_key(0x10de, 0x0110, 1, 0, 0) is "10DE_0110_010000".
std::string card_key(uint16_t vendor, uint16_t device, uint8_t bus, uint8_t slot, uint8_t function);

// The whole of `text` as an unsigned hexadecimal number (no prefix, no sign),
// or nothing when it is empty, holds another character or overflows T.
template <typename T>
std::optional<T> parse_hex(std::string_view text)
{
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

// strlcpy as the BSDs have it, for the kernel's and the user side's C
// functions: at most size - 1 bytes and a NUL (nothing when size is 0);
// answers the length of from, so a result of size or more means cut short.
size_t bounded_copy(char* to, const char* from, size_t size);

// The largest input file the host side reads: machine files, lspci
// listings, settings files and ROM images all stay far below it.
inline constexpr std::size_t max_input_file_size = 64 * 1024 * 1024;

// The whole file, or an error naming it: missing, unreadable, a folder, or
// larger than `limit` bytes (so /dev/zero is refused, not read forever).
Result<std::string> read_file(const std::string& path, std::size_t limit = max_input_file_size);

}  // namespace sim
