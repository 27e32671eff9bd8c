/*
 * Formats numbers as hexadecimal, copies C strings within a bound and reads whole files up to a
 * limit. The hex functions all end in hex_with, and read_file returns its failures as errors that
 * carry the path.
 */
#include "sim/util/text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

namespace sim {

namespace {

// format must take an int width and then an unsigned long long. The width is a minimum: 0x12345
// with 4 digits gives "12345", uncut.
std::string hex_with(const char* format, uint64_t value, int digits)
{
  char text[32];
  std::snprintf(text, sizeof text, format, digits, static_cast<unsigned long long>(value));
  return text;
}

unexpected<Error> cannot_read(const std::string& path, int error)
{
  return fail_at(path, 0, std::string("cannot read file: ") + std::strerror(error));
}

std::string size_text(std::size_t bytes)
{
  constexpr std::size_t kMiB = 1024 * 1024;
  // 67108864 gives "64 MiB"; 1000 gives "1000 bytes".
  return bytes % kMiB == 0 ? std::to_string(bytes / kMiB) + " MiB" : std::to_string(bytes) + " bytes";
}

}  // namespace

std::string hex(uint64_t value, int digits) { return hex_with("%0*llx", value, digits); }

std::string hex_upper(uint64_t value, int digits) { return hex_with("%0*llX", value, digits); }

std::string hex0x(uint64_t value, int digits) { return "0x" + hex(value, digits); }

std::string hex32(uint32_t value) { return "0x" + hex_upper(value, 8); }

std::string card_key(uint16_t vendor, uint16_t device, uint8_t bus, uint8_t slot, uint8_t function)
{
  return hex_upper(vendor, 4) + "_" + hex_upper(device, 4) + "_" + hex_upper(bus, 2) + hex_upper(slot, 2) +
         hex_upper(function, 2);
}

size_t bounded_copy(char* to, const char* from, size_t size)
{
  size_t length = std::strlen(from);
  if (size != 0) {
    // With size 4 and "abcdef", n is 3: to receives "abc" and its NUL, and the result is 6.
    size_t n = length < size - 1 ? length : size - 1;
    std::memcpy(to, from, n);
    to[n] = '\0';
  }
  return length;
}

Result<std::string> read_file(const std::string& path, std::size_t limit)
{
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return cannot_read(path, errno);
  if (S_ISDIR(st.st_mode))
    return cannot_read(path, EISDIR);
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return cannot_read(path, errno);
  // Read in pieces rather than trusting the size stat gives: devices and
  // pipes report 0 and can be endless.
  std::string text;
  char chunk[65536];
  while (in) {
    in.read(chunk, sizeof chunk);
    // The last, short read sets eof and fail together, yet gcount still counts its bytes, so they
    // are appended before the loop tests the stream.
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
    // Checked after each chunk, so text passes limit by at most one chunk; a file of exactly limit
    // bytes is accepted.
    if (text.size() > limit)
      return fail_at(path, 0, "is larger than " + size_text(limit) + "; not read");
  }
  if (in.bad())
    return cannot_read(path, errno);
  return text;
}

}  // namespace sim
